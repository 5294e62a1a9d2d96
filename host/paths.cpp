// Path IDs and the calls that name files and folders through them.
//
// A path ID stands for the canonical absolute path (realpath) of a folder, so
// a folder reached through a symbolic link shares the ID of its target. IDs
// are handed out on first sight and never reused within the process.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/paths.h"
#include "internal.h"

using hostimpl::is_folder;
using hostimpl::make_folders;

namespace {

constexpr size_t kPathSize = 2048;   // full paths, terminating zero included
constexpr size_t kNameSize = 512;    // file names, terminating zero included
constexpr size_t kMaxIds = 65535;    // IDs 1..65535; 0 is none

// A folder's path is looked up on every file named through its ID, from any
// thread: each ID's slot is written once, when the ID is handed out, and read
// without the lock. The texts are the keys of ids, whose nodes never move.
struct path_table {
    std::mutex lock;
    std::unordered_map<std::string, path_id> ids;
    size_t next = 1;   // the next ID to hand out; 0 is none
    std::atomic<const std::string *> slots[kMaxIds + 1] = {};
};

// Never destroyed: other threads may still name files during exit.
path_table &table()
{
    static path_table *t = new path_table;
    return *t;
}

// The canonical path of a folder ID, or none.
const std::string *folder_text(path_id id)
{
    return id ? table().slots[id].load(std::memory_order_acquire) : nullptr;
}

// The volume names and the info folder of the preferences folder each stands for.
struct volume {
    const char *name;
    const char *folder;
};
constexpr volume kVolumes[] = {
    {"Z58_VST:/", "VSTs"},
    {"Z58_VST3:/", "VST3s"},
    {"Z58_AU:/", "AudioUnits"},
};

// A name that may be joined to a folder: one path component, never a way out.
bool is_plain_name(const char *name)
{
    return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

bool entry_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string join(const std::string &folder, const char *name)
{
    if (!name || !*name)
        return folder;
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// Copies text into dst of size bytes; fails (leaving "") when it does not fit.
bool copy_out(const std::string &text, char *dst, size_t size)
{
    if (!dst)
        return true;
    if (text.size() + 1 > size) {
        dst[0] = '\0';
        return false;
    }
    memcpy(dst, text.c_str(), text.size() + 1);
    return true;
}

// The ID of a folder by its canonical path, assigned on first sight. Fails
// when the IDs are used up.
bool id_for_canonical(const std::string &canonical, path_id *id)
{
    path_table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto found = t.ids.find(canonical);
    if (found != t.ids.end()) {
        *id = found->second;
        return true;
    }
    if (t.next > kMaxIds)
        return false;
    path_id fresh = path_id(t.next);
    auto added = t.ids.emplace(canonical, fresh).first;
    t.slots[fresh].store(&added->first, std::memory_order_release);
    ++t.next;
    *id = fresh;
    return true;
}

// The ID of an existing folder by any path to it. Fails when it is not a
// folder or the IDs are used up.
bool id_for_folder(const std::string &path, path_id *id)
{
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    return real && is_folder(real.get()) && id_for_canonical(real.get(), id);
}

// A path next to or inside a folder's canonical path (its parent, or a plain
// name in it) that is a folder itself and no link is canonical as it
// stands: it needs no resolving component by component.
bool id_for_neighbour(const std::string &path, path_id *id)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return id_for_canonical(path, id);
    return id_for_folder(path, id);
}

bool folder_of_id(path_id id, std::string *path)
{
    const std::string *text = folder_text(id);
    if (!text)
        return false;
    *path = *text;
    return true;
}

// Lexical normalisation of an absolute path: "//" and "/./" collapse, "/../"
// removes the component before it (never above the root), no trailing '/'.
std::string normalise(const std::string &path)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        std::string part = path.substr(pos, next - pos);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        pos = next + 1;
    }
    if (parts.empty())
        return "/";
    std::string out;
    for (const auto &part : parts)
        out += "/" + part;
    return out;
}

