// libbench_countio.so, preloaded into one run of the module: it logs, one
// line each, every file below $VELK_BENCH_IOPREFIX that the run opens to
// read ("R+ path", or "R- path" when the open failed), every file it puts in
// place by a rename ("W path"), deletes ("D path") and every folder it lists
// ("L path"). The floor then repeats exactly that work, so the count of reads
// is the run's own and not an estimate. The log goes to $VELK_BENCH_IOLOG.
//
// Only the counting run is preloaded; the timed runs are not, so the log's
// own cost never enters a figure.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

namespace {

std::mutex s_lock;
int s_log = -1;

template <typename Fn>
Fn next_symbol(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool below_prefix(const char *path)
{
    const char *prefix = getenv("VELK_BENCH_IOPREFIX");
    return path && prefix && *prefix && strncmp(path, prefix, strlen(prefix)) == 0;
}

void log_line(const char *tag, const char *path)
{
    if (!below_prefix(path))
        return;
    std::lock_guard<std::mutex> guard(s_lock);
    if (s_log < 0) {
        const char *file = getenv("VELK_BENCH_IOLOG");
        if (!file)
            return;
        static auto real_open = next_symbol<int (*)(const char *, int, ...)>("open");
        s_log = real_open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (s_log < 0)
            return;
    }
    char line[4200];
    int n = snprintf(line, sizeof line, "%s %s\n", tag, path);
    if (n > 0 && size_t(n) < sizeof line)
        (void)!write(s_log, line, size_t(n));
}

bool is_read(int flags)
{
    return (flags & O_ACCMODE) == O_RDONLY && !(flags & O_DIRECTORY);
}

void log_open(const char *path, int flags, int fd)
{
    if (is_read(flags))
        log_line(fd >= 0 ? "R+" : "R-", path);
}

mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char *path, int flags, ...)
{
    static auto real = next_symbol<int (*)(const char *, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    int fd = real(path, flags, mode);
    log_open(path, flags, fd);
    return fd;
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...)
{
    static auto real = next_symbol<int (*)(const char *, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    int fd = real(path, flags, mode);
    log_open(path, flags, fd);
    return fd;
}

__attribute__((visibility("default"))) FILE *fopen(const char *path, const char *how)
{
    static auto real = next_symbol<FILE *(*)(const char *, const char *)>("fopen");
    FILE *file = real(path, how);
    if (how && how[0] == 'r' && !strchr(how, '+'))
        log_line(file ? "R+" : "R-", path);
    return file;
}

__attribute__((visibility("default"))) FILE *fopen64(const char *path, const char *how)
{
    static auto real = next_symbol<FILE *(*)(const char *, const char *)>("fopen64");
    FILE *file = real(path, how);
    if (how && how[0] == 'r' && !strchr(how, '+'))
        log_line(file ? "R+" : "R-", path);
    return file;
}

__attribute__((visibility("default"))) int rename(const char *from, const char *to)
{
    static auto real = next_symbol<int (*)(const char *, const char *)>("rename");
    int rc = real(from, to);
    if (rc == 0)
        log_line("W", to);
    return rc;
}

__attribute__((visibility("default"))) int unlink(const char *path)
{
    static auto real = next_symbol<int (*)(const char *)>("unlink");
    int rc = real(path);
    if (rc == 0)
        log_line("D", path);
    return rc;
}

__attribute__((visibility("default"))) DIR *opendir(const char *path)
{
    static auto real = next_symbol<DIR *(*)(const char *)>("opendir");
    DIR *dir = real(path);
    if (dir)
        log_line("L", path);
    return dir;
}

}  // extern "C"
