// The scan's progress across launches. The host relaunches the scanner
// without the mode option after a crash, a failure or a skip; each launch
// plans only what is left, so on its own it would count from 0 again. The
// last progress sent is kept in the preferences folder until the scan is
// complete, and a relaunch goes on from there.
#include "scanner/scanner.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char PROGRESS_FILE[] = "VelkPlugInScanner_Progress.txt";

static std::string progress_path(const std::string &prefs)
{
    return prefs + "/" + PROGRESS_FILE;
}

// Failure policy: a file that cannot be read or holds no number is taken as
// no earlier progress; the scan then counts from 0, as a fresh one does.
double progress_file_read(const std::string &prefs)
{
    std::string text;
    if (!read_input_file(progress_path(prefs), 4096, &text) || text.rfind("progress ", 0) != 0)
        return 0.0;
    const char *value = text.c_str() + strlen("progress ");
    char *end = nullptr;
    double progress = strtod(value, &end);
    if (end == value || (*end != '\n' && *end != '\0') || !std::isfinite(progress))
        return 0.0;
    return progress < 0 ? 0.0 : progress > 1 ? 1.0 : progress;
}

bool progress_file_write(const std::string &prefs, double progress)
{
    // Seventeen digits read back as the same double: a relaunch never goes
    // below what was sent.
    char text[64];
    snprintf(text, sizeof text, "progress %.17g\n", progress);
    return write_file_atomic(progress_path(prefs), text);
}

bool progress_file_remove(const std::string &prefs)
{
    return unlink(progress_path(prefs).c_str()) == 0 || errno == ENOENT;
}
