// The scan's progress across launches. The host relaunches the scanner
// without the mode option after a crash, a failure or a skip; each launch
// plans only what is left, so on its own it would count from 0 again. The
// progress of what the scan has saved is kept in the preferences folder
// until the scan is complete, with the scan it belongs to (written at the
// start of each launch too, so that a relaunch knows its scan), and a
// relaunch within that scan goes on from there: never from more than was
// saved, since what was not is probed again. A scan that was cancelled, given up or whose host was
// killed leaves its file behind: the next scan, which the host starts on a
// pipe of its own, is another and counts from 0.
#include "scanner/scanner.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char PROGRESS_FILE[] = "VelkPlugInScanner_Progress.txt";

static const char kProgressWord[] = "progress ";
static const char kScanWord[] = "scan ";

static std::string progress_path(const std::string &prefs)
{
    return prefs + "/" + PROGRESS_FILE;
}

// A file that cannot be read, holds no number or names
// another scan (or none, as an older scanner's file does) is taken as no
// earlier progress; the scan then counts from 0, as a fresh one does.
double progress_file_read(const std::string &prefs, const std::string &scan)
{
    std::string text;
    if (!read_input_file(progress_path(prefs), 4096, &text) || scan.empty() || text.rfind(kProgressWord, 0) != 0)
        return 0.0;
    const char *value = text.c_str() + strlen(kProgressWord);
    char *end = nullptr;
    double progress = strtod(value, &end);
    if (end == value || *end != '\n' || !std::isfinite(progress))
        return 0.0;
    if (std::string(end + 1) != kScanWord + scan + "\n")
        return 0.0;
    return progress < 0 ? 0.0 : progress > 1 ? 1.0 : progress;
}

bool progress_file_of_scan(const std::string &prefs, const std::string &scan)
{
    std::string text;
    if (scan.empty() || !read_input_file(progress_path(prefs), 4096, &text) || text.rfind(kProgressWord, 0) != 0)
        return false;
    size_t line_end = text.find('\n');
    return line_end != std::string::npos && text.substr(line_end + 1) == kScanWord + scan + "\n";
}

bool progress_file_write(const std::string &prefs, double progress, const std::string &scan)
{
    // Seventeen digits read back as the same double: a relaunch never goes
    // below what was sent.
    char text[64];
    snprintf(text, sizeof text, "%s%.17g\n", kProgressWord, progress);
    return write_file_atomic(progress_path(prefs), text + (kScanWord + scan + "\n"));
}

bool progress_file_remove(const std::string &prefs)
{
    return unlink(progress_path(prefs).c_str()) == 0 || errno == ENOENT;
}
