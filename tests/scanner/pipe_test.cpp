// The scanner's side of the pipe: status lines and the skip byte, against a
// real listening socket where the host would have it.
#include "scanner_tree.h"
#include "pipe_host.h"

#include "host/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char **environ;

using namespace scannertest;
namespace fs = std::filesystem;

namespace {

bool has(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

TEST(ScannerPipe, StatusLinesFollowTheScanToItsEnd)
{
    ScanTree tree;
    tree.add_vst("TestEcho", fixture("TestEcho"));
    tree.add_vst3("Twin", fixture("Twin"));
    HostEnd host;
    pid_t pid = spawn_scanner(tree, {});

    std::vector<StatusLine> lines = host.until_done();
    EXPECT_EQ(wait_exit(pid), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().status, "done");
    EXPECT_DOUBLE_EQ(lines.back().progress, 1.0);
    double last = 0;
    std::set<std::string> currents;
    for (const StatusLine &l : lines) {
        EXPECT_GE(l.progress, last) << l.current;
        EXPECT_LE(l.progress, 1.0);
        last = l.progress;
        if (l.status == "scanning")
            currents.insert(l.format + ":" + l.current);
    }
    // The file name while the probe runs, the plug-in's name once known.
    for (const char *expected : {"VST:TestEcho.vst", "VST:TestEcho", "VST3:Twin.vst3", "VST3:Twin Synth"})
        EXPECT_TRUE(currents.count(expected)) << expected;
}

// Two skip bytes in one step (two answers before the host's kill) skip one
// plug-in, not a second that nobody was asked about.
TEST(ScannerPipe, TwoSkipBytesAtOnceSkipOnePlugin)
{
    ScanTree tree;
    tree.add_vst("HangOpen", fixture("HangOpen"));
    tree.add_vst("HangToo", fixture("HangOpen"));
    HostEnd host;
    // Both hang from the start; the scanner would end them itself only after
    // three times the timeout, long after the host's kill below.
    pid_t pid = spawn_scanner(tree, {"VELK_SCAN_JOBS=2", "VELK_SCAN_TIMEOUT=2"});

    StatusLine line;
    bool sent = false;
    while (!sent && host.next(&line)) {
        if (line.status == "timeout") {
            EXPECT_TRUE(host.send('t'));
            EXPECT_TRUE(host.send('t'));
            sent = true;
        }
    }
    ASSERT_TRUE(sent);
    // The skip is saved before the scanner says "skipped", which the host
    // waits for before its kill, however long a busy machine takes. A second
    // plug-in that the second byte skipped would go in the same step: the
    // lines of a second more would show it.
    bool skipped = false;
    while (!skipped && host.next(&line))
        skipped = line.status == "skipped";
    ASSERT_TRUE(skipped);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < until && host.next(&line, 200)) {
    }
    kill(pid, SIGKILL);
    wait_exit(pid);
    EXPECT_EQ(tree.known("VST_Scanned_64.xml").blacklist.size(), 1u);
}

TEST(ScannerPipe, SkipBlacklistsTheTimedOutPluginAndSavesBeforeAKill)
{
    ScanTree tree;
    fs::path hang = tree.add_vst("HangOpen", fixture("HangOpen"));
    tree.add_vst("TestEcho", fixture("TestEcho"));
    HostEnd host;
    // One probe at a time: HangOpen comes first by name.
    pid_t pid = spawn_scanner(tree, {"VELK_SCAN_JOBS=1"});

    StatusLine line;
    bool timed_out = false, skipped = false;
    while (!skipped && host.next(&line)) {
        if (line.status == "timeout" && !timed_out) {
            EXPECT_EQ(line.current, "HangOpen.vst");
            EXPECT_EQ(line.format, "VST");
            timed_out = true;
            EXPECT_TRUE(host.send('t'));
        }
        skipped = line.status == "skipped";
    }
    ASSERT_TRUE(timed_out);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(line.current, "HangOpen.vst");
    // What the host does on a skip: kill the scanner at once.
    kill(pid, SIGKILL);
    wait_exit(pid);

    KnownFile vst = tree.known("VST_Scanned_64.xml");
    EXPECT_TRUE(has(vst.blacklist, hang.string()));
    EXPECT_FALSE(fs::exists(tree.folders.prefs / "VST_Dead_64.txt"));

    // The relaunch form finishes the scan and leaves the skipped one alone.
    tree.new_loads();
    auto result = tree.scan();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(tree.new_loads(), (std::multiset<std::string> {"TestEcho"}));
    vst = tree.known("VST_Scanned_64.xml");
    EXPECT_EQ(vst.names(), (std::set<std::string> {"TestEcho"}));
    EXPECT_EQ(vst.blacklist, (std::vector<std::string> {hang.string()}));
}

// After a skip the host kills the scanner within a step; until the grace is
// over no other probe starts, so that the kill cuts none off halfway. A host
// that does not kill gets the rest of the scan once the grace is over.
TEST(ScannerPipe, AfterASkipTheNextProbeWaitsForTheGrace)
{
    ScanTree tree;
    fs::path hang = tree.add_vst("AHang", fixture("HangOpen"));
    tree.add_vst("BEcho", fixture("TestEcho"));
    HostEnd host;
    // One probe at a time, by name: BEcho waits for AHang's slot.
    pid_t pid = spawn_scanner(tree, {"VELK_SCAN_JOBS=1", "VELK_SCAN_TIMEOUT=0.5"});

    StatusLine line;
    bool asked = false;
    while (!asked && host.next(&line)) {
        if (line.status == "timeout" && line.bundle == "AHang.vst")
            asked = host.send('t');
    }
    ASSERT_TRUE(asked);
    while (line.status != "skipped" && host.next(&line)) {
        EXPECT_NE(line.bundle, "BEcho.vst") << line.status << " before the skip";
    }
    ASSERT_EQ(line.status, "skipped");
    EXPECT_EQ(line.bundle, "AHang.vst");
    const auto skipped_at = std::chrono::steady_clock::now();
    while (line.bundle != "BEcho.vst" && host.next(&line)) {
    }
    const auto waited = std::chrono::steady_clock::now() - skipped_at;
    ASSERT_EQ(line.bundle, "BEcho.vst");
    EXPECT_EQ(line.status, "scanning");
    // The grace is two seconds; half of it is a bound no slow machine breaks.
    EXPECT_GE(waited, std::chrono::milliseconds(1000));

    std::vector<StatusLine> rest = host.until_done();
    EXPECT_EQ(wait_exit(pid), 0);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().status, "done");
    KnownFile vst = tree.known("VST_Scanned_64.xml");
    EXPECT_TRUE(vst.find("TestEcho"));
    EXPECT_EQ(vst.blacklist, (std::vector<std::string> {hang.string()}));
}

