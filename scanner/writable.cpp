// Whether the preferences folder takes the scan's results: a scan that
// cannot save them would probe everything for nothing, and the host would
// relaunch it to probe everything again.
#include "scanner/scanner.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

const char WRITE_CHECK_FILE[] = "VelkPlugInScanner_Check";

// Makes a file there, writes a few bytes (a full file system takes an empty
// file but no data), and removes it again.
bool folder_writable(const std::string &folder, int *error)
{
    std::string tmpl = folder + "/" + WRITE_CHECK_FILE + ".tmp-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = errno;
        return false;
    }
    static const char bytes[] = "VelkPlugInScanner checks that it can save here\n";
    ssize_t n;
    do {
        n = write(fd, bytes, sizeof bytes - 1);
    } while (n < 0 && errno == EINTR);
    int write_error = n == ssize_t(sizeof bytes - 1) ? 0 : n < 0 ? errno : ENOSPC;
    int close_error = close(fd) == 0 ? 0 : errno;
    int unlink_error = unlink(name.data()) == 0 ? 0 : errno;
    *error = write_error ? write_error : close_error ? close_error : unlink_error;
    return *error == 0;
}
