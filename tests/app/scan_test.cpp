// velkhost scan as a user meets it: on a terminal (a real pseudo-terminal)
// and without one, against the scripted scanner.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "ptyrun.h"
#include "scripted_host.h"
#include "support/testsupport.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

const char *kScanning = R"({"status":"scanning","format":"VST","current":"Slow","progress":0.25})";
const char *kTimeout = R"({"status":"timeout","format":"VST","current":"Slow","progress":0.25})";
const char *kSkipped = R"({"status":"skipped","format":"VST","current":"Slow","progress":0.25})";
const char *kNext = R"({"status":"scanning","format":"VST","current":"Next","progress":0.75})";

struct VelkhostScan : ScriptedHost {
    fs::path bytes = tmp / "bytes.txt";

    // Launch 1 reports "Slow", runs before_timeout (script lines), reports
    // a timeout for it and then hangs, once it has had the skip byte
    // (recorded in bytes) saying "skipped", as the scanner does: the
    // supervisor kills it then, not after a grace that a loaded machine may
    // let pass before the byte is read. A relaunch reports the next plug-in
    // and ends cleanly.
    void timeout_script(const std::string &before_timeout = "1: sleep 300\n")
    {
        write_file(script, std::string("1: record-bytes ") + bytes.string() + "\n" +
                               "1: send " + kScanning + "\n" + before_timeout +
                               "1: send " + kTimeout + "\n1: wait-byte t\n1: send " + kSkipped + "\n1: hang\n" +
                               "2: send " + kNext + "\n2: sleep 300\n2: exit 0\n");
    }
    // The first scanner's pid once it has written it whole (0 if it never does):
    // "startup" may reach the terminal before the scanner has run a line.
    pid_t first_scanner_pid()
    {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        for (;;) {
            std::string text = read_file(tmp / "script.txt.pid.1");
            if (text.find('\n') != std::string::npos)
                return pid_t(std::stol(text));
            if (Clock::now() > deadline)
                return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::vector<std::string> velk(std::vector<std::string> args)
    {
        args.insert(args.begin(), velkhost_path().string());
        return args;
    }
};


TEST_F(VelkhostScan, OnATerminalShowsABarAsksAndSkipsOnYes)
{
    // The timeout comes once the bar has shown Slow, however long that takes.
    const fs::path drawn = tmp / "bar-drawn";
    timeout_script("1: wait-file " + drawn.string() + "\n");
    PtyRun run(velk({"--verbose", "scan"}));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for("Scanning Slow (VST). 25% complete.")) << run.output();
    write_file(drawn, "");
    ASSERT_TRUE(run.wait_for("[y: skip this plug-in, n: stop the whole scan]")) << run.output();
    EXPECT_NE(run.output().find("'Slow' is taking a long time to scan."), std::string::npos);
    run.type("y\n");
    EXPECT_EQ(run.finish(), 0) << run.output();

    const std::string &out = run.output();
    // The bar is redrawn in place and cleared before each line.
    EXPECT_NE(out.find("\r\033[K["), std::string::npos) << out;
    EXPECT_NE(out.find("Scanning Slow (VST). 25% complete."), std::string::npos) << out;
    size_t killed = position(out, "killed");
    size_t next = position(out, "scanning VST Next", killed);
    position(out, "status 1 finished", next);
    EXPECT_NE(read_file(bytes).find('t'), std::string::npos);
    EXPECT_EQ(launches(), 2);
}

// The question stays while the scanner reports other plug-ins, each line
// followed by the timeout again; the end of the plug-in it asks about
// withdraws it: the user is told, nothing is sent, and the scan ends by
// itself.
TEST_F(VelkhostScan, OnATerminalTheEndOfThePluginWithdrawsTheQuestion)
{
    const char *slow_ended = R"({"status":"blacklisted","format":"VST","current":"Slow","bundle":"Slow","progress":0.5})";
    // Each next line once the test has seen the question it follows.
    const fs::path asked_once = tmp / "asked-once", asked_again = tmp / "asked-again";
    write_file(script, std::string("record-bytes ") + bytes.string() + "\n" + "send " + kTimeout +
                           "\nwait-file " + asked_once.string() + "\nsend " + kNext + "\nsend " + kTimeout +
                           "\nwait-file " + asked_again.string() + "\nsend " + slow_ended + "\nsleep 300\nexit 0\n");
    const std::string question = "n: stop the whole scan]";
    PtyRun run(velk({"--verbose", "scan"}));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for(question)) << run.output();
    write_file(asked_once, "");
    ASSERT_TRUE(run.wait_for(question, 30, "scanning VST Next")) << run.output();
    write_file(asked_again, "");
    EXPECT_EQ(run.finish(), 0) << run.output();
    const std::string &out = run.output();
    size_t asked = position(out, question);
    size_t next = position(out, "scanning VST Next", asked);
    // Shown again below the line, and no more once withdrawn.
    size_t again = position(out, question, next);
    size_t withdrawn = position(out, "(the scan moved on; the Scan Timeout question is withdrawn)", again);
    position(out, "status 1 finished", withdrawn);
    EXPECT_EQ(out.find(question, withdrawn), std::string::npos) << "asked after the withdrawal:\n" << out;
    EXPECT_EQ(read_file(bytes).find('t'), std::string::npos);
    EXPECT_EQ(launches(), 1);
}

