/*
 * Runs programs for fault tests, measures what they leave behind and drives the scan module
 * in-process. One thread per pipe drains a spawned program's output into strings guarded by a
 * mutex, and waiters sleep on a condition variable until text arrives or both pipes end. Process
 * and resource helpers take direct readings, while mounts go on a list that is unwound on
 * destruction. The module fixture prepares environment and host before registering its callbacks;
 * a request records a baseline count, and waiting pumps queued work until that count rises and the
 * scan flag clears.
 */
#include "reliab.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Under a sanitizer the heap is the sanitizer's; its runtime says what is in
// use (the header that declares this is not always installed).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#define RELIAB_SANITIZER_HEAP 1
#endif

namespace reliab {

// --- Child -----------------------------------------------------------------

Child::Child(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both pipes are close-on-exec, but the copies dup2 makes are not, so the program keeps just
    // descriptors 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    pid_t pid = 0;
    int rc = testsupport::spawn(argv, env, &actions, &pid);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the readers would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return;
    }
    pid_ = pid;
    // Set before the threads start, because each one decrements it when its pipe ends.
    open_readers_ = 2;
    out_reader_ = std::thread(&Child::read_into, this, out_pipe[0], &out_);
    err_reader_ = std::thread(&Child::read_into, this, err_pipe[0], &err_);
}

Child::~Child()
{
    // An unset status means the process has not been reaped here, so its number still belongs to
    // it and can be signalled.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        wait();
    }
    // Not joinable when the constructor returned early; a started thread must be joined before its
    // std::thread is destroyed.
    if (out_reader_.joinable())
        out_reader_.join();
    if (err_reader_.joinable())
        err_reader_.join();
}

void Child::read_into(int fd, std::string *into)
{
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Locked for the append but not for the blocking read, so out() and err() work while the
        // program is silent.
        std::lock_guard<std::mutex> lock(mu_);
        into->append(buf, size_t(n));
        cv_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    open_readers_--;
    cv_.notify_all();
}

void Child::signal(int sig)
{
    if (pid_ > 0 && !status_)
        kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout)
{
    // A reaped child cannot be waited for twice, so the stored status answers later calls; a child
    // that never started gives nullopt.
    if (pid_ <= 0 || status_)
        return status_;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t got = waitpid(pid_, &st, WNOHANG);
        if (got == pid_) {
            // An exit with code 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (got < 0 && errno != EINTR)
            break;
        // Tested after waitpid, so even a zero timeout polls once.
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    // The output is complete once both pipes are closed (a grandchild that
    // kept them open is itself a fault the caller looks for).
    std::unique_lock<std::mutex> lock(mu_);
    // Readers get up to 5s past the deadline to drain the pipes; the exit status is returned even
    // if they do not finish.
    cv_.wait_until(lock, deadline + 5s, [this] { return open_readers_ == 0; });
    return status_;
}

std::string Child::out()
{
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
}

std::string Child::err()
{
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
}

bool Child::wait_out(const std::function<bool(const std::string &)> &pred,
                     std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mu_);
    // pred runs with mu_ held, so it must not call out() or err(). The wait also ends when both
    // pipes close, hence the second call to tell a match from the end of output.
    return cv_.wait_for(lock, timeout, [&] { return pred(out_) || open_readers_ == 0; }) &&
           pred(out_);
}

// --- Processes and resources -------------------------------------------------

void become_subreaper()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::vector<pid_t> collect_leftovers()
{
    std::vector<pid_t> left;
    for (;;) {
        int st = 0;
        // Takes any child, including one a Child object still owns, whose own wait() would then
        // find no status. Zero means children exist but none has ended yet.
        pid_t got = waitpid(-1, &st, WNOHANG);
        if (got > 0) {
            left.push_back(got);
            continue;
        }
        if (got < 0)
            break;   // no child at all
        // A child still runs: note it, end it, collect it.
        std::vector<pid_t> running = testsupport::children(getpid());
        for (pid_t pid : running)
            kill(pid, SIGKILL);
        bool killed = !running.empty();
        if (!killed)
            break;
        // Killed processes are reaped, and so recorded, on a later pass. Under become_subreaper()
        // their orphans move here and are found then too.
        std::this_thread::sleep_for(10ms);
    }
    return left;
}

bool process_exists(pid_t pid)
{
    // Signal 0 only probes. The check on pid matters because zero and negative values address
    // process groups.
    return pid > 0 && kill(pid, 0) == 0;
}

std::vector<pid_t> read_pids(const fs::path &file)
{
    std::vector<pid_t> pids;
    std::ifstream in(file);
    long pid = 0;
    while (in >> pid)
        pids.push_back(pid_t(pid));
    return pids;
}

int open_fd_count()
{
    int count = 0;
    std::error_code ec;
    // The count includes the descriptor the iterator itself holds, which cancels out when two
    // counts are compared.
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        count++;
    return count;
}

size_t live_heap_bytes()
{
#ifdef RELIAB_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    // Adds blocks mapped directly with mmap, which uordblks leaves out.
    return info.uordblks + info.hblkhd;
#endif
}

long rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            in >> kib;
            return kib;
        }
        // Skips the rest of the line, so the next word read is again a key.
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

// --- Mounts -------------------------------------------------------------------

