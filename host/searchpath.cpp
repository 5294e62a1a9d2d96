// The host's search path: an ordered list of folders searched by file name.
#include <string.h>

#include <mutex>
#include <vector>

#include "host/paths.h"

namespace {

struct search_path {
    std::mutex lock;
    std::vector<path_id> folders;
};

search_path &searchpath()
{
    static search_path s;
    return s;
}

std::vector<path_id> searched_folders()
{
    search_path &s = searchpath();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.folders;
}

}  // namespace

// Only the folder itself is searched: the records it serves lie directly in
// it, so kind, recursive and permanent change nothing here. A folder that is
// already listed keeps its place.
host_err path_addnamed(long kind, const char *fullpath, long recursive, long permanent)
{
    (void)kind;
    (void)recursive;
    (void)permanent;
    path_id id = 0;
    char name[NAME_SIZE];
    if (path_frompathname(fullpath, &id, name) != 0 || name[0] != '\0')
        return HOST_ERR_GENERIC;
    search_path &s = searchpath();
    std::lock_guard<std::mutex> guard(s.lock);
    for (path_id known : s.folders) {
        if (known == id)
            return HOST_ERR_NONE;
    }
    s.folders.push_back(id);
    return HOST_ERR_NONE;
}

// Fails with the outputs untouched when no folder holds the name.
host_err path_locatefile(const char *name, path_id *path, char *fullpath)
{
    for (path_id folder : searched_folders()) {
        if (!path_exists(folder, name))
            continue;
        char full[PATH_SIZE];
        if (path_topathname(folder, name, full) != 0)
            continue;
        if (path)
            *path = folder;
        if (fullpath)
            memcpy(fullpath, full, strlen(full) + 1);   // full is terminated within PATH_SIZE
        return HOST_ERR_NONE;
    }
    return HOST_ERR_GENERIC;
}
