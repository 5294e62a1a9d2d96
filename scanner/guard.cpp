// Guard files: while probes of a format are in flight, its guard file names
// them, one identifier a line, so that a scanner killed in the middle leaves
// the names behind for the next run to blacklist.
#include "scanner/scanner.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>

bool guard_write(const std::string &path, const std::vector<std::string> &ids)
{
    if (ids.empty())
        return unlink(path.c_str()) == 0 || errno == ENOENT;
    std::string text;
    for (const std::string &id : ids)
        text += id + "\n";
    return write_file_atomic(path, text);
}

std::vector<std::string> guard_take_leftover(const std::string &path)
{
    std::vector<std::string> ids;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        return ids;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            ids.push_back(line);
    }
    in.close();
    unlink(path.c_str());
    return ids;
}
