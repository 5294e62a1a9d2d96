// One supervisor poll over arbitrary bytes arriving on the pipe: status
// lines, partial and huge lines, invalid UTF-8. Each input comes from a new
// connection, as a relaunched scanner's would; every read is acknowledged.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fullscan/fullscan.h"
#include "fuzz_common.h"

static object *s_pipe = nullptr;
static sockaddr_un s_address;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setup();
    s_pipe = fullscan_getnamedpipe();
    char path[2048] = "";
    if (!s_pipe || namedpipe_socketpath(kScannerPipeName, path) != 0)
        fuzz::fault("no pipe");
    memset(&s_address, 0, sizeof s_address);
    s_address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof s_address.sun_path)
        fuzz::fault("socket path too long");
    memcpy(s_address.sun_path, path, strlen(path) + 1);
    return 0;
}

static int connect_client(void)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&s_address), sizeof s_address) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Acknowledgement bytes waiting on the client's side.
static size_t take_acks(int fd)
{
    size_t acks = 0;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return acks;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '.')
                fuzz::fault("the poll sent something but '.'");
            acks++;
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = connect_client();
    if (fd < 0)
        return 0;
    size_t newlines = 0;
    for (size_t i = 0; i < size; ++i)
        newlines += data[i] == '\n';

    dictionary *last = nullptr;
    size_t polls = 0, acks = 0, sent = 0;
    // The socket takes what it can; the poll makes room, as in a scan.
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break;
        fullscan_handleconnection(s_pipe, &last);
        polls++;
        acks += take_acks(fd);
    }
    // Enough polls for every complete line at the poll's per-step limit.
    for (size_t i = 0; i < newlines / 256 + 2; ++i) {
        fullscan_handleconnection(s_pipe, &last);
        polls++;
    }
    acks += take_acks(fd);
    // At least one '.' per poll, and never more than one per line plus one per poll.
    if (acks < polls || acks > newlines + polls)
        fuzz::fault("acknowledgements out of step: " + std::to_string(acks) + " for " +
                    std::to_string(polls) + " polls and " + std::to_string(newlines) + " lines");
    object_free(last);
    close(fd);
    return 0;
}
