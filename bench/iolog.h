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

// The least file work that gives the run's result, picked from its log: each
// folder listed once; each file that was there before the run read once (a
// file the run itself wrote is known without reading it back, an absent
// file not at all); each file that is on disk at the end and was put there
// by the run written once; each file that was there before and is gone at
// the end deleted once. A file was there before when the run's first
// operation on it is a successful read or a deletion (a file that the run
// writes before anything else may have been there or not: its write is
// kept either way). Reads and lists stand
// where they first occur, a write where the file's last write occurs, a
// deletion where its last deletion occurs.
std::vector<io_op> iolog_once(const std::vector<io_op> &ops);

struct io_counts {
    long lists = 0, reads = 0, failed_reads = 0, writes = 0, deletes = 0, parses = 0;
};
io_counts iolog_count(const std::vector<io_op> &ops);
