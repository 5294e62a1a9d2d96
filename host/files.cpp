// Whole-file reads of the inputs that a user or another program may put in
// place: only regular files, and only up to a size bound, so that a pipe or
// a device in a file's place can neither block a reader nor fill its memory.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal.h"

namespace hostimpl {

int read_regular_file(const char *path, size_t max_bytes, std::string *text)
{
    text->clear();
    // O_NONBLOCK: opening a pipe for reading would otherwise wait for a
    // writer before the type could be checked.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (uint64_t(st.st_size) > max_bytes)
        err = EFBIG;
    else
        text->reserve(size_t(st.st_size));
    char buf[65536];
    while (err == 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        // The file may grow while it is read.
        if (text->size() + size_t(n) > max_bytes)
            err = EFBIG;
        else
            text->append(buf, size_t(n));
    }
    close(fd);
    if (err != 0)
        text->clear();
    return err;
}

const char *read_error_text(int err)
{
    if (err == EINVAL)
        return "not a regular file";
    if (err == EFBIG)
        return "larger than the size bound";
    return strerror(err);
}

}  // namespace hostimpl

int host_read_regular_file(const char *path, size_t max_bytes, char **text, size_t *length)
{
    *text = nullptr;
    *length = 0;
    std::string bytes;
    int err = hostimpl::read_regular_file(path, max_bytes, &bytes);
    if (err != 0)
        return err;
    char *copy = static_cast<char *>(sysmem_newptr(long(bytes.size()) + 1));
    if (!copy)
        return ENOMEM;
    memcpy(copy, bytes.data(), bytes.size());
    *text = copy;
    *length = bytes.size();
    return 0;
}

const char *host_read_error_text(int err)
{
    return hostimpl::read_error_text(err);
}
