// The suspects of a scan: the bundles that were in flight when a launch of
// the scan died by no doing of the host's, and that have not finished a probe
// since (kScannerSuspectsFile). Every probe runs in a child of its own, so a
// plug-in that kills the scanner must reach out of its probe to do it; the
// relaunch probes the suspects one at a time before anything else, so that
// a second death names exactly one of them, which is then blacklisted.
//
//   scan 2049:10960716:1799087158.351529593
//   /usr/Library/Audio/Plug-Ins/VST/Killer.vst
//   /usr/Library/Audio/Plug-Ins/VST/Slow.vst
#include "scanner/scanner.h"

#include "contract/scanner_contract.h"

#include <unistd.h>

#include <cerrno>
#include <sstream>

static const char kScanWord[] = "scan ";

static std::string suspects_path(const std::string &prefs)
{
    return prefs + "/" + kScannerSuspectsFile;
}

// A file that cannot be read, or that names another scan or none, holds no
// suspects: nobody is blamed on what it says.
std::set<std::string> suspects_read(const std::string &prefs, const std::string &scan)
{
    std::set<std::string> suspects;
    std::string text;
    if (scan.empty() || !read_input_file(suspects_path(prefs), 64u << 20, &text))
        return suspects;
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kScanWord + scan)
        return suspects;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '/')
            suspects.insert(line);
    }
    return suspects;
}

bool suspects_write(const std::string &prefs, const std::string &scan, const std::set<std::string> &suspects)
{
    if (suspects.empty())
        return suspects_remove(prefs);
    std::string text = kScanWord + scan + "\n";
    for (const std::string &bundle : suspects)
        text += bundle + "\n";
    return write_file_atomic(suspects_path(prefs), text);
}

bool suspects_remove(const std::string &prefs)
{
    return unlink(suspects_path(prefs).c_str()) == 0 || errno == ENOENT;
}
