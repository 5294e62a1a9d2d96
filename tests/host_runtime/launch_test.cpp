// Threads, time and child processes, against real threads and real children.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/embed.h"
#include "host/host.h"
#include "support/testsupport.h"

using testsupport::TempDir;

namespace {

// What the probe program reported about its start.
struct probe_report {
    std::vector<std::string> argv;
    std::vector<int> fds;
    // These start false so that a report that lacks a line fails the check for it instead of
    // passing unnoticed.
    bool stdin_null = false, sigint_default = false, sigpipe_default = false, mask_empty = false;
};

// Reads the report as a run of words, each naming the value that follows it. An argument is
// written with its length first, so blanks inside it and empty arguments survive: "arg 3 a b"
// gives len 3, the single blank is skipped, and the next three bytes "a b" are taken as they are.
// An empty report leaves argv empty, which callers must check before they use argv[0].
probe_report read_report(const std::string &path)
{
    probe_report r;
    std::istringstream in(testsupport::read_file(path));
    std::string word;
    while (in >> word) {
        if (word == "arg") {
            size_t len = 0;
            in >> len;
            in.get();   // the blank after the length
            std::string value(len, '\0');
            in.read(value.data(), std::streamsize(len));
            r.argv.push_back(value);
        } else if (word == "fd") {
            int fd = -1;
            in >> fd;
            r.fds.push_back(fd);
        } else {
            int v = 0;
            in >> v;
            if (word == "stdin_null") r.stdin_null = v;
            if (word == "sigint_default") r.sigint_default = v;
            if (word == "sigpipe_default") r.sigpipe_default = v;
            if (word == "mask_empty") r.mask_empty = v;
        }
    }
    return r;
}

// Polls for existence only; the file may still be partly written when this returns true.
bool wait_for_file(const std::string &path)
{
    for (int i = 0; i < 3000; ++i) {   // up to about 30 s
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Launches the probe with the argument text and collects it with our own waitpid.
probe_report launch_and_collect(const TempDir &dir, const std::string &args, long flags)
{
    std::string out = (dir / "report").string();
    // The split test calls this repeatedly with one folder, so a report left by the previous case
    // must not pass for this one.
    unlink(out.c_str());
    // The path travels in the environment because the argument text is itself under test. It has
    // to be set before the launch for the child to inherit it.
    setenv("LAUNCH_PROBE_OUT", out.c_str(), 1);
    long pid = sysprocess_launch_withflags(LAUNCH_PROBE, args.c_str(), flags);
    EXPECT_GT(pid, 0);
    // EXPECT does not end the function, and waitpid with 0 or -1 would collect some other child of
    // the test.
    if (pid <= 0)
        return {};
    int status = 0;
    // The report is read only after the probe has ended, so it is complete by then.
    EXPECT_EQ(waitpid(pid_t(pid), &status, 0), pid_t(pid));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;
    return read_report(out);
}

}  // namespace

TEST(Launch, SplitsArgumentsAtBlanksAndKeepsQuotedRunsWhole)
{
    TempDir dir;
    std::string marker = (dir / "pwned").string();
    // The expected list leaves out argv[0], the program itself. Quotes group but do not separate:
    // pre"fix mid"post is one argument, "prefix midpost". A backslash is an ordinary character, so
    // in \"x it is kept while the quote after it opens a run that lasts to the end, giving "\x".
    struct split_case {
        std::string text;
        long flags;
        std::vector<std::string> expected;
    } cases[] = {
        {"a b\tc", 2, {"a", "b", "c"}},
        {"  lead \t trail  ", 1, {"lead", "trail"}},
        {"", 2, {}},
        {"\"/prefs with blanks/Velk\" --full", 2, {"/prefs with blanks/Velk", "--full"}},
        {"pre\"fix mid\"post next", 1, {"prefix midpost", "next"}},
        {"\"\"", 2, {""}},
        {"a \"\" b", 2, {"a", "", "b"}},
        {"\"unterminated run", 2, {"unterminated run"}},
        {"it's back\\slash \\\"x", 2, {"it's", "back\\slash", "\\x"}},
        {"$(touch " + marker + ") ; touch " + marker + " `touch " + marker + "` | &&", 2,
         {"$(touch", marker + ")", ";", "touch", marker, "`touch", marker + "`", "|", "&&"}},
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE("args: [" + c.text + "]");
        probe_report r = launch_and_collect(dir, c.text, c.flags);
        ASSERT_FALSE(r.argv.empty());
        EXPECT_EQ(r.argv[0], LAUNCH_PROBE);
        EXPECT_EQ(std::vector<std::string>(r.argv.begin() + 1, r.argv.end()), c.expected);
    }
    // The last case tries a command substitution, a semicolon and backticks, and each of them
    // would create this file if a shell saw the text.
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a shell ran the argument text";
}

TEST(Launch, ChildGetsNullInputNoStrayDescriptorsAndDefaultSignals)
{
    TempDir dir;
    // What a host may have set up: ignored SIGPIPE, a SIGINT handler, a blocked
    // signal and descriptors opened without close-on-exec.
    struct sigaction ignore{}, handler{}, old_pipe{}, old_int{};
    // An ignored signal stays ignored across exec and a blocked mask is inherited, while a caught
    // signal goes back to its default by itself. The launch therefore has to reset the first two
    // for the child.
    ignore.sa_handler = SIG_IGN;
    handler.sa_handler = [](int) {};
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigaction(SIGINT, &handler, &old_int);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    int leaked[2];
    ASSERT_EQ(pipe(leaked), 0);

    probe_report r = launch_and_collect(dir, "x", 2);

    // Handlers and mask belong to the test process and would carry over into later tests, so they
    // are put back here.
    close(leaked[0]);
    close(leaked[1]);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);

    // An empty report would pass this check too, but then the four flags below would still be
    // false and fail.
    EXPECT_TRUE(r.fds.empty()) << "first stray descriptor " << (r.fds.empty() ? -1 : r.fds[0]);
    EXPECT_TRUE(r.stdin_null);
    EXPECT_TRUE(r.sigpipe_default);
    EXPECT_TRUE(r.sigint_default);
    EXPECT_TRUE(r.mask_empty);
}

// Nothing started gives 0, and a program that is there but cannot be run
// says why on the console.
TEST(Launch, NothingStartedGivesZero)
{
    TempDir dir;
    testsupport::write_file(dir / "not-executable", "#!/bin/sh\n");
    testsupport::write_file(dir / "not-a-program", "garbage");
    // With the execute bits set, the start gets past the permission check and fails on the
    // contents instead.
    std::filesystem::permissions(dir / "not-a-program", std::filesystem::perms::owner_all);
    std::vector<std::string> lines;
    host_set_console([](void *ctx, const char *line) { static_cast<std::vector<std::string> *>(ctx)->push_back(line); },
                     &lines);
    EXPECT_EQ(sysprocess_launch_withflags((dir / "missing").c_str(), "", 2), 0);
    EXPECT_EQ(sysprocess_launch_withflags((dir / "not-executable").c_str(), "", 2), 0);
    EXPECT_EQ(sysprocess_launch_withflags((dir / "not-a-program").c_str(), "", 2), 0);
    EXPECT_EQ(sysprocess_launch_withflags(dir.path().c_str(), "", 1), 0);
    // A null or empty program name gives 0 without a console line: six calls are made, but only
    // four lines are expected below.
    EXPECT_EQ(sysprocess_launch_withflags(nullptr, "", 1), 0);
    EXPECT_EQ(sysprocess_launch_withflags("", "", 1), 0);
    host_set_console(nullptr, nullptr);
    const std::string prefix = "test_host_runtime: could not start " + dir.path().string();
    EXPECT_EQ(lines, (std::vector<std::string>{prefix + "/missing: No such file or directory\n",
                                               prefix + "/not-executable: Permission denied\n",
                                               prefix + "/not-a-program: Exec format error\n",
                                               prefix + ": Permission denied\n"}));
}

// While the console has an owner, what a launched program writes to its
// standard error reaches the owner a whole line at a time, the last
// unterminated piece too, and nothing of it reaches the host's own.
TEST(Launch, ChildErrorsGoToTheConsoleOwnerLineByLine)
{
    struct Owner {
        std::mutex mutex;
        std::vector<std::string> lines;
    } owner;
    host_set_console_owner(
        [](void *ctx, const char *line) {
            auto *o = static_cast<Owner *>(ctx);
            std::lock_guard<std::mutex> lock(o->mutex);
            o->lines.push_back(line);
        },
        &owner);
    // The pause splits "two" over two writes, so "tw" must be held until "o\n" completes it. The
    // final "three" has no newline of its own and is expected with one added.
    long pid = sysprocess_launch_withflags("/bin/sh", "-c \"echo one >&2; printf 'tw' >&2; sleep 0.1; printf 'o\\nthree' >&2\"", 2);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid_t(pid), &status, 0), pid_t(pid));
    // The child's end does not mean its last line has been delivered yet, so the lines are polled
    // for, with the lock released during each sleep.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(owner.mutex);
            if (owner.lines.size() >= 3 || std::chrono::steady_clock::now() > deadline)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    host_set_console_owner(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(owner.mutex);
    EXPECT_EQ(owner.lines, (std::vector<std::string>{"one\n", "two\n", "three\n"}));
}