// While a probe is past its timeout the others' lines still come, each one
// followed by the timeout's line again, so that the newest status stays the
// timeout until the plug-in it is about has ended. Every line about a
// bundle names it.
TEST(ScannerPipe, WhileATimeoutIsOpenEveryOtherLineIsFollowedByIt)
{
    ScanTree tree;
    tree.add_vst("AHang", fixture("HangOpen"));
    tree.add_vst("BSlow", fixture("Slow"));
    tree.add_vst("CSlow", fixture("Slow"));
    tree.add_vst("DCrash", fixture("CrashEntry"));
    tree.add_vst("EEcho", fixture("TestEcho"));
    HostEnd host;
    // Two at a time, by name: AHang times out after 1 s and fails after 3 s,
    // while BSlow and CSlow hold the other slot for 1.2 s.
    pid_t pid = spawn_scanner(tree, {"VELK_SCAN_JOBS=2", "VELK_TEST_SLOW_MS=600"});
    std::vector<StatusLine> lines = host.until_done();
    EXPECT_EQ(wait_exit(pid), 0);

    auto first_timeout = std::find_if(lines.begin(), lines.end(),
                                      [](const StatusLine &l) { return l.status == "timeout"; });
    ASSERT_NE(first_timeout, lines.end());
    EXPECT_EQ(first_timeout->bundle, "AHang.vst");
    auto hang_ended = std::find_if(first_timeout, lines.end(), [](const StatusLine &l) {
        return l.status != "timeout" && l.bundle == "AHang.vst";
    });
    ASSERT_NE(hang_ended, lines.end());
    EXPECT_EQ(hang_ended->status, "blacklisted");
    std::set<std::string> heard;
    for (auto it = first_timeout + 1; it != hang_ended; ++it) {
        if (it->status == "timeout") {
            EXPECT_EQ(it->bundle, "AHang.vst");
            continue;
        }
        heard.insert(it->status + " " + it->bundle);
        ASSERT_NE(it + 1, lines.end());
        EXPECT_EQ((it + 1)->status, "timeout") << "after " << it->status << " " << it->current;
    }
    EXPECT_TRUE(heard.count("blacklisted DCrash.vst")) << "the others were not heard";
    EXPECT_TRUE(heard.count("scanning EEcho.vst"));
    for (const StatusLine &l : lines) {
        if (l.status == "scanning" && !l.current.empty() && l.format == "VST") {
            EXPECT_FALSE(l.bundle.empty()) << l.current;
        }
    }
}

