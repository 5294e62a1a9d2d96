// The client end of a named pipe.
#include "host/pipeclient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/pipe.h"

namespace {

// The pid of the listener at the other end, or -1 when it is none of ours:
// another user's, or a process that is neither this one nor the one that
// launched it. The credentials are the listener's own, taken by the kernel
// when it began to listen: a process cannot give itself another's.
long foreign_listener(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid <= 0)
        return -1;
    if (cred.uid == geteuid() && (cred.pid == getppid() || cred.pid == getpid()))
        return 0;
    return long(cred.pid);
}

}  // namespace

int pipeclient_connect_checked(const char *name, long *refused_pid)
{
    if (refused_pid)
        *refused_pid = 0;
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
    if (rc != 0) {
        close(fd);
        return -1;
    }
    // Nothing is sent or read on a connection to a stranger.
    if (long stranger = foreign_listener(fd); stranger != 0) {
        close(fd);
        if (refused_pid)
            *refused_pid = stranger;
        return -1;
    }
    return fd;
}

int pipeclient_connect(const char *name)
{
    return pipeclient_connect_checked(name, nullptr);
}
