// Guard files: while probes of a format are in flight, its guard file names
// them, one identifier a line. A guard file left behind tells the module's
// import that the scanner was killed in the middle, and so that its
// known-plug-ins file may not be whole. Every probe runs in a child of its
// own, so what kills the scanner is mostly the host (a skip, a cancel, a
// quit, its own crash): then it blames nobody. Left behind at the start of a
// relaunch of the same scan, it tells a death the host did not cause, and
// what it names become suspects (see "Deaths of the scanner" in scan.cpp).
// A skip is the one kill the scanner hears of first: it names the skipped
// plug-in alone while the skip is saved, and nobody from then until the kill.
#include "scanner/scanner.h"

#include <unistd.h>

#include <cerrno>
#include <sstream>

bool guard_write(const std::string &path, const std::vector<std::string> &ids)
{
    if (ids.empty())
        return unlink(path.c_str()) == 0 || errno == ENOENT;
    std::string text;
    for (const std::string &id : ids)
        text += id + "\n";
    return write_file_atomic(path, text);
}

std::vector<std::string> guard_read(const std::string &path)
{
    std::vector<std::string> ids;
    std::string text;
    if (!read_input_file(path, 64u << 20, &text))
        return ids;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty())
            ids.push_back(line);
    }
    return ids;
}
