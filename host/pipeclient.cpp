// The client end of a named pipe.
#include "host/pipeclient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/pipe.h"

namespace {

// A listener of another user is not the host we are looking for.
bool listener_is_us(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
           cred.uid == geteuid();
}

}  // namespace

int pipeclient_connect(const char *name)
{
    char path[PATH_SIZE];
    if (namedpipe_socketpath(name, path) != 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = std::strlen(path);
    if (len + 1 > sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path, len + 1);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || !listener_is_us(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}
