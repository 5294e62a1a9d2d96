// velkhost's exit statuses, which every command ends with. At the bottom of
// app/: it includes nothing of it, so that any file may include it.
#pragma once

namespace velkhost {

enum {
    EXIT_OK = 0,
    EXIT_USAGE = 1,
    EXIT_NO_MODULE = 2,
    EXIT_SCAN_NOT_RUN = 3,
    EXIT_RECORDS_UNWRITTEN = 4,
    EXIT_SCAN_FAILED = 5,
    EXIT_PREFS_IN_USE = 6,
    EXIT_PREFS_UNUSABLE = 7,
    EXIT_SCAN_CANCELLED = 8,
    EXIT_INTERRUPTED = 130
};

}  // namespace velkhost
