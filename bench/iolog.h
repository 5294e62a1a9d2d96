// The log that libbench_countio.so writes: one file operation per line.
#pragma once

#include <string>
#include <vector>

enum io_kind { IO_LIST, IO_READ, IO_READ_FAILED, IO_WRITE, IO_DELETE };

struct io_op {
    io_kind kind;
    std::string path;
};

// The operations in run order; false when the file cannot be read. Lines of
// another form are passed over.
bool iolog_read(const std::string &file, std::vector<io_op> *ops);

bool iolog_is_xml(const std::string &path);

struct io_counts {
    long lists = 0, reads = 0, failed_reads = 0, writes = 0, deletes = 0, parses = 0;
};
io_counts iolog_count(const std::vector<io_op> &ops);
