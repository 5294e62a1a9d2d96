// Started by the pipe tests as a peer of the pipe: connects to the pipe NAME
// the way the scanner does, sends each LINE, then writes "sent" to OUT (so
// that the test knows its lines are in the socket), and waits for the host's
// end. Everything it receives goes to OUT.got, and "eof" to OUT.end when the
// host closes the connection ("silence" after 30 s). "refused" goes to
// OUT.end when no connection could be had.
//   pipe_speaker NAME OUT [LINE...]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "host/pipeclient.h"

// Written beside the target and renamed, so the test never reads half a file.
static bool write_whole(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    std::fwrite(text.data(), 1, text.size(), f);
    return std::fclose(f) == 0 && std::rename(tmp.c_str(), path.c_str()) == 0;
}

static bool send_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Reads until the host's end or 30 s of silence.
static std::string listen_until_closed(int fd, std::string *got)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1)
            return "silence";
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return "eof";
        got->append(buf, size_t(n));
    }
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    std::string out = argv[2];
    int fd = pipeclient_connect(argv[1]);
    if (fd < 0)
        return write_whole(out + ".end", "refused") ? 0 : 3;
    std::string lines;
    for (int i = 3; i < argc; ++i)
        lines += std::string(argv[i]) + "\n";
    if (!send_all(fd, lines) || !write_whole(out, "sent"))
        return 3;
    std::string got;
    std::string end = listen_until_closed(fd, &got);
    close(fd);
    if (!write_whole(out + ".got", got) || !write_whole(out + ".end", end))
        return 3;
    return 0;
}