// The percentages of the bars drawn on the terminal, in order: the bar's
// filled cells and the percent at the end of its text.
struct DrawnBar {
    size_t filled;
    long long percent;
};
std::vector<DrawnBar> drawn_bars(const std::string &out)
{
    std::vector<DrawnBar> bars;
    const std::string start = "\r\033[K[", tail = "% complete.";
    for (size_t at = out.find(start); at != std::string::npos; at = out.find(start, at + 1)) {
        size_t cells = at + start.size(), close = out.find(']', cells), end = out.find(tail, cells);
        size_t next = out.find(start, cells);
        if (close == std::string::npos || end == std::string::npos || (next != std::string::npos && end > next))
            continue;
        size_t digits = end;
        while (digits > close && isdigit(static_cast<unsigned char>(out[digits - 1])))
            --digits;
        if (digits == end)
            continue;
        bars.push_back({size_t(std::count(out.begin() + long(cells), out.begin() + long(close), '#')),
                        std::stoll(out.substr(digits, end - digits))});
    }
    return bars;
}

// The module's progress falls to 0 when it relaunches a crashed scanner,
// which goes on from where the scan was: the bar and its percentage stay
// where they were until the relaunch reports more.
TEST_F(VelkhostScan, OnATerminalTheBarNeverGoesBackOverARelaunch)
{
    const char *far = R"({"status":"scanning","format":"VST","current":"Far","progress":0.7})";
    const char *further = R"({"status":"scanning","format":"VST","current":"Further","progress":0.8})";
    write_file(script, std::string("1: send ") + far + "\n1: sleep 700\n1: signal 11\n" +
                           "2: sleep 700\n2: send " + further + "\n2: sleep 700\n2: exit 0\n");
    PtyRun run(velk({"scan"}));
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.finish(), 0) << run.output();
    EXPECT_EQ(launches(), 2);
    const std::string &out = run.output();
    size_t relaunched = position(out, "scanner relaunched");
    std::vector<DrawnBar> bars = drawn_bars(out.substr(relaunched));
    ASSERT_FALSE(bars.empty()) << "no bar after the relaunch:\n" << out;
    // Between the relaunch and its first line the module says 0.
    EXPECT_GE(bars.front().percent, 70) << out;
    bars = drawn_bars(out);
    ASSERT_FALSE(bars.empty()) << out;
    for (size_t i = 1; i < bars.size(); ++i) {
        EXPECT_GE(bars[i].percent, bars[i - 1].percent) << i << "\n" << out;
        EXPECT_GE(bars[i].filled, bars[i - 1].filled) << i << "\n" << out;
    }
    EXPECT_GE(bars.back().percent, 80) << out;
    EXPECT_LE(bars.back().percent, 100) << out;
}

TEST_F(VelkhostScan, OnATerminalNoCancelsTheScan)
{
    timeout_script();
    PtyRun run(velk({"--verbose", "scan"}));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for("n: stop the whole scan]")) << run.output();
    run.type("n\n");
    EXPECT_EQ(run.finish(), 8) << run.output();
    size_t killed = position(run.output(), "killed");
    size_t finished = position(run.output(), "finished", killed);
    position(run.output(), "shutdown", finished);
    EXPECT_EQ(read_file(bytes).find('t'), std::string::npos);
    EXPECT_EQ(launches(), 1);
}

TEST_F(VelkhostScan, CtrlCCancelsTheScan)
{
    write_file(script, std::string("send ") + kScanning + "\nhang\n");
    PtyRun run(velk({"--verbose", "scan"}));
    ASSERT_TRUE(run.wait_for("scanning VST Slow")) << run.output();
    pid_t scanner = first_scanner_pid();
    ASSERT_GT(scanner, 0);
    kill(run.pid(), SIGINT);
    EXPECT_EQ(run.finish(), 8) << run.output();
    size_t cancel = position(run.output(), "cancelling the scan");
    position(run.output(), "finished", position(run.output(), "killed", cancel));
    EXPECT_FALSE(process_running(scanner)) << "the scanner outlived the scan";
}