// A relative path below a volume must stay below it.
bool stays_inside(const std::string &relative)
{
    long depth = 0;
    size_t pos = 0;
    while (pos <= relative.size()) {
        size_t next = relative.find('/', pos);
        if (next == std::string::npos)
            next = relative.size();
        std::string part = relative.substr(pos, next - pos);
        if (part == "..")
            depth--;
        else if (!part.empty() && part != ".")
            depth++;
        if (depth < 0)
            return false;
        pos = next + 1;
    }
    return true;
}

// The preferences folder as an absolute path (a relative setting is taken
// from the working folder).
std::string prefs_folder()
{
    std::string prefs = hostimpl::setting_prefs_folder();
    if (!prefs.empty() && prefs[0] == '/')
        return normalise(prefs);
    char cwd[kPathSize];
    if (!getcwd(cwd, sizeof cwd))
        return "";
    return normalise(std::string(cwd) + "/" + prefs);
}

// Resolves a volume name to its info folder; false when src names no volume.
bool resolve_volume(const char *src, std::string *out, bool *ok)
{
    for (const volume &v : kVolumes) {
        size_t len = strlen(v.name);
        if (strncmp(src, v.name, len) != 0)
            continue;
        std::string rest(src + len);
        std::string prefs = prefs_folder();
        *ok = !prefs.empty() && stays_inside(rest);
        if (*ok)
            *out = normalise(prefs + "/" + v.folder + "/" + rest);
        return true;
    }
    return false;
}

}  // namespace

namespace hostimpl {

bool is_folder(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes a folder and its missing parents (mode 0755); true when it is a folder.
bool make_folders(const std::string &path)
{
    if (is_folder(path))
        return true;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !make_folders(path.substr(0, slash)))
        return false;
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    return is_folder(path);
}

}  // namespace hostimpl

// Fails with *path untouched when the folder is missing and create is 0.
host_err preferences_path(const char *name, short create, path_id *path)
{
    std::string folder = prefs_folder();
    if (folder.empty() || !path)
        return HOST_ERR_GENERIC;
    if (name && *name) {
        if (!is_plain_name(name))
            return HOST_ERR_GENERIC;
        folder = join(folder, name);
    }
    if (create && !make_folders(folder))
        return HOST_ERR_GENERIC;
    path_id id = 0;
    if (!id_for_folder(folder, &id))
        return HOST_ERR_GENERIC;
    *path = id;
    return HOST_ERR_NONE;
}

// Fails with *path untouched when name is no sub-folder of parent.
host_err path_getpath(path_id parent, const char *name, path_id *path)
{
    std::string folder;
    path_id id = 0;
    if (!path || !is_plain_name(name) || !folder_of_id(parent, &folder) ||
        !id_for_neighbour(join(folder, name), &id))
        return HOST_ERR_GENERIC;
    *path = id;
    return HOST_ERR_NONE;
}

// Fails with *path untouched when the folder can neither be made nor found.
host_err path_createfolder(path_id parent, const char *name, path_id *path)
{
    std::string folder;
    if (!path || !is_plain_name(name) || !folder_of_id(parent, &folder))
        return HOST_ERR_GENERIC;
    std::string sub = join(folder, name);
    if (mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST)
        return HOST_ERR_GENERIC;
    path_id id = 0;
    if (!id_for_folder(sub, &id))
        return HOST_ERR_GENERIC;
    *path = id;
    return HOST_ERR_NONE;
}

// The root has the empty name and no parent.
host_err path_getname(path_id path, char *name, path_id *parent)
{
    std::string folder;
    if (!name || !folder_of_id(path, &folder))
        return HOST_ERR_GENERIC;
    if (folder == "/") {
        name[0] = '\0';
        if (parent)
            *parent = 0;
        return HOST_ERR_NONE;
    }
    size_t slash = folder.find_last_of('/');
    std::string own = folder.substr(slash + 1);
    std::string above = slash == 0 ? "/" : folder.substr(0, slash);
    if (!copy_out(own, name, kNameSize))
        return HOST_ERR_GENERIC;
    if (parent) {
        path_id id = 0;
        *parent = id_for_neighbour(above, &id) ? id : 0;
    }
    return HOST_ERR_NONE;
}

