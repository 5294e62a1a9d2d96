// Folder walks with the host's type codes, and the record suffixes behind them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "host/embed.h"
#include "host/paths.h"
#include "internal.h"

// The walk holds its folder's ID from open to close (see begin_folder_walk).
// error is why the folder could not be read to its end; 0 until then.
struct folder_walk {
    DIR *dir;
    path_id folder;
    int error;
};

namespace {

// Suffix of each type code; files match exactly, folders without case, as
// the file system of the plug-ins' home platform does.
struct type_suffix {
    uint32_t type;
    const char *suffix;
    bool folder;
};
constexpr type_suffix kTypeSuffixes[] = {
    {TYPE_VSTINFO, ".vstinfo", false},
    {TYPE_VST3INFO, ".vst3info", false},
    {TYPE_AUINFO, ".auinfo", false},
    {TYPE_VSTBUNDLE, ".vst", true},
    {TYPE_VST3BUNDLE, ".vst3", true},
};

bool ends_with(const char *name, size_t len, const char *suffix, bool ignore_case)
{
    size_t slen = strlen(suffix);
    if (len < slen)
        return false;
    const char *tail = name + len - slen;
    return ignore_case ? strcasecmp(tail, suffix) == 0 : strcmp(tail, suffix) == 0;
}

// The length of a name the walk reports; 0 for one it passes over: "." and
// "..", and a name that does not fit NAME_SIZE bytes.
size_t reported_length(const char *name)
{
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    size_t len = strlen(name);
    return len + 1 > NAME_SIZE ? 0 : len;
}

uint32_t type_of(const char *name, bool folder)
{
    size_t len = strlen(name);
    for (const type_suffix &t : kTypeSuffixes) {
        if (t.folder == folder && ends_with(name, len, t.suffix, folder))
            return t.type;
    }
    return folder ? TYPE_FOLDER : TYPE_FILE;
}

enum class kind { folder, file, other, gone };

// What the entry is, links followed. d_type spares a stat per entry where the
// file system gives it; a broken link counts as a file.
kind kind_of(DIR *dir, const dirent *entry)
{
    switch (entry->d_type) {
    case DT_DIR:
        return kind::folder;
    case DT_REG:
        return kind::file;
    case DT_LNK:
    case DT_UNKNOWN:
        break;
    default:
        return kind::other;
    }
    struct stat st;
    int fd = dirfd(dir);
    if (fstatat(fd, entry->d_name, &st, 0) == 0) {
        if (S_ISDIR(st.st_mode))
            return kind::folder;
        return S_ISREG(st.st_mode) ? kind::file : kind::other;
    }
    if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return kind::file;
    return kind::gone;
}

}  // namespace

folder_walk *path_openfolder_error(path_id path, int *error)
{
    char folder[PATH_SIZE];
    if (!hostimpl::begin_folder_walk(path, folder)) {
        if (error)
            *error = ENOENT;
        return nullptr;
    }
    DIR *dir = opendir(folder);
    if (!dir) {
        if (error)
            *error = errno;
        hostimpl::end_folder_walk(path);
        return nullptr;
    }
    return new folder_walk{dir, path, 0};
}

folder_walk *path_openfolder(path_id path)
{
    return path_openfolder_error(path, nullptr);
}

// Names that do not fit NAME_SIZE bytes are passed over rather than cut, so a
// caller never acts on a name that is not in the folder. Entries that are
// neither files, folders nor links (pipes, sockets, devices) are reported
// with TYPE_FILE, never a record code, so nobody opens them as records.
short path_foldernextfile(folder_walk *walk, uint32_t *type, char *name, short descend)
{
    (void)descend;
    if (!walk || !walk->dir || walk->error)
        return 0;
    // readdir tells its end from a failure only by errno.
    for (errno = 0; const dirent *entry = readdir(walk->dir); errno = 0) {
        const char *n = entry->d_name;
        size_t len = reported_length(n);
        if (len == 0)
            continue;
        kind k = kind_of(walk->dir, entry);
        if (k == kind::gone)
            continue;
        if (type)
            *type = k == kind::other ? TYPE_FILE : type_of(n, k == kind::folder);
        if (name)
            memcpy(name, n, len + 1);
        return 1;
    }
    walk->error = errno;
    return 0;
}

uint32_t host_entry_type(const char *name, short folder)
{
    return name && reported_length(name) ? type_of(name, folder != 0) : 0;
}

int path_folderwalk_error(const folder_walk *walk)
{
    return walk ? walk->error : EINVAL;
}

void path_closefolder(folder_walk *walk)
{
    if (!walk)
        return;
    if (walk->dir)
        closedir(walk->dir);
    hostimpl::end_folder_walk(walk->folder);
    delete walk;
}

long fileformat_stripsuffix(char *name, const uint32_t *types, long count)
{
    if (!name || !types)
        return 0;
    size_t len = strlen(name);
    for (long i = 0; i < count; i++) {
        for (const type_suffix &t : kTypeSuffixes) {
            if (t.type != types[i] || t.folder || !ends_with(name, len, t.suffix, false))
                continue;
            name[len - strlen(t.suffix)] = '\0';
            return 1;
        }
    }
    return 0;
}