// Without a pipe "cancel" can do nothing, and the first Ctrl-C says so; a
// second quits the host, whose quit task ends the scan with the scanner
// killed and collected.
TEST_F(VelkhostScan, SecondCtrlCQuits)
{
    for (const std::string &e : without_pipe_env(tmp.path()))
        setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
    write_file(script, "hang\n");
    PtyRun run(velk({"--verbose", "scan"}));
    ASSERT_TRUE(run.wait_for("startup")) << run.output();
    pid_t scanner = first_scanner_pid();
    ASSERT_GT(scanner, 0);
    kill(run.pid(), SIGINT);
    ASSERT_TRUE(run.wait_for("this scan cannot be cancelled")) << run.output();
    EXPECT_EQ(run.output().find("cancelling the scan"), std::string::npos) << run.output();
    kill(run.pid(), SIGINT);
    EXPECT_EQ(run.finish(), 130) << run.output();
    position(run.output(), "shutdown", position(run.output(), "quitting"));
    EXPECT_FALSE(process_running(scanner)) << "the scanner outlived the host";
}

// The confirmation of a full scan on a terminal: "y" starts the scan, Ctrl-C
// while it waits answers no at once and quits as Ctrl-C does elsewhere.
TEST_F(VelkhostScan, OnATerminalTheConfirmationTakesYesAndCtrlC)
{
    write_file(script, "exit 0\n");
    {
        PtyRun run(velk({"--verbose", "scan", "full"}));
        ASSERT_TRUE(run.wait_for("Proceed with scan? [y/N]")) << run.output();
        run.type("y\n");
        EXPECT_EQ(run.finish(), 0) << run.output();
        position(run.output(), "status 1 finished", position(run.output(), "startup"));
    }
    {
        PtyRun run(velk({"--verbose", "scan", "full"}));
        ASSERT_TRUE(run.wait_for("Proceed with scan? [y/N]")) << run.output();
        kill(run.pid(), SIGINT);
        EXPECT_EQ(run.finish(), 130) << run.output();
        position(run.output(), "the scan was not started");
        EXPECT_EQ(run.output().find("startup"), std::string::npos) << run.output();
    }
    EXPECT_EQ(launches(), 1);
}

// Without a terminal: plain lines, no bar, and --on-timeout answers.
TEST_F(VelkhostScan, WithoutATerminalFollowsOnTimeout)
{
    struct Case {
        const char *answer;
        int launches;
        bool skip_byte;
        const char *after_killed;
        int status;
    };
    const Case cases[] = {
        {"skip", 2, true, "scanning VST Next", 0},
        {"cancel", 1, false, "finished", 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        fs::remove(tmp / "script.txt.count");
        fs::remove(bytes);
        timeout_script();
        RunResult r = run(velk({"--on-timeout", c.answer, "scan"}));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out.find("\033["), std::string::npos);
        EXPECT_EQ(r.out.find("status 0 startup <none> <none>\nstatus 0.25 scanning VST Slow\n"), 0u) << r.out;
        position(r.out, c.after_killed, position(r.out, "status 0.25 killed <none> <none>\n"));
        EXPECT_NE(r.out.find("status 1 shutdown <none> <none>\n"), std::string::npos);
        EXPECT_EQ(launches(), c.launches);
        EXPECT_EQ(read_file(bytes).find('t') != std::string::npos, c.skip_byte);
    }
}