TEST(Kill, EndsTheChildWhichStaysCollectableByTheCaller)
{
    TempDir dir;
    std::string out = (dir / "report").string();
    setenv("LAUNCH_PROBE_OUT", out.c_str(), 1);
    setenv("LAUNCH_PROBE_WAIT", "1", 1);
    long pid = sysprocess_launch_withflags(LAUNCH_PROBE, "", 2);
    // Taken back at once, so that probes launched by later tests do not inherit it.
    unsetenv("LAUNCH_PROBE_WAIT");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for_file(out));

    int status = 0;
    // With WNOHANG, 0 means that the child exists and has not ended, so the SIGKILL found below
    // must come from sysprocess_kill.
    EXPECT_EQ(waitpid(pid_t(pid), &status, WNOHANG), 0) << "the child ended on its own";
    EXPECT_EQ(sysprocess_kill(pid), 0);
    // This succeeds only if sysprocess_kill left the child uncollected; otherwise waitpid would
    // give -1.
    ASSERT_EQ(waitpid(pid_t(pid), &status, 0), pid_t(pid));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_NE(sysprocess_kill(pid), 0) << "the collected child is gone";
}

TEST(Kill, RefusesGroupAddresses)
{
    // Run in a child that leads its own process group: a wrong answer kills
    // that group only, never the test runner.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setpgid(0, 0);
        // To kill(), 0 means the caller's own group and a negative number means the group of that
        // id. Since setpgid made this child a leader, -getpid() names a group that really exists.
        bool refused = sysprocess_kill(0) != 0 && sysprocess_kill(-long(getpid())) != 0;
        // _exit keeps the forked copy from running the test runner's exit handlers.
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "a group was signalled";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Threads, OnlyTheLoadingThreadIsMain)
{
    EXPECT_EQ(systhread_ismainthread(), 1);
    // -1 stands for "not reported yet", as both 0 and 1 are answers. It is static because the
    // detached thread may still write to it after a timeout has ended the test.
    static std::atomic<long> seen_main{-1};
    systhread t = nullptr;
    ASSERT_EQ(systhread_create(
                  [](void *) -> void * {
                      seen_main = systhread_ismainthread();
                      systhread_exit(0);
                  },
                  nullptr, 0, 0, 0, &t),
              0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(systhread_detach(t), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen_main.load() == -1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(seen_main.load(), 0);
}

TEST(Threads, DetachedThreadRunsAndAFailedStartLeavesNoHandle)
{
    static std::atomic<int> ran{0};
    systhread t = nullptr;
    ASSERT_EQ(systhread_create([](void *) -> void * { ran = 1; return nullptr; }, nullptr, 0, 0, 0, &t), 0);
    ASSERT_EQ(systhread_detach(t), 0);
    for (int i = 0; i < 3000 && !ran; ++i)
        systhread_sleep(10);
    EXPECT_EQ(ran.load(), 1);

    // A stack larger than any address space cannot be had.
    systhread failed = reinterpret_cast<systhread>(&ran);
    // The handle starts as a non-null value, so the check below proves that the failed call
    // cleared it.
    EXPECT_NE(systhread_create([](void *) -> void * { return nullptr; }, nullptr, LONG_MAX, 0, 0, &failed), 0);
    EXPECT_EQ(failed, nullptr);
}

TEST(Threads, SleepWaitsAtLeastItsMillisecondsOnTheMonotonicClock)
{
    uint32_t before = uint32_t(systime_ms());
    systhread_sleep(30);
    uint32_t after = uint32_t(systime_ms());
    // Unsigned 32-bit subtraction stays right when the counter wraps: from 4294967290 to 30 gives
    // 36.
    EXPECT_GE(uint32_t(after - before), 30u);
    // Also catches a clock that steps back: one millisecond backwards gives 4294967295, which
    // would pass the lower bound.
    EXPECT_LT(uint32_t(after - before), 60000u);
}
