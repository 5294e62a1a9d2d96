// Child processes: started directly with posix_spawn, never through a shell,
// and never reaped here (the caller collects its children with waitpid).
#include "host/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/dialogs.h"
#include "host/embed.h"
#include "host/settings.h"
#include "host/system.h"
#include "internal.h"

extern char **environ;

namespace {

// What the host launched: the pipe hears only the newest process it launched
// and has not killed (besides the host itself), and passes over late
// connections of earlier ones without a word.
struct launch_record {
    std::atomic<pid_t> speaker{0};
    std::mutex mutex;   // guards launched
    std::set<pid_t> launched;
};

launch_record &launches()
{
    static launch_record *record = new launch_record;   // outlives every thread, even at exit
    return *record;
}

void note_launch(pid_t pid)
{
    launch_record &r = launches();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.launched.insert(pid);
    }
    r.speaker = pid;
}

constexpr char kRuntimeVariable[] = HOST_RUNTIME_DIR_VARIABLE "=";

// The host's environment, with the pipe's folder as the host uses it: a
// child finds the pipe where the host made it, even in a folder of its own.
std::vector<std::string> child_environment()
{
    std::vector<std::string> env;
    std::string runtime = hostimpl::runtime_dir_override();
    for (char **e = environ; e && *e; ++e) {
        if (!runtime.empty() && std::strncmp(*e, kRuntimeVariable, sizeof kRuntimeVariable - 1) == 0)
            continue;
        env.emplace_back(*e);
    }
    if (!runtime.empty())
        env.push_back(kRuntimeVariable + runtime);
    return env;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Splits at blanks; a double-quoted run (which may begin inside a word) is
// part of one argument and loses its quotes; "" alone is an empty argument.
// There are no escapes: every other byte is taken as it is.
std::vector<std::string> split_arguments(const char *text)
{
    std::vector<std::string> args;
    if (!text)
        return args;
    std::string current;
    bool started = false;
    bool quoted = false;
    for (const char *p = text; *p; ++p) {
        if (*p == '"') {
            quoted = !quoted;
            started = true;
        } else if (!quoted && is_blank(*p)) {
            if (started)
                args.push_back(current);
            current.clear();
            started = false;
        } else {
            current.push_back(*p);
            started = true;
        }
    }
    if (started)
        args.push_back(current);
    return args;
}

// Standard input from /dev/null, standard output inherited, standard error
// inherited or, when error_fd is not -1, that descriptor; every other
// descriptor closed; an empty signal mask and the default action for the
// signals a host commonly ignores or catches.
host_spawn_plan launch_plan(int error_fd)
{
    static const int kDefaultSignals[] = {SIGPIPE, SIGINT, 0};
    host_spawn_plan plan{};
    plan.standard_fds[0] = HOST_SPAWN_DEVNULL;
    plan.standard_fds[1] = HOST_SPAWN_INHERIT;
    plan.standard_fds[2] = error_fd < 0 ? HOST_SPAWN_INHERIT : error_fd;
    plan.extra_fd = -1;
    plan.empty_signal_mask = 1;
    plan.default_signals = kDefaultSignals;
    return plan;
}

// The relays still reading a launched program's standard error: the host
// may end only moments after its scanner exits, and what the scanner said
// last must reach the console owner first (host_wait_child_output).
struct relay_count {
    std::mutex mutex;
    std::condition_variable ended;
    int active = 0;
};

relay_count &relays()
{
    static relay_count *count = new relay_count;   // outlives every thread, even at exit
    return *count;
}

void relay_started()
{
    std::lock_guard<std::mutex> lock(relays().mutex);
    ++relays().active;
}

void relay_ended()
{
    relay_count &r = relays();
    std::lock_guard<std::mutex> lock(r.mutex);
    --r.active;
    r.ended.notify_all();
}

// Hands what a launched program writes to its standard error to the console
// owner, a line at a time, until the program and everything that inherited
// the descriptor have closed it. A line longer than the buffer goes in parts.
void relay_child_output(int fd)
{
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buf, size_t(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            hostimpl::child_output_line(pending.substr(0, end + 1));
            pending.erase(0, end + 1);
        }
        if (pending.size() >= sizeof buf) {
            hostimpl::child_output_line(pending + "\n");
            pending.clear();
        }
    }
    if (!pending.empty())
        hostimpl::child_output_line(pending + "\n");
    close(fd);
    relay_ended();
}