// The host relaunches a killed scanner without the mode option: the scan's
// progress goes on from that of what the killed one saved, never above it
// (what was not saved is probed again), never goes back from there, and
// reaches 1. A later scan that nothing interrupted counts from 0 again.
TEST(ScannerPipe, ProgressGoesOnFromWhatWasSavedAcrossARelaunch)
{
    ScanTree tree;
    for (int i = 0; i < 12; ++i)
        tree.add_vst("Slow" + std::string(1, char('A' + i)), fixture("Slow"));
    const std::vector<std::string> env = {"VELK_SCAN_JOBS=1", "VELK_TEST_SLOW_MS=100",
                                          "VELK_SCAN_TIMEOUT=30"};
    HostEnd host;
    pid_t pid = spawn_scanner(tree, env);
    StatusLine line;
    double before_kill = 0;
    // Past the first save, after five.
    while (before_kill < 0.5 && host.next(&line))
        before_kill = std::max(before_kill, line.progress);
    ASSERT_GE(before_kill, 0.5);
    // As the host's skip or a crash ends it: at once, whatever it was doing.
    kill(pid, SIGKILL);
    wait_exit(pid);
    while (host.next(&line, 200))
        before_kill = std::max(before_kill, line.progress);
    ASSERT_LT(before_kill, 1.0);
    // The progress kept is that of the plug-ins the file holds.
    const std::string kept = testsupport::read_file(tree.folders.prefs / "VelkPlugInScanner_Progress.txt");
    ASSERT_EQ(kept.rfind("progress ", 0), 0u) << kept;
    const double saved = std::stod(kept.substr(9));
    const size_t listed = tree.known("VST_Scanned_64.xml").plugins.size();
    EXPECT_GE(listed, 5u);
    EXPECT_DOUBLE_EQ(saved, double(listed) / 12.0) << kept;
    EXPECT_LE(saved, before_kill);

    host.drop_connection();
    pid = spawn_scanner(tree, env, "");
    std::vector<StatusLine> lines = host.until_done();
    EXPECT_EQ(wait_exit(pid), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_DOUBLE_EQ(lines.front().progress, saved);
    double last = saved;
    for (const StatusLine &l : lines) {
        EXPECT_GE(l.progress, last) << l.status << " " << l.current;
        EXPECT_LE(l.progress, 1.0);
        last = l.progress;
    }
    EXPECT_EQ(lines.back().status, "done");
    EXPECT_DOUBLE_EQ(lines.back().progress, 1.0);
    EXPECT_FALSE(fs::exists(tree.folders.prefs / "VelkPlugInScanner_Progress.txt"));

    fs::last_write_time(tree.vst_dir / "SlowA.vst",
                        fs::last_write_time(tree.vst_dir / "SlowA.vst") + std::chrono::seconds(10));
    host.drop_connection();
    pid = spawn_scanner(tree, env, "");
    ASSERT_TRUE(host.next(&line));
    EXPECT_EQ(line.progress, 0.0);
    while (line.status != "done" && host.next(&line)) {
    }
    EXPECT_EQ(wait_exit(pid), 0);
}

// A skip while no probe is past its timeout comes from a patch and means the
// plug-in that the host shows as being scanned: the newest status line's.
// Sent as soon as that line changed, it can have meant nobody in particular
// and names nobody; once the line has stood a while, it names that plug-in
// alone.
TEST(ScannerPipe, ASkipWithoutATimeoutNamesOnlyThePluginShownForAWhile)
{
    struct Case {
        const char *name;
        int wait_ms;   // after the newest line, before the skip byte
        std::vector<std::string> blacklist;
    };
    const Case cases[] = {{"at_once", 0, {}}, {"after_a_while", 1500, {"SlowB.vst"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScanTree tree;
        fs::path a = tree.add_vst("SlowA", fixture("Slow"));
        fs::path b = tree.add_vst("SlowB", fixture("Slow"));
        HostEnd host;
        pid_t pid = spawn_scanner(tree, {"VELK_SCAN_JOBS=2", "VELK_SCAN_TIMEOUT=60", "VELK_TEST_SLOW_MS=20000"});
        StatusLine line;
        std::set<std::string> started;
        while (started.size() < 2 && host.next(&line)) {
            if (line.status == "scanning" && !line.bundle.empty())
                started.insert(line.bundle);
        }
        ASSERT_EQ(started.size(), 2u);
        // Both start in one step, SlowB last: its line is the newest.
        EXPECT_EQ(line.bundle, "SlowB.vst");
        if (c.wait_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(c.wait_ms));
        EXPECT_TRUE(host.send('t'));
        // An awaited "skipped" may take its time; the want of one is seen
        // in a second.
        bool skipped = false;
        while (!skipped && host.next(&line, c.blacklist.empty() ? 1000 : 30000))
            skipped = line.status == "skipped";
        EXPECT_EQ(skipped, !c.blacklist.empty());
        kill(pid, SIGKILL);
        wait_exit(pid);
        std::vector<std::string> blacklist;
        for (const std::string &id : tree.known("VST_Scanned_64.xml").blacklist)
            blacklist.push_back(fs::path(id).filename().string());
        EXPECT_EQ(blacklist, c.blacklist);
    }
}

// A host that closes its end while it still lives (it died, or let the
// scanner go) stops the scan: the probes in flight are ended, what was
// described is kept, and the scanner exits without claiming success.
TEST(ScannerPipe, AHostThatClosesItsEndStopsTheScan)
{
    ScanTree tree;
    tree.add_vst("SlowA", fixture("Slow"));
    tree.add_vst("TestEcho", fixture("TestEcho"));
    HostEnd host;
    pid_t pid = spawn_scanner(tree, {"VELK_SCAN_JOBS=2", "VELK_SCAN_TIMEOUT=120", "VELK_TEST_SLOW_MS=60000"});

    StatusLine line;
    bool echo_done = false;
    while (!echo_done && host.next(&line))
        echo_done = line.status == "scanning" && line.current == "TestEcho";
    ASSERT_TRUE(echo_done);
    host.drop_connection();

    int status = 0;
    pid_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (got != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_EQ(got, pid) << "the scanner went on without its host";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    KnownFile known = tree.known("VST_Scanned_64.xml");
    EXPECT_TRUE(known.find("TestEcho"));
    EXPECT_FALSE(known.find("SlowA"));
    EXPECT_TRUE(known.blacklist.empty());
}

namespace {

// Every regular file under root with its contents.
std::map<std::string, std::string> files_under(const fs::path &root)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = testsupport::read_file(entry.path());
    return files;
}

}  // namespace

// Another process of the same user that listens on the pipe's path (one that
// took it from the host) is not the host that launched the scanner: the
// scanner never speaks to it nor takes its skips, probes nothing, touches no
// file, and exits with an error that says why.
TEST(ScannerPipe, AListenerThatIsNotItsParentIsNeverSpokenTo)
{
    ScanTree tree;
    tree.add_vst("TestEcho", fixture("TestEcho"));
    tree.add_vst("SlowA", fixture("Slow"));
    ASSERT_EQ(tree.scan({}, {"VELK_TEST_SLOW_MS=10"}).status, 0);
    tree.new_loads();
    const std::map<std::string, std::string> before = files_under(tree.folders.prefs);

    char path[PATH_SIZE] = {0};
    ASSERT_EQ(namedpipe_socketpath("__VelkPlugInScanner__", path), 0);
    fs::create_directories(fs::path(path).parent_path());
    chmod(fs::path(path).parent_path().c_str(), 0700);
    fs::path report = tree.tmp / "impostor.txt";
    // The impostor: a sibling of the scanner, not its parent.
    Impostor impostor(path, report);
    ASSERT_TRUE(impostor.listening()) << "the impostor could not listen";

    testsupport::RunResult r = tree.scan({"--full"});
    // The impostor notes a connection once the scanner has closed it, on its
    // own time: waited for, so that a busy machine does not cut the note off.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (testsupport::read_file(report).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    unlink(path);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("VelkPlugInScanner: the pipe " + std::string(path) + " is held by process " +
                         std::to_string(impostor.pid()) + ", not by the host that launched this scanner"),
              std::string::npos)
        << r.err;
    // It connected (the kernel lets it), saw who listens, and left at once.
    const std::string noted = testsupport::read_file(report);
    EXPECT_EQ(std::count(noted.begin(), noted.end(), '\n'), 1) << noted;
    EXPECT_TRUE(noted.ends_with(", 0 bytes\n")) << noted;
    EXPECT_TRUE(tree.new_loads().empty()) << "the scanner probed while a stranger held its pipe";
    EXPECT_EQ(files_under(tree.folders.prefs), before);
}