// Start-up under complete scanning starts a scan; every status of it is
// shown, from the first.
TEST_F(VelkhostScan, StartupWithCompleteScanningShowsTheWholeScan)
{
    write_file(script, std::string("send ") + kScanning + "\nsleep 1000\nexit 0\n");
    ASSERT_EQ(run(velk({"config", "vstscanmode", "1"})).status, 0);
    RunResult r = run(velk({"startup"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("status 0 startup <none> <none>\nstatus 0.25 scanning VST Slow\n"), 0u) << r.out;
    position(r.out, "status 1 shutdown <none> <none>\n", position(r.out, "status 1 finished"));
    EXPECT_EQ(launches(), 1);
}

// On a terminal plain repeats of a status are folded; JSON lines, read by a
// program, never are.
TEST_F(VelkhostScan, OnATerminalJsonKeepsRepeatedStatuses)
{
    std::string line = std::string("send ") + kScanning + "\n";
    write_file(script, line + line + "sleep 1000\nexit 0\n");
    PtyRun run(velk({"--json", "--on-timeout", "cancel", "scan"}));
    EXPECT_EQ(run.finish(), 0) << run.output();
    const std::string json = "{\"status\":[0.25,\"scanning\",\"VST\",\"Slow\"]}";
    position(run.output(), json, position(run.output(), json) + json.size());
}

// A name with a terminal escape in it is shown, not acted on, on a terminal;
// without one its control byte goes out as \xHH.
TEST_F(VelkhostScan, OnATerminalControlCharactersInNamesAreShownNotActedOn)
{
    make_dirs(folders.local_root / "Library/Audio/Plug-Ins/VST/Acme/Evil\x1b[2J.vst");
    {
        PtyRun on_terminal(velk({"list", "vst"}));
        EXPECT_EQ(on_terminal.finish(), 0) << on_terminal.output();
        EXPECT_NE(on_terminal.output().find("plug_vst Evil?[2J"), std::string::npos) << on_terminal.output();
        EXPECT_EQ(on_terminal.output().find('\x1b'), std::string::npos) << on_terminal.output();
    }
    EXPECT_EQ(run(velk({"list", "vst"})).out, "plug_vst Evil\\x1b[2J\n");
}

// Status 4 is for records: a scan whose import cannot write one ends with
// it, and one where only velkhost.json cannot be saved says so and ends
// with 0. (A folder in a record's place makes its write fail, also for
// root; a folder there would stop velkhost.json from being read, so its
// save fails on a preferences folder that velkhost's user cannot write.)
TEST_F(VelkhostScan, UnwrittenRecordsButNotAnUnsavedSettingGiveStatusFour)
{
    write_file(script, std::string("send ") + kScanning + "\nexit 0\n");
    write_file(folders.prefs / "VST_Scanned_64.xml",
               "<KNOWNPLUGINS><PLUGIN name=\"Foo\" format=\"VST\" category=\"Effect\" manufacturer=\"Acme\""
               " file=\"/x/Foo.vst\" uid=\"1\"/></KNOWNPLUGINS>\n");
    struct Case {
        const char *taken;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"VSTs/Foo.vstinfo", 4, ""},
        {"velkhost.json", 0, "could not save velkhost.json"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.taken);
        fs::remove_all(folders.prefs / "VSTs");
        fs::remove_all(folders.prefs / "velkhost.json");
        const bool record = std::string(c.taken) != "velkhost.json";
        if (record)
            make_dirs(folders.prefs / c.taken);
        std::vector<std::string> command = velk({"scan"});
        if (!record) {
            const UnprivilegedUser user = unprivileged_user();
            if (!user.missing.empty())
                SKIP_FOR_MISSING_FIXTURE(user.missing);
            unsavable_settings(folders, tmp.path(), user);
            command = user.command(command);
        }
        RunResult r = run(command);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("status 1 shutdown <none> <none>\n"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(fs::exists(folders.prefs / "VSTs/Foo.vstinfo"));
}

// A scanner that keeps failing without a plug-in done: the module gives up
// after three launches, and velkhost says the scan stopped and does not
// claim success.
TEST_F(VelkhostScan, AScanGivenUpEndsWithStatusFive)
{
    write_file(script, "exit 1\n");
    // Bounded, so that a scan that never ends fails the test.
    std::vector<std::string> args = velk({"scan"});
    args.insert(args.begin(), {"/usr/bin/timeout", "60"});
    RunResult r = run(args);
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_TRUE(testsupport::tells_scan_given_up(r.err));
    EXPECT_EQ(r.out.find("finished"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("status 0 shutdown <none> <none>\n"), std::string::npos) << r.out;
    EXPECT_EQ(launches(), 3);
}

// The scanner's last message may still be on its way from its standard
// error when its end is told: velkhost waits for it, shows it before the
// summary, and does not lose it to its own exit.
TEST_F(VelkhostScan, TheScannersLastMessageIsShownBeforeTheSummary)
{
    write_file(script, "late-warn 300 said as it ended\n");
    RunResult r = run(velk({"scan"}));
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t said = r.err.find("Scripted: said as it ended\n");
    ASSERT_NE(said, std::string::npos) << r.err;
    EXPECT_LT(said, r.err.find("velkhost: scan finished")) << r.err;
}

TEST_F(VelkhostScan, JsonLinesAndAMissingScanner)
{
    write_file(script, std::string("send ") + kScanning + "\nsleep 300\nexit 0\n");
    RunResult r = run(velk({"--json", "--yes", "scan", "full"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("{\"status\":[0.25,\"scanning\",\"VST\",\"Slow\"]}\n"), std::string::npos) << r.out;

    RunResult missing = run(velk({"--app", (tmp / "Nothing.app").string(), "scan"}));
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("could not locate VelkPlugInScanner. Aborting."), std::string::npos);
    EXPECT_EQ(missing.out, "status -1 shutdown <none> <none>\n");
}

}  // namespace