// Entered once per process: every test case runs in a process of its own.
static std::string enter_mount_namespace()
{
    static std::string why = [] {
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("no mount namespace: ") + strerror(errno);
        // A new namespace can still share mount events with its parent; making the whole tree
        // private stops them from spreading.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mounts not private: ") + strerror(errno);
        return std::string();
    }();
    return why;
}

PrivateMounts::PrivateMounts() : why_(enter_mount_namespace()) {}

PrivateMounts::~PrivateMounts()
{
    // Newest first, so a mount made inside another goes before it; MNT_DETACH works even while
    // files there are open.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
        umount2(it->c_str(), MNT_DETACH);
}

bool PrivateMounts::tmpfs(const fs::path &at, size_t bytes)
{
    if (!why_.empty())
        return false;
    fs::create_directories(at);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return false;
    mounted_.push_back(at);
    return true;
}

// Without mounts, a user other than root is kept out by the mode alone.
bool PrivateMounts::read_only(const fs::path &folder)
{
    if (!why_.empty()) {
        // Root bypasses permission bits, so the mode alone would not keep it out.
        if (geteuid() == 0)
            return false;
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        return true;
    }
    // Binding the folder onto itself makes it a mount point. Read-only takes a second call, as a
    // plain bind ignores that flag.
    if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return false;
    // Recorded before the remount, so the bind is undone even if that step fails.
    mounted_.push_back(folder);
    return mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

void fill_file_system(const fs::path &folder)
{
    int fd = open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::vector<char> block(4096, 'x');
    // A short write counts as progress. The file stays in place afterwards, which keeps the file
    // system full.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    // The last partial page, byte by byte.
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
}

// --- Files --------------------------------------------------------------------

std::map<std::string, std::string> snapshot(const fs::path &root)
{
    // Keys are relative and sorted, so snapshots of different roots can be compared directly.
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec))
            files[fs::relative(it->path(), root).string()] = testsupport::read_file(it->path());
    }
    return files;
}

std::optional<std::string> read_record(const fs::path &file)
{
    path_id folder = 0;
    char name[512] = "";
    if (path_frompathname(file.c_str(), &folder, name) != 0 || !name[0])
        return std::nullopt;
    dictionary *d = nullptr;
    if (dictionary_read(name, folder, &d) != 0 || !d)
        return std::nullopt;
    char *json = dictionary_tojson(d);
    object_free(d);
    if (!json)
        return std::nullopt;
    std::string text = json;
    sysmem_freeptr(json);
    return text;
}

// --- ModuleTest -----------------------------------------------------------------

void ModuleTest::SetUp()
{
    // Up to 8192 statuses fit without the vector growing, which would otherwise show in
    // live_heap_bytes().
    statuses_.reserve(8192);
    folders = testsupport::use_host_folders(tmp.path());
    setenv("VELK_APP", RELIAB_APP, 1);
    script = tmp / "script";
    setenv("RELIAB_SCANNER_SCRIPT", script.c_str(), 1);
    set_script("exit 0\n");
    host_init();
    ext_main(nullptr);
    host_application_set_listener(on_notify, this);
    host_set_console(on_console, this);
    object_attr_setlong(host_application(), gensym("islib"), 0);
    object_attr_setlong(host_application(), gensym("vstscanmode"), 0);
}

void ModuleTest::TearDown()
{
    // A supervisor still running would outlive the temporary folder.
    if (g_infullscan) {
        g_kill = 1;
        wait_complete();
    }
}

void ModuleTest::set_script(const std::string &text)
{
    testsupport::write_file(script, text);
}

void ModuleTest::request(long mode)
{
    // Taken before the scan is asked for: with 2 completions so far, wait_complete() waits for a
    // third, even if it arrives while the queue runs below.
    completes_before_ = completes();
    atom a;
    atom_setlong(&a, mode);
    fullscan(&a);
    host_run_queued();
}

bool ModuleTest::pump_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    // pred is tested before the clock, so a condition that already holds succeeds with any
    // timeout.
    while (!pred()) {
        if (Clock::now() >= deadline)
            return false;
        host_wait_and_run(20);
    }
    return true;
}

bool ModuleTest::wait_complete()
{
    // Both conditions are needed, so that the scan flag is clear before a next request. Each has
    // its own kWait, 120s at worst.
    return pump_until([&] { return completes() > completes_before_; }) &&
           pump_until([] { return !g_infullscan; });
}

std::vector<std::string> ModuleTest::statuses()
{
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
}

int ModuleTest::completes()
{
    std::lock_guard<std::mutex> lock(mu_);
    return completes_;
}

std::vector<std::string> ModuleTest::console()
{
    std::lock_guard<std::mutex> lock(mu_);
    return console_;
}

void ModuleTest::on_notify(void *ctx, symbol *message, void *, void *data)
{
    auto *self = static_cast<ModuleTest *>(ctx);
    std::lock_guard<std::mutex> lock(self->mu_);
    // Symbols are interned, so comparing pointers compares names. A status message without data is
    // ignored.
    if (message == ps_scanstatus && data) {
        symbol *status = dictionary_getdefsym(static_cast<dictionary *>(data), ps_status, gensym(""));
        self->statuses_.push_back(status->name);
    } else if (message == ps_scanstatus_complete) {
        self->completes_++;
    }
}

void ModuleTest::on_console(void *ctx, const char *line)
{
    auto *self = static_cast<ModuleTest *>(ctx);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->console_.push_back(line);
}

}  // namespace reliab
