#include "iolog.h"

#include <fstream>

namespace {

struct tag {
    const char *text;
    io_kind kind;
};
const tag kTags[] = {
    {"L ", IO_LIST}, {"R+ ", IO_READ}, {"R- ", IO_READ_FAILED}, {"W ", IO_WRITE}, {"D ", IO_DELETE},
};

}  // namespace

bool iolog_read(const std::string &file, std::vector<io_op> *ops)
{
    std::ifstream in(file);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        for (const tag &t : kTags) {
            std::string prefix(t.text);
            if (line.compare(0, prefix.size(), prefix) == 0) {
                ops->push_back({t.kind, line.substr(prefix.size())});
                break;
            }
        }
    }
    return true;
}

bool iolog_is_xml(const std::string &path)
{
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".xml") == 0;
}

io_counts iolog_count(const std::vector<io_op> &ops)
{
    io_counts c;
    for (const io_op &op : ops) {
        switch (op.kind) {
        case IO_LIST: c.lists++; break;
        case IO_READ: (iolog_is_xml(op.path) ? c.parses : c.reads)++; break;
        case IO_READ_FAILED: c.failed_reads++; break;
        case IO_WRITE: c.writes++; break;
        case IO_DELETE: c.deletes++; break;
        }
    }
    return c;
}
