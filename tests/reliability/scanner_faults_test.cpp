// Scanner programs that fail: one that crashes at once every time, one that
// ignores SIGTERM and hangs, and the host quitting in the middle of a scan.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "reliab.h"

namespace reliab {
namespace {

using Strings = std::vector<std::string>;

class ReliabScannerFaults : public ModuleTest {
protected:
    int heard(const std::string &status)
    {
        Strings all = statuses();
        return int(std::count(all.begin(), all.end(), status));
    }
    // The scanner was collected by the supervisor: no zombie, no process.
    static bool collected(pid_t pid)
    {
        int st = 0;
        return waitpid(pid, &st, WNOHANG) < 0 && errno == ECHILD && !process_exists(pid);
    }
};

void *new_vstscan()
{
    return object_new_imp(gensym("box"), gensym("vstscan"), nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr);
}

// Each launch connects, says one thing and dies: the pipe's connections, the
// held status and the child processes all churn once per relaunch. Each
// launch says it saved a plug-in, so the supervisor goes on relaunching it.
TEST_F(ReliabScannerFaults, CrashingScannerIsRelaunchedWithFlatResourcesAndCancelEndsIt)
{
    set_script("connect\nsend {\"status\":\"scanning\",\"format\":\"VST\",\"current\":\"X\","
               "\"progress\":0.$N,\"saved\":1}\ncrash\n");
    void *patch = new_vstscan();
    ASSERT_NE(patch, nullptr);
    request(2);

    ASSERT_TRUE(pump_until([&] { return heard("startup") >= 20; }));
    int fds_early = open_fd_count();
    size_t heap_early = live_heap_bytes();
    ASSERT_TRUE(pump_until([&] { return heard("startup") >= 200; }));
    int fds_late = open_fd_count();
    size_t heap_late = live_heap_bytes();

    size_t at_cancel = statuses().size();
    ASSERT_EQ(object_sendmessage(patch, gensym("cancel"), 0, nullptr), 0);
    ASSERT_TRUE(wait_complete());
    host_run_queued();

    // One connection may be open at the moment of either count.
    EXPECT_LE(fds_late, fds_early + 1) << "descriptors grow with relaunches";
    // Over 180 relaunches this catches a leak of some 90 bytes each, while
    // leaving room for what one step holds for a moment.
    EXPECT_LT(heap_late, heap_early + 16 * 1024) << "heap grows with relaunches";

    Strings all = statuses();
    EXPECT_EQ(heard("crashed"), heard("startup") - (all.back() == "shutdown" ? 1 : 0))
        << "every launch but the last is judged a crash";
    Strings after(all.begin() + long(at_cancel), all.end());
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(Strings(after.end() - 3, after.end()), (Strings{"killed", "finished", "shutdown"}));
    EXPECT_LE(std::count(after.begin(), after.end(), "startup"), 1)
        << "cancel was acted on at the next step, within two";
    EXPECT_EQ(completes(), 1);

    std::vector<pid_t> pids = scanner_pids();
    EXPECT_GE(pids.size(), 200u);
    for (pid_t pid : pids)
        EXPECT_TRUE(collected(pid)) << "scanner " << pid << " left behind";
    object_free(patch);
}

// The supervisor ends the scanner with SIGKILL, which it cannot ignore.
TEST_F(ReliabScannerFaults, HostQuittingEndsAScannerThatIgnoresSigterm)
{
    set_script("connect\nignore-term\nsend {\"status\":\"scanning\",\"current\":\"Slow\","
               "\"progress\":0.3}\nhang\n");
    request(2);
    ASSERT_TRUE(pump_until([&] { return heard("scanning") >= 1; }));
    pid_t scanner = scanner_pids().at(0);
    kill(scanner, SIGTERM);
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(process_exists(scanner)) << "the fixture should ignore SIGTERM";

    host_run_quittasks();
    ASSERT_TRUE(wait_complete());
    EXPECT_EQ(statuses().back(), "shutdown");
    EXPECT_TRUE(collected(scanner));
    EXPECT_EQ(g_namedpipe.load(), nullptr);
}

// A prompt still shown when the scan has ended is answered later: the answer
// finds no pipe and no scan, and nothing breaks.
TEST_F(ReliabScannerFaults, HostQuittingWhileThePromptIsShown)
{
    struct Prompts {
        std::atomic<int> shown{0};
    } prompts;
    host_dialogs provider{};
    provider.show_prompt = [](void *ctx, void *, const char *, const char *, const char *,
                              const char *) { static_cast<Prompts *>(ctx)->shown++; };
    provider.ctx = &prompts;
    host_set_dialogs(&provider);

    set_script("connect\nignore-term\nsend {\"status\":\"timeout\",\"format\":\"VST\","
               "\"current\":\"Slow\",\"progress\":0.3}\nhang\n");
    request(2);
    ASSERT_TRUE(pump_until([&] { return heard("timeout") >= 1; }));
    object *owner = host_application();
    vstscan_timeout_modal(owner, gensym("Slow"));
    ASSERT_TRUE(pump_until([&] { return prompts.shown.load() == 1; }));
    ASSERT_EQ(host_dialog_isshown(owner), 1);
    pid_t scanner = scanner_pids().at(0);

    host_run_quittasks();
    ASSERT_TRUE(wait_complete());
    EXPECT_TRUE(collected(scanner));

    host_dialog_answer(owner, 1);
    host_run_queued();
    EXPECT_EQ(g_timeoutmodal.load(), 0);
    EXPECT_EQ(g_namedpipe.load(), nullptr);
    EXPECT_EQ(g_infullscan.load(), 0);
    EXPECT_EQ(scanner_pids().size(), 1u) << "the late answer must not relaunch anything";
    host_set_dialogs(nullptr);
}

struct QueuedWork {
    const char *name;
    long mode;
    Strings records;   // VSTs after the queued work has run
};

void PrintTo(const QueuedWork &c, std::ostream *os)
{
    *os << c.name;
}

class ReliabQueuedWork : public ReliabScannerFaults, public ::testing::WithParamInterface<QueuedWork> {};

// The scan has ended and queued its follow-up when the host quits; the host
// still runs what is queued, and the records come out whole and right.
TEST_P(ReliabQueuedWork, HostQuittingWhileTheFollowUpIsQueued)
{
    const QueuedWork &c = GetParam();
    testsupport::write_file(folders.prefs / "VST_Scanned_64.xml",
                            "<?xml version=\"1.0\"?>\n<KNOWNPLUGINS>\n"
                            "  <PLUGIN name=\"Foo\" format=\"VST\" category=\"Effect\" "
                            "manufacturer=\"Acme\" file=\"/plugins/Foo.vst\" uid=\"1a\"/>\n"
                            "</KNOWNPLUGINS>\n");
    testsupport::make_dirs(folders.local_root / "Library/Audio/Plug-Ins/VST/Local.vst");
    testsupport::write_file(folders.prefs / "VSTs/Stale.vstinfo",
                            "{\"plug_name\":\"Stale\",\"manu_name\":\"\",\"juce_id\":\"/gone\"}\n");
    ASSERT_EQ(vesper(), 0);   // the host's start-up, done before the scan
    set_script("connect\nexit 0\n");
    request(c.mode);

    // Wait for the end without running the main thread's queue.
    auto deadline = Clock::now() + kWait;
    while ((completes() == 0 || g_infullscan) && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(completes(), 1);
    host_run_quittasks();
    EXPECT_EQ(g_quit.load(), 1);
    host_run_queued();

    EXPECT_EQ(testsupport::list_dir(folders.prefs / "VSTs"), c.records);
    for (const std::string &name : c.records)
        EXPECT_TRUE(read_record(folders.prefs / "VSTs" / name)) << name << " is not whole";
}

INSTANTIATE_TEST_SUITE_P(
    Reliab, ReliabQueuedWork,
    ::testing::Values(QueuedWork{"import", 2, {"Foo.vstinfo"}},
                      QueuedWork{"startup_after_reset", 3, {"Foo.vstinfo", "Local.vstinfo"}}),
    [](const auto &info) { return std::string(info.param.name); });

// velkhost with a scanner that ignores SIGTERM and hangs: Ctrl-C cancels, a
// second Ctrl-C quits, and neither leaves a process behind. Without a pipe
// the cancel cannot reach the scan, so only the quit can end it.
struct Interrupt {
    const char *name;
    bool with_pipe;
    int interrupts;
    int exit_code;
};

void PrintTo(const Interrupt &c, std::ostream *os)
{
    *os << c.name;
}

class ReliabVelkhostInterrupt : public ::testing::TestWithParam<Interrupt> {};

TEST_P(ReliabVelkhostInterrupt, HangingScannerIsEndedAndNothingIsLeftBehind)
{
    const Interrupt &c = GetParam();
    become_subreaper();
    testsupport::TempDir tmp;
    testsupport::use_host_folders(tmp.path());
    fs::path script = tmp / "script";
    testsupport::write_file(script, "connect\nignore-term\nsend {\"status\":\"scanning\","
                                    "\"current\":\"Slow\",\"progress\":0.3}\nhang\n");
    std::vector<std::string> env = {"VELK_APP=" RELIAB_APP, "RELIAB_SCANNER_SCRIPT=" + script.string()};
    if (!c.with_pipe) {
        for (const std::string &e : testsupport::without_pipe_env(tmp.path()))
            env.push_back(e);
    }
    Child host(testsupport::velkhost_command({"--yes", "scan", "full"}), env);
    ASSERT_TRUE(host.started());
    auto deadline = Clock::now() + kWait;
    while (read_pids(script.string() + ".pids").empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::vector<pid_t> pids = read_pids(script.string() + ".pids");
    ASSERT_EQ(pids.size(), 1u);
    if (c.with_pipe) {
        ASSERT_TRUE(host.wait_out([](const std::string &out) {
            return out.find("scanning") != std::string::npos;
        })) << host.err();
    }

    for (int i = 0; i < c.interrupts; ++i) {
        host.signal(SIGINT);
        // Each Ctrl-C is taken on its own.
        auto said = Clock::now() + kWait;
        const char *answer = i > 0 ? "quitting" : c.with_pipe ? "cancelling" : "cannot be cancelled";
        while (host.err().find(answer) == std::string::npos && Clock::now() < said)
            std::this_thread::sleep_for(10ms);
    }
    std::optional<int> status = host.wait();
    ASSERT_TRUE(status) << "velkhost did not end";
    EXPECT_EQ(*status, c.exit_code) << host.err();
    EXPECT_FALSE(process_exists(pids[0])) << "the scanner outlived the host";
    EXPECT_EQ(collect_leftovers(), std::vector<pid_t>{}) << "orphans or zombies were left";
    EXPECT_EQ(read_pids(script.string() + ".pids").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Reliab, ReliabVelkhostInterrupt,
                         ::testing::Values(Interrupt{"cancel", true, 1, 8},
                                           Interrupt{"quit_without_pipe", false, 2, 130}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliab
