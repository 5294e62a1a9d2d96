// Guard files: while probes of a format are in flight, its guard file names
// them, one identifier a line, so that a scanner killed in the middle leaves
// the names behind for the next run to blacklist.
#include "scanner/scanner.h"

#include <unistd.h>

#include <cerrno>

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
    std::string text;
    bool read = read_input_file(path, MAX_GUARD_FILE_BYTES, &text);
    for (size_t start = 0; read && start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            ids.push_back(line);
        start = end + 1;
    }
    unlink(path.c_str());
    return ids;
}
