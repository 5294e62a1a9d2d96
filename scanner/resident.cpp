// The resident memory of a probe: of its process and of every process below
// it, whatever group or session they went to, as the scheduler weighs it
// against the scan's bound (see enforce_memory in scheduler.cpp).
#include "scanner/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A tree larger than this is weighed by its first processes only: a plug-in
// that forks without end still costs the scanner a bounded step.
static const size_t MAX_TREE = 4096;

// A small file of /proc, read at once; "" when it cannot be read.
static std::string read_proc_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    char buffer[4096];
    std::string text;
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 1024 * 1024)
        text.append(buffer, size_t(n));
    close(fd);
    return text;
}

// Resident pages of one process (the second field of statm); 0 once it is
// gone or a zombie.
static uint64_t resident_pages(pid_t pid)
{
    std::string statm = read_proc_file("/proc/" + std::to_string(pid) + "/statm");
    unsigned long long size = 0, resident = 0;
    if (sscanf(statm.c_str(), "%llu %llu", &size, &resident) != 2)
        return 0;
    return resident;
}

// The children of every thread of the process: a thread's children are
// listed under that thread.
static void add_children(pid_t pid, std::vector<pid_t> *out)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
        return;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::string list = read_proc_file(tasks + "/" + entry->d_name + "/children");
        const char *p = list.c_str();
        char *end = nullptr;
        for (long child = strtol(p, &end, 10); end != p; child = strtol(p, &end, 10)) {
            out->push_back(pid_t(child));
            p = end;
        }
    }
    closedir(dir);
}

uint64_t probe_resident_bytes(pid_t pid)
{
    static const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    std::vector<pid_t> tree {pid};
    uint64_t pages = 0;
    for (size_t i = 0; i < tree.size() && i < MAX_TREE; ++i) {
        pages += resident_pages(tree[i]);
        add_children(tree[i], &tree);
    }
    return pages * page;
}
