/*
 * Turns a text log into operations, reduces them to those the end result needs, and tallies a
 * sequence by kind. The reduction walks the operations twice: the first pass folds them into one
 * story per path, the second keeps or drops each by its path's story. The stories must be complete
 * before the second pass, since whether a write or deletion counts depends on what follows it.
 */
#include "iolog.h"

#include <fstream>
#include <set>
#include <unordered_map>

namespace {

struct tag {
    const char *text;
    io_kind kind;
};
const tag kTags[] = {
    {"L ", IO_LIST}, {"R+ ", IO_READ}, {"R- ", IO_READ_FAILED}, {"W ", IO_WRITE}, {"D ", IO_DELETE},
};

// What the log says of one file: whether it was there before the run,
// whether it is there at the end, and where its last write and deletion are.
struct file_story {
    bool decided = false;   // the first telling operation has been seen
    bool existed = false;
    bool on_disk = false;
    size_t last_write = 0, last_delete = 0;
};

std::unordered_map<std::string, file_story> stories_of(const std::vector<io_op> &ops)
{
    std::unordered_map<std::string, file_story> stories;
    for (size_t i = 0; i < ops.size(); ++i) {
        const io_op &op = ops[i];
        if (op.kind == IO_LIST)
            continue;
        file_story &s = stories[op.path];
        // A failed read decides too: the file counts as absent before the run, even if a later
        // read succeeds.
        if (!s.decided) {
            s.decided = true;
            s.existed = op.kind == IO_READ || op.kind == IO_DELETE;
            s.on_disk = s.existed;
        }
        if (op.kind == IO_WRITE) {
            s.on_disk = true;
            s.last_write = i;
        } else if (op.kind == IO_DELETE) {
            s.on_disk = false;
            s.last_delete = i;
        }
    }
    return stories;
}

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
            // A line shorter than the prefix simply fails to match, as compare clamps the length.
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
    // The size test keeps the subtraction from wrapping and also rules out a bare ".xml".
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".xml") == 0;
}

std::vector<io_op> iolog_once(const std::vector<io_op> &ops)
{
    std::unordered_map<std::string, file_story> stories = stories_of(ops);
    std::set<std::string> listed, read;
    std::vector<io_op> once;
    for (size_t i = 0; i < ops.size(); ++i) {
        const io_op &op = ops[i];
        switch (op.kind) {
        case IO_LIST:
            if (listed.insert(op.path).second)
                once.push_back({IO_LIST, op.path});
            break;
        case IO_READ: {
            const file_story &s = stories.at(op.path);
            if (s.existed && read.insert(op.path).second)
                once.push_back({IO_READ, op.path});
            break;
        }
        case IO_READ_FAILED: break;
        case IO_WRITE: {
            const file_story &s = stories.at(op.path);
            // For W a, D a, W a at 0, 1, 2, last_write is 2, so only the final write is kept.
            if (s.on_disk && s.last_write == i)
                once.push_back({IO_WRITE, op.path});
            break;
        }
        case IO_DELETE: {
            const file_story &s = stories.at(op.path);
            // R+ a, D a, W a, D a keeps the read and the deletion at 3; W b, D b leaves nothing,
            // as b did not exist before.
            if (s.existed && !s.on_disk && s.last_delete == i)
                once.push_back({IO_DELETE, op.path});
            break;
        }
        }
    }
    return once;
}

io_counts iolog_count(const std::vector<io_op> &ops)
{
    io_counts c;
    for (const io_op &op : ops) {
        switch (op.kind) {
        case IO_LIST: c.lists++; break;
        // An XML read counts as a parse instead of a read, so successful reads total reads plus
        // parses.
        case IO_READ: (iolog_is_xml(op.path) ? c.parses : c.reads)++; break;
        case IO_READ_FAILED: c.failed_reads++; break;
        case IO_WRITE: c.writes++; break;
        case IO_DELETE: c.deletes++; break;
        }
    }
    return c;
}
