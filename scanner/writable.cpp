// Whether the preferences folder takes the scan's results: a scan that
// cannot save them would probe everything for nothing, and the host would
// relaunch it to probe everything again.
#include "scanner/scanner.h"

#include <unistd.h>

#include <cerrno>

const char WRITE_CHECK_FILE[] = "VelkPlugInScanner_Check";

// A file saved there as the results are (a full file system takes an empty
// file but no data), then removed again.
bool folder_writable(const std::string &folder, int *error)
{
    std::string path = folder + "/" + WRITE_CHECK_FILE;
    bool ok = write_file_atomic(path, "VelkPlugInScanner checks that it can save here\n") &&
              unlink(path.c_str()) == 0;
    *error = ok ? 0 : errno;
    return ok;
}
