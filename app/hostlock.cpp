#include "hostlock.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>

#include "host/system.h"
#include "hostconfig.h"

namespace velkhost {

namespace {

volatile sig_atomic_t g_interrupted = 0;

void note_interrupt(int)
{
    g_interrupted = 1;
}

void say(const std::string &line)
{
    std::cerr << (line + "\n") << std::flush;
}

void say_unusable(const std::string &folder, const std::string &what, int err)
{
    say("velkhost: cannot use the preferences folder " + folder + ": " + what + ": " + strerror(err));
}

// Makes the folder when missing and opens its lock file, close-on-exec so
// that the scanner and whatever else the host launches never holds it: a
// host that dies must free the folder at once. The file is opened as every
// file velkhost keeps there (host_open_own_file): never through a link, and
// only as a regular file of the folder's owner with one name, since the pid
// is written into it. -1 after its one line.
int open_lock_file(const std::string &folder)
{
    // Mode 0755, as the host layer makes the preferences folder.
    if (int err = host_make_folders(folder.c_str(), 0755)) {
        say_unusable(folder, "cannot make it", err);
        return -1;
    }
    int folder_fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) {
        say_unusable(folder, "cannot open it", errno);
        return -1;
    }
    host_own_file own;
    int fd = host_open_own_file(folder_fd, kLockFileName, O_RDWR | O_CREAT, 0644, &own);
    close(folder_fd);
    const std::string path = folder + "/" + kLockFileName;
    if (fd < 0 && own.fault == HOST_OWN_ERROR) {
        say_unusable(folder, std::string("cannot open ") + kLockFileName, own.error);
    } else if (fd < 0) {
        say("velkhost: the lock file " + path + " cannot be used: " + own_file_fault(own) + "; remove it");
    } else if (own.created && own.folder_owner != geteuid()) {
        // Made by root in another user's folder: that user's next velkhost
        // is to find a file of the folder's owner. Refused otherwise, later.
        // Made by this call, it is used this time whether or not it can be given.
        int given = fchown(fd, own.folder_owner, gid_t(-1));
        (void)given;
    }
    return fd;
}

// The pid the holder wrote into the file, when that process still runs; 0
// when there is none to name (not written yet, unreadable, or gone).
pid_t holder_pid(int fd)
{
    char text[32];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    char *end = nullptr;
    errno = 0;
    long pid = strtol(text, &end, 10);
    if (errno != 0 || end == text || (*end != '\n' && *end != '\0') || pid <= 0 || pid != pid_t(pid))
        return 0;
    if (kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return 0;
    return pid_t(pid);
}

std::string holder_name(int fd)
{
    pid_t pid = holder_pid(fd);
    return pid > 0 ? "velkhost (pid " + std::to_string(pid) + ")" : "another velkhost";
}

// Failures are ignored: the pid only makes the message of a waiting host
// clearer, and a full disk must not keep the host from its work.
void write_own_pid(int fd)
{
    char text[32];
    int len = snprintf(text, sizeof text, "%ld\n", long(getpid()));
    if (ftruncate(fd, 0) != 0 || len <= 0 || size_t(len) >= sizeof text)
        return;
    ssize_t written = pwrite(fd, text, size_t(len), 0);
    (void)written;
}

// Ctrl-C must end a wait for the lock, so for as long as it lasts the
// handler is installed without SA_RESTART; the previous one comes back after.
class interrupt_catcher {
public:
    interrupt_catcher()
    {
        struct sigaction catching {};
        catching.sa_handler = note_interrupt;
        sigemptyset(&catching.sa_mask);
        g_interrupted = 0;
        sigaction(SIGINT, &catching, &previous_);
    }
    ~interrupt_catcher() { sigaction(SIGINT, &previous_, nullptr); }
    interrupt_catcher(const interrupt_catcher &) = delete;
    interrupt_catcher &operator=(const interrupt_catcher &) = delete;

private:
    struct sigaction previous_ {};
};

// The waiter thread of wait_for_lock: blocks in flock on its own duplicate
// of the lock file (a flock lock belongs to the open file, which the
// duplicate shares, so the lock it gets is the caller's), then writes
// flock's errno plus one to its duplicate of the eventfd and closes both.
void block_in_flock(int lock_fd, int done_fd)
{
    int err = 0;
    while (flock(lock_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    uint64_t word = uint64_t(err) + 1;
    ssize_t written = write(done_fd, &word, sizeof word);
    (void)written;
    close(done_fd);
    close(lock_fd);
}

// Blocks until the lock is ours; 0, EINTR after Ctrl-C, or an errno.
// A flag that the SIGINT handler sets cannot be checked before a blocking
// flock without a race: a Ctrl-C that comes between the check and the call
// is missed, and under a sanitizer that runs handlers only at its next
// intercepted call (ThreadSanitizer; flock is not one) so is every Ctrl-C
// that interrupts the call, and the host waits for ever. So a thread of its
// own blocks in flock, and this one waits for its word in ppoll, the only
// place where SIGINT is let through: a Ctrl-C either came before (the flag
// is set) or ends ppoll. On a Ctrl-C the thread is left blocked: the host
// quits, and should the lock come first, the thread's duplicate, closed
// last, frees it.
int wait_for_lock(int fd)
{
    sigset_t interrupt, before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    // Blocked before the thread starts, so that it never takes the signal.
    pthread_sigmask(SIG_BLOCK, &interrupt, &before);
    sigset_t waiting = before;
    sigdelset(&waiting, SIGINT);
    int err = 0;
    int done = eventfd(0, EFD_CLOEXEC);
    int thread_lock = -1, thread_done = -1;
    if (done < 0 || (thread_lock = fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0 ||
        (thread_done = fcntl(done, F_DUPFD_CLOEXEC, 0)) < 0) {
        err = errno;
    } else {
        try {
            std::thread(block_in_flock, thread_lock, thread_done).detach();
        } catch (const std::system_error &e) {
            err = e.code().value() ? e.code().value() : EAGAIN;
        }
    }
    // The thread closes its own; without a thread they are closed here.
    if (err != 0) {
        for (int own : {thread_lock, thread_done})
            if (own >= 0)
                close(own);
    }
    while (err == 0) {
        if (g_interrupted) {
            err = EINTR;
            break;
        }
        struct pollfd word = {done, POLLIN, 0};
        int n = ppoll(&word, 1, nullptr, &waiting);
        if (n < 0 && errno != EINTR) {
            err = errno;
        } else if (n > 0) {
            uint64_t value = 0;
            if (read(done, &value, sizeof value) != ssize_t(sizeof value))
                err = errno;
            else
                err = int(value - 1);
            break;
        }
    }
    if (done >= 0)
        close(done);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return err;
}

// Says who holds the lock, then waits for it; 0, EINTR after Ctrl-C, or
// flock's errno.
int wait_for_holder(int fd, const std::string &folder)
{
    // Caught before the line shows: a Ctrl-C from then on ends the wait.
    interrupt_catcher catcher;
    say("velkhost: waiting for " + holder_name(fd) + ", which is using the preferences folder " + folder);
    return wait_for_lock(fd);
}

// Takes the lock on the open file: at once when it is free, else after the
// holder (wait) or not at all. Every outcome but held has had its line.
lock_outcome lock_file(int fd, const std::string &folder, bool wait)
{
    int err = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    if (err == EWOULDBLOCK && !wait) {
        say("velkhost: the preferences folder " + folder + " is in use by " + holder_name(fd) +
            "; not waiting (--no-wait)");
        return lock_outcome::in_use;
    }
    if (err == EWOULDBLOCK) {
        err = wait_for_holder(fd, folder);
        if (err == EINTR) {
            say("\nvelkhost: quitting");
            return lock_outcome::interrupted;
        }
    }
    if (err != 0) {
        say_unusable(folder, std::string("cannot lock ") + kLockFileName, err);
        return lock_outcome::unusable;
    }
    return lock_outcome::held;
}

}  // namespace

host_lock::~host_lock()
{
    if (fd_ >= 0)
        close(fd_);
}

lock_outcome host_lock::take(const std::string &folder, bool wait)
{
    if (fd_ >= 0)
        return lock_outcome::held;
    int fd = open_lock_file(folder);
    if (fd < 0)
        return lock_outcome::unusable;
    lock_outcome outcome = lock_file(fd, folder, wait);
    if (outcome != lock_outcome::held) {
        close(fd);
        return outcome;
    }
    write_own_pid(fd);
    fd_ = fd;
    return lock_outcome::held;
}

}  // namespace velkhost
