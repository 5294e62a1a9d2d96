// Status lines to the host over its named pipe, and the bytes it sends back
// ('.' after every read of the host, 't' to skip the plug-in in question).
//
// Nothing here ever blocks the scan: lines wait in a bounded queue until the
// socket takes them. A host that goes away ends the scan: nobody would hear
// its timeouts or could skip or cancel it.
#include "scanner/scanner.h"

#include "contract/scanner_contract.h"
#include "host/pipe.h"
#include "host/pipeclient.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

// Status lines are advice: past this much unsent text, new lines are dropped
// whole rather than let a stalled host grow the queue.
static const size_t MAX_QUEUED = 256 * 1024;

static struct {
    int fd = -1;
    std::string queued;
    std::string scan;   // the pipe's identity, kept after the connection closes
} s_status;

static volatile sig_atomic_t s_host_gone = 0;

static void close_connection()
{
    if (s_status.fd >= 0)
        close(s_status.fd);
    s_status.fd = -1;
    s_status.queued.clear();
}

// The host's end failed or closed under a connection it had made.
static void lose_host()
{
    close_connection();
    s_host_gone = 1;
}

bool status_host_gone()
{
    return s_host_gone != 0;
}

static void on_host_death(int)
{
    s_host_gone = 1;
}

void status_watch_host()
{
    struct sigaction sa {};
    sa.sa_handler = on_host_death;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// The socket file's device, inode and change time: the host binds a new
// socket for every scan (its inode may be reused, its time not), and keeps
// it across the relaunches of one.
static std::string pipe_identity()
{
    char path[PATH_SIZE] = {0};
    struct stat st {};
    if (namedpipe_socketpath(kScannerPipeName, path) != 0 || lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return std::string();
    char text[128];
    snprintf(text, sizeof text, "%llu:%llu:%lld.%09ld", static_cast<unsigned long long>(st.st_dev),
             static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_ctim.tv_sec),
             st.st_ctim.tv_nsec);
    return text;
}

// A listener that is not the host which launched this scanner is never
// spoken to: it may have taken the pipe's path from the host, and its 't'
// bytes would blacklist healthy plug-ins as skipped. Running on as if there
// were no pipe would not do either: without one, timeouts count as failures,
// and the results would be left for a host that no longer hears this scan.
// So the scan ends before it reads or writes anything.
bool status_connect()
{
    long stranger = 0;
    int fd = pipeclient_connect_checked(kScannerPipeName, &stranger);
    if (stranger != 0) {
        char path[PATH_SIZE] = {0};
        namedpipe_socketpath(kScannerPipeName, path);
        scanner_warn("the pipe %s is held by process %ld, not by the host that launched this scanner "
                     "(process %ld); nothing is scanned",
                     path, stranger, long(getppid()));
        return false;
    }
    if (fd < 0)
        return true;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    s_status.fd = fd;
    s_status.scan = pipe_identity();
    return true;
}

const std::string &status_scan_id()
{
    return s_status.scan;
}

bool status_connected()
{
    return s_status.fd >= 0;
}

static void send_queued()
{
    while (s_status.fd >= 0 && !s_status.queued.empty()) {
        ssize_t n = send(s_status.fd, s_status.queued.data(), s_status.queued.size(),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            s_status.queued.erase(0, size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            lose_host();
        }
    }
}

void status_send(const char *status, const char *format, const std::string &current,
                 const std::string &bundle, double progress, size_t saved)
{
    if (s_status.fd < 0)
        return;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key(kStatusKeyStatus);
    w.String(status);
    w.Key(kStatusKeyFormat);
    w.String(format);
    w.Key(kStatusKeyCurrent);
    w.String(current);
    // Beyond the keys the module reads: the host's prompt follows the bundle
    // the line is about, whatever name the plug-in turned out to have.
    if (!bundle.empty()) {
        w.Key(kStatusKeyBundle);
        w.String(bundle);
    }
    w.Key(kStatusKeyProgress);
    w.Double(progress < 0 ? 0 : progress > 1 ? 1 : progress);
    w.Key(kStatusKeySaved);
    w.Uint64(saved);
    w.EndObject();
    if (s_status.queued.size() + buffer.GetSize() + 1 > MAX_QUEUED)
        return;
    s_status.queued.append(buffer.GetString(), buffer.GetSize());
    s_status.queued += '\n';
    send_queued();
}

int status_fd()
{
    return s_status.fd;
}

short status_poll_events()
{
    return short(POLLIN | (s_status.queued.empty() ? 0 : POLLOUT));
}

int status_service(short revents)
{
    int skips = 0;
    if (s_status.fd < 0)
        return 0;
    if (revents & POLLOUT)
        send_queued();
    if (s_status.fd >= 0 && (revents & (POLLIN | POLLHUP | POLLERR))) {
        char bytes[256];
        for (;;) {
            ssize_t n = recv(s_status.fd, bytes, sizeof bytes, MSG_DONTWAIT);
            if (n > 0) {
                for (ssize_t i = 0; i < n; ++i)
                    skips += bytes[i] == 't';
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            lose_host();
            break;
        }
    }
    return skips;
}

// Only sending is waited for, not the host's reading: the host reads what a
// scanner that exited left in the pipe before it judges the end, so the
// scanner need not stay until its host's next step.
void status_flush(int timeout_ms)
{
    const int64_t deadline = monotonic_ms() + timeout_ms;
    while (s_status.fd >= 0 && !s_status.queued.empty()) {
        int64_t now = monotonic_ms();
        pollfd p {s_status.fd, POLLOUT, 0};
        if (now >= deadline || poll(&p, 1, int(deadline - now)) <= 0)
            return;
        send_queued();
    }
}

void status_close()
{
    close_connection();
}
