// Reads of the module's own dictionary files, each within the bound of its
// kind; a file that is refused for its size or its type is named once.
#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "infostore/infostore.h"

// Said once a process: a start-up reads a record up to twice, a listing
// again; past this many files only the count would grow.
constexpr size_t kMaxNamedRefusals = 1000;

static void say_refused(const char *what, const char *filename, path_id folder, int err, const char *bound)
{
    char path[PATH_SIZE] = "";
    if (path_topathname(folder, filename, path) != 0)
        strncpy_zero(path, filename, PATH_SIZE);
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (said.size() >= kMaxNamedRefusals || !said.insert(path).second)
            return;
    }
    if (err == EFBIG)
        cpost("vesper: %s is not read: it is larger than %s, the bound of %s; it counts as unreadable\n", path,
              bound, what);
    else
        cpost("vesper: %s is not read: it is not a regular file; it counts as unreadable\n", path);
}

static host_err read_bounded(const char *what, const char *filename, path_id folder, size_t max_bytes,
                             const char *bound, dictionary **d)
{
    int err = host_dictionary_read(filename, folder, max_bytes, d);
    if (err == EFBIG || err == EINVAL)
        say_refused(what, filename, folder, err, bound);
    return err == 0 ? HOST_ERR_NONE : HOST_ERR_GENERIC;
}

host_err vesper_readrecord(const char *filename, path_id folder, dictionary **d)
{
    return read_bounded("a record", filename, folder, kMaxRecordBytes, kMaxRecordBytesText, d);
}

host_err vesper_readblacklist(path_id folder, dictionary **d)
{
    return read_bounded("a blacklist file", kBlacklistFile, folder, kMaxBlacklistBytes, kMaxBlacklistBytesText, d);
}