long path_exists(path_id path, const char *name)
{
    std::string folder;
    if (!is_plain_name(name) || !folder_of_id(path, &folder))
        return 0;
    return entry_exists(join(folder, name)) ? 1 : 0;
}

// Removes a file (or a link); a folder is refused and left in place.
host_err path_deletefile(const char *name, path_id path)
{
    std::string folder;
    if (!is_plain_name(name) || !folder_of_id(path, &folder))
        return HOST_ERR_GENERIC;
    std::string file = join(folder, name);
    struct stat st;
    if (lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return HOST_ERR_GENERIC;
    return unlink(file.c_str()) == 0 ? HOST_ERR_NONE : HOST_ERR_GENERIC;
}

// Fails with fullpath "" when the name is refused or the path does not fit.
host_err path_topathname(path_id path, const char *name, char *fullpath)
{
    if (!fullpath)
        return HOST_ERR_GENERIC;
    fullpath[0] = '\0';
    // Formed in place: this names every record read and written.
    const std::string *folder = folder_text(path);
    if (!folder)
        return HOST_ERR_GENERIC;
    if (!name || !*name)
        return copy_out(*folder, fullpath, kPathSize) ? HOST_ERR_NONE : HOST_ERR_GENERIC;
    if (!is_plain_name(name))
        return HOST_ERR_GENERIC;
    size_t folder_length = folder->size();
    size_t slash = !folder->empty() && folder->back() == '/' ? 0 : 1;
    size_t name_length = strlen(name);
    if (folder_length + slash + name_length + 1 > kPathSize)
        return HOST_ERR_GENERIC;
    memcpy(fullpath, folder->data(), folder_length);
    if (slash)
        fullpath[folder_length] = '/';
    memcpy(fullpath + folder_length + slash, name, name_length + 1);
    return HOST_ERR_NONE;
}

// Every style and type gives the absolute POSIX path; dst is "" on failure.
host_err path_nameconform(const char *src, char *dst, long style, long type)
{
    (void)style;
    (void)type;
    if (!dst)
        return HOST_ERR_GENERIC;
    std::string text = src ? src : "";
    dst[0] = '\0';
    std::string out;
    bool ok = false;
    if (resolve_volume(text.c_str(), &out, &ok)) {
        if (!ok)
            return HOST_ERR_GENERIC;
    } else {
        if (text.empty() || text[0] != '/')
            return HOST_ERR_GENERIC;
        out = normalise(text);
    }
    return copy_out(out, dst, kPathSize) ? HOST_ERR_NONE : HOST_ERR_GENERIC;
}

// Fails with *path and filename untouched when the folder does not exist.
host_err path_frompathname(const char *fullpath, path_id *path, char *filename)
{
    char conformed[kPathSize];
    if (!path || path_nameconform(fullpath, conformed, PATH_STYLE_HOST, PATH_TYPE_ABSOLUTE) != 0)
        return HOST_ERR_GENERIC;
    std::string full(conformed);
    path_id id = 0;
    if (is_folder(full)) {
        if (!id_for_folder(full, &id))
            return HOST_ERR_GENERIC;
        if (filename)
            filename[0] = '\0';
        *path = id;
        return HOST_ERR_NONE;
    }
    size_t slash = full.find_last_of('/');
    std::string name = full.substr(slash + 1);
    std::string folder = slash == 0 ? "/" : full.substr(0, slash);
    if (name.size() + 1 > kNameSize || !id_for_folder(folder, &id))
        return HOST_ERR_GENERIC;
    copy_out(name, filename, kNameSize);
    *path = id;
    return HOST_ERR_NONE;
}