// The two ends of the pipe a launched program's standard error goes into
// while the console has an owner; both -1 otherwise, or when none can be made
// (the program then writes to the host's standard error).
struct error_pipe {
    int read_end = -1, write_end = -1;
    error_pipe()
    {
        int fds[2];
        if (hostimpl::console_owned() && pipe2(fds, O_CLOEXEC) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~error_pipe()
    {
        if (read_end >= 0)
            close(read_end);
        if (write_end >= 0)
            close(write_end);
    }
    error_pipe(const error_pipe &) = delete;
    error_pipe &operator=(const error_pipe &) = delete;

    // After a launch: the child holds the write end; a thread of its own
    // reads until it is closed, and owns the read end from now on.
    void start_relay()
    {
        if (read_end < 0)
            return;
        close(write_end);
        write_end = -1;
        relay_started();
        try {
            std::thread(relay_child_output, read_end).detach();
            read_end = -1;
        } catch (const std::system_error &) {
            // No thread: the pipe closes, and the program's messages are lost.
            relay_ended();
        }
    }
};

}  // namespace

// Gives 0 when nothing was started.
long sysprocess_launch_withflags(const char *path, const char *args, long flags)
{
    (void)flags;   // 1 and 2 start the program the same way
    if (!path || !*path)
        return 0;

    std::vector<std::string> words = split_arguments(args);
    std::vector<char *> argv;
    argv.reserve(words.size() + 2);
    argv.push_back(const_cast<char *>(path));
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    std::vector<std::string> env = child_environment();
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    error_pipe errors;
    host_spawn_plan plan = launch_plan(errors.write_end);
    pid_t pid = 0;
    int failed_step = 0;
    if (int err = host_spawn(path, argv.data(), envp.data(), &plan, &pid, &failed_step); err != 0) {
        // The caller knows only that nothing started; the user needs to know
        // why (a program that is not executable, or not a program at all).
        if (failed_step == HOST_SPAWN_START_FAILED)
            cpost("%s: could not start %s: %s\n", hostimpl::program_name(), path, std::strerror(err));
        return 0;
    }
    errors.start_relay();
    note_launch(pid);
    return long(pid);
}

long host_wait_child_output(unsigned long ms)
{
    relay_count &r = relays();
    std::unique_lock<std::mutex> lock(r.mutex);
    return r.ended.wait_for(lock, std::chrono::milliseconds(ms), [&] { return r.active == 0; }) ? 1 : 0;
}

// Refuses pid <= 0: kill() would then signal a whole process group.
host_err sysprocess_kill(long pid)
{
    if (pid <= 0)
        return HOST_ERR_GENERIC;
    // What a killed process still has in the pipe is no longer heard.
    pid_t killed = pid_t(pid);
    launches().speaker.compare_exchange_strong(killed, 0);
    return kill(pid_t(pid), SIGKILL) == 0 ? HOST_ERR_NONE : HOST_ERR_GENERIC;
}

// Made by the system call itself: the C library's declaration of it is not
// fit for C++ here.
int host_process_handle(long pid)
{
    return int(syscall(SYS_pidfd_open, pid_t(pid), 0));
}

namespace hostimpl {

pid_t pipe_speaker()
{
    return launches().speaker;
}

bool launched_here(pid_t pid)
{
    launch_record &r = launches();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.launched.count(pid) != 0;
}

}  // namespace hostimpl
