// Folder lookup: the audio plug-ins folders of the local and user domains,
// and file-system references to existing files and folders.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "host/paths.h"
#include "host/platform.h"
#include "host/system.h"
#include "internal.h"

namespace {

constexpr int kNoErr = 0;
constexpr int kParamErr = -50;        // unknown domain or folder type, or a path too long

constexpr const char *kPlugInsFolder = "Library/Audio/Plug-Ins";

bool copy_path(const char *path, char *dst, size_t size)
{
    size_t len = strlen(path);
    if (len + 1 > size) {
        if (size > 0)
            dst[0] = '\0';
        return false;
    }
    memcpy(dst, path, len + 1);
    return true;
}

// What a failed look at path means: nothing there, or something that may be
// there but cannot be looked at (a folder on the way that cannot be
// searched, an I/O error), which a caller must not take for absent.
int stat_failure(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP ? kFileNotFound : kCannotLook;
}

}  // namespace

// Fails with *ref untouched when the domain or type is unknown, or, without
// create, when the folder does not exist.
int FSFindFolder(short domain, uint32_t folder_type, bool create, fs_ref *ref)
{
    if (!ref || folder_type != kAudioPlugInsFolderType)
        return kParamErr;
    std::string root;
    if (domain == kLocalDomain)
        root = hostimpl::setting_local_root();
    else if (domain == kUserDomain)
        root = hostimpl::setting_user_root();
    else
        return kParamErr;
    char folder[sizeof ref->path];
    std::string joined = root + "/" + kPlugInsFolder;
    if (path_nameconform(joined.c_str(), folder, PATH_STYLE_NATIVE, PATH_TYPE_BOOT) != 0)
        return kParamErr;
    if (create && host_make_folders(folder, 0755) != 0)
        return kFileNotFound;
    struct stat st;
    if (stat(folder, &st) != 0)
        return stat_failure(errno);
    if (!S_ISDIR(st.st_mode))
        return kFileNotFound;
    copy_path(folder, ref->path, sizeof ref->path);
    return kNoErr;
}

int FSRefMakePath(const fs_ref *ref, char *path, uint32_t size)
{
    if (!ref || !path)
        return kParamErr;
    return copy_path(ref->path, path, size) ? kNoErr : kParamErr;
}

int FSPathMakeRef(const char *path, fs_ref *ref, bool *is_directory)
{
    if (!path || !ref)
        return kParamErr;
    struct stat st;
    if (stat(path, &st) != 0)
        return stat_failure(errno);
    fs_ref made{};
    if (!copy_path(path, made.path, sizeof made.path))
        return kParamErr;
    *ref = made;
    if (is_directory)
        *is_directory = S_ISDIR(st.st_mode);
    return kNoErr;
}

path_id path_fromfsref(const fs_ref *ref)
{
    if (!ref)
        return 0;
    path_id id = 0;
    char name[NAME_SIZE];
    if (path_frompathname(ref->path, &id, name) != 0 || name[0] != '\0')
        return 0;
    return id;
}
