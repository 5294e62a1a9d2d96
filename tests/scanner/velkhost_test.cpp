// The scanner under the stand-in host: a full scan over faulty plug-ins
// completes through skip, kill and relaunch, and the host lists the result.
#include "pipe_host.h"
#include "scanner_tree.h"

#include <rapidjson/document.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace scannertest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// velkhost started with both its outputs in one file, for a test that acts
// while it runs.
class VelkhostRun {
public:
    VelkhostRun(const std::vector<std::string> &args, const std::vector<std::string> &env,
                const fs::path &output)
    {
        std::vector<std::string> argv = {testsupport::velkhost_path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        EXPECT_EQ(testsupport::spawn(argv, env, &actions, &pid_), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~VelkhostRun()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void interrupt() { kill(pid_, SIGINT); }
    pid_t pid() const { return pid_; }
    // SIGKILL, and collected.
    void kill_outright()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Exit code, or -1 when it has not ended within a minute.
    int wait()
    {
        auto deadline = Clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (Clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

// What the guard file names once this run of velkhost shows a probe under
// way (a guard left by the run before does not count), within a minute.
std::string wait_for_probes(const fs::path &guard, const fs::path &output)
{
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::error_code ec;
        if (testsupport::read_file(output).find("scanning VST Slow") == std::string::npos ||
            !fs::exists(guard, ec))
            continue;
        std::string named = testsupport::read_file(guard);
        if (!named.empty())
            return named;
    }
    return std::string();
}

// The status lines of velkhost's plain output, in order.
struct PrintedStatus {
    double progress;
    std::string status;
};
std::vector<PrintedStatus> printed_statuses(const std::string &text)
{
    std::vector<PrintedStatus> statuses;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string head;
        PrintedStatus s {};
        if (words >> head >> s.progress >> s.status && head == "status")
            statuses.push_back(s);
    }
    return statuses;
}

// The module's own statuses, whose progress is its own (0 at each launch).
bool is_supervisor_status(const std::string &status)
{
    for (const char *own : {"startup", "killed", "crashed", "failed", "finished", "shutdown"})
        if (status == own)
            return true;
    return false;
}

// What a program writes to its terminal until it exits (a minute at most).
std::string output_on_terminal(const std::vector<std::string> &argv, int *status)
{
    int master = -1;
    pid_t pid = testsupport::start_on_terminal(argv, &master);
    std::string out;
    *status = -1;
    if (pid < 0)
        return out;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    while (Clock::now() < deadline) {
        pollfd p {master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, size_t(n));
    }
    close(master);
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

// The "blacklisted" note of each bundle in the scanner's bookkeeping file,
// by the bundle's file name: its reason word.
std::map<std::string, std::string> reasons_noted(const fs::path &prefs)
{
    std::map<std::string, std::string> reasons;
    const std::string text = testsupport::read_file(prefs / "VelkPlugInScanner_Bookkeeping.json");
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject())
        return reasons;
    for (const auto &bundle : doc.GetObject()) {
        auto note = bundle.value.FindMember("blacklisted");
        if (note == bundle.value.MemberEnd() || !note->value.IsObject() || !note->value.HasMember("reason"))
            continue;
        reasons[fs::path(bundle.name.GetString()).filename().string()] = note->value["reason"].GetString();
    }
    return reasons;
}


// Of these processes, the ones that still run after they were given 30
// seconds to end.
std::set<pid_t> still_running_after_30s(const std::vector<pid_t> &pids)
{
    auto alive = [&] {
        std::set<pid_t> left;
        for (pid_t pid : pids)
            if (testsupport::process_running(pid))
                left.insert(pid);
        return left;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && !alive().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return alive();
}

}  // namespace

TEST(ScannerUnderVelkhost, FaultyPluginsEndBlacklistedAndTheScanCompletes)
{
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";
    ScanTree tree;
    tree.add_vst("TestEcho", fixture("TestEcho"));
    tree.add_vst("TestSynth", fixture("TestSynth"));
    tree.add_vst("Helper", fixture("Helper"));
    for (const char *faulty : {"CrashEntry", "HangOpen", "CrashUnload", "ExitInOpen", "Unresolved"})
        tree.add_vst(faulty, fixture(faulty));
    tree.add_vst3("Twin", fixture("Twin"));

    // The hang is answered with a skip; one probe at a time leaves work to do
    // then, so the host kills the scanner and relaunches it to finish.
    std::vector<std::string> env = tree.scan_env();
    env.push_back("VELK_SCAN_JOBS=1");
    auto scan = testsupport::run({testsupport::velkhost_path().string(), "--yes", "--on-timeout",
                                  "skip", "scan", "full"},
                                 env);
    ASSERT_EQ(scan.status, 0) << scan.err;
    EXPECT_NE(scan.err.find("HangOpen.vst: skipped"), std::string::npos) << scan.err;
    size_t launches = 0;
    for (size_t at = scan.out.find(" startup"); at != std::string::npos; at = scan.out.find(" startup", at + 1))
        ++launches;
    EXPECT_GE(launches, 2u) << scan.out;
    // The scanner's last line is heard before the host reports the end.
    size_t done = scan.out.find("status 1 done <none> <none>\n");
    ASSERT_NE(done, std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("status 1 finished", done), std::string::npos) << scan.out;

    EXPECT_EQ(listed({"list", "vst", "blacklist"}, "plug_vst_blacklisted"),
              (std::set<std::string> {"CrashEntry.vst", "CrashUnload.vst", "ExitInOpen.vst",
                                      "HangOpen.vst", "Unresolved.vst"}));
    EXPECT_EQ(listed({"list", "vst", "instruments"}, "plug_vst"), (std::set<std::string> {"TestSynth"}));
    EXPECT_EQ(listed({"list", "vst", "effects"}, "plug_vst"), (std::set<std::string> {"TestEcho"}));
    EXPECT_EQ(listed({"list", "vst3", "instruments"}, "plug_vst3"), (std::set<std::string> {"Twin Synth"}));
    EXPECT_EQ(listed({"list", "vst3", "effects"}, "plug_vst3"), (std::set<std::string> {"Twin Delay"}));
    for (const char *guard : {"VST_Dead_64.txt", "VST3_Dead_64.txt", "AudioUnit_Dead_64.txt"})
        EXPECT_FALSE(fs::exists(tree.folders.prefs / guard)) << guard;
}

// The scanner's category of an AudioUnit is the word that the fast registry
// scan adds to a shared plug-in name, so that the import names every record
// as that scan does: after a full scan (the import alone) and after a fast
// start-up (both writers), each component is listed once, under the name a
// fast start-up on a fresh preferences folder gives it.
TEST(ScannerUnderVelkhost, AudioUnitRecordsKeepTheFastScanNamesAfterAFullScan)
{
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";
    ScanTree tree;
    fs::path registry = tree.tmp / "registry.json";
    testsupport::write_file(registry, R"([
        {"type": "aufx", "subtype": "dely", "manufacturer": "Acme", "name": "Acme: Delay"},
        {"type": "aumu", "subtype": "dly2", "manufacturer": "Bcme", "name": "Bcme: Delay"},
        {"type": "aumf", "subtype": "chor", "manufacturer": "Acme", "name": "Acme: Chorus"},
        {"type": "aumu", "subtype": "chr2", "manufacturer": "Bcme", "name": "Bcme: Chorus"},
        {"type": "augn", "subtype": "nois", "manufacturer": "Acme", "name": "Acme: Noise"},
        {"type": "aupn", "subtype": "noi2", "manufacturer": "Bcme", "name": "Bcme: Noise"},
        {"type": "augn", "subtype": "tone", "manufacturer": "Zyxw", "name": "Zyxw: Tone"},
        {"type": "aupn", "subtype": "pan1", "manufacturer": "Acme", "name": "Acme: Pan"},
        {"type": "aumf", "subtype": "wide", "manufacturer": "Acme", "name": "Acme: Wide"}
    ])");
    setenv("VELK_AU_REGISTRY", registry.c_str(), 1);
    const std::string velkhost = testsupport::velkhost_path().string();
    const std::set<std::string> fast_names = {"Delay_Effect", "Delay_Synth", "Chorus_Effect",
                                              "Chorus_Synth", "Noise_Generator", "Noise_Panner",
                                              "Tone", "Pan", "Wide"};

    const std::string fresh = (tree.tmp / "fresh-prefs").string();
    auto fast = testsupport::run({velkhost, "--prefs", fresh, "startup"});
    ASSERT_EQ(fast.status, 0) << fast.err;
    EXPECT_EQ(listed({"--prefs", fresh, "list", "au"}, "plug_au"), fast_names);

    auto scan = testsupport::run({velkhost, "--yes", "scan", "full"}, tree.scan_env());
    ASSERT_EQ(scan.status, 0) << scan.err;
    KnownFile au = tree.known("AudioUnit_Scanned_64.xml");
    EXPECT_EQ(au.plugins.size(), 9u);
    EXPECT_EQ(listed({"list", "au"}, "plug_au"), fast_names);

    ASSERT_EQ(testsupport::run({velkhost, "config", "vstscanmode", "0"}).status, 0);
    auto startup = testsupport::run({velkhost, "startup"});
    ASSERT_EQ(startup.status, 0) << startup.err;
    EXPECT_EQ(listed({"list", "au"}, "plug_au"), fast_names);
    // The categories the import wrote tell instruments from effects.
    EXPECT_EQ(listed({"list", "au", "instruments"}, "plug_au"),
              (std::set<std::string> {"Delay_Synth", "Chorus_Synth", "Noise_Generator", "Tone"}));
}

// Cancelling kills the scanner with probes in flight, twice in a row: the
// plug-ins it was probing are innocent, and the scan that then completes
// describes them all and blacklists none.
TEST(ScannerUnderVelkhost, TwoCancelsInARowBlameNobody)
{
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";
    ScanTree tree;
    const std::set<std::string> names = {"SlowA", "SlowB", "SlowC", "SlowD"};
    for (const std::string &name : names)
        tree.add_vst(name, fixture("Slow"));
    std::vector<std::string> env = tree.scan_env();
    env.insert(env.end(), {"VELK_SCAN_JOBS=2", "VELK_SCAN_TIMEOUT=30"});
    fs::path guard = tree.folders.prefs / "VST_Dead_64.txt";

    const std::vector<std::vector<std::string>> cancelled = {{"--yes", "scan", "full"}, {"scan"}};
    for (const std::vector<std::string> &args : cancelled) {
        fs::path output = tree.tmp / "cancelled.txt";
        VelkhostRun host(args, env, output);
        std::string named = wait_for_probes(guard, output);
        EXPECT_NE(named.find("Slow"), std::string::npos) << "no probe in flight: " << named;
        host.interrupt();
        EXPECT_EQ(host.wait(), 8) << testsupport::read_file(output);
        std::string text = testsupport::read_file(output);
        EXPECT_NE(text.find("killed"), std::string::npos) << text;
        EXPECT_EQ(text.find("blacklisted "), std::string::npos) << text;
    }

    auto scan = testsupport::run({testsupport::velkhost_path().string(), "scan"}, env);
    ASSERT_EQ(scan.status, 0) << scan.err;
    EXPECT_TRUE(listed({"list", "vst", "blacklist"}, "plug_vst_blacklisted").empty());
    EXPECT_EQ(listed({"list", "vst", "effects"}, "plug_vst"), names);
    EXPECT_FALSE(fs::exists(guard));
    // Each cancel began a scan of its own: no suspect was kept, none probed
    // alone, and the scan went through in one launch.
    EXPECT_EQ(count_of(scan.out, " startup "), 1u) << scan.out;
    EXPECT_TRUE(reasons_noted(tree.folders.prefs).empty());
    EXPECT_FALSE(fs::exists(tree.folders.prefs / "VelkPlugInScanner_Suspects.txt"));
}

// One plug-in past its timeout while others come and go: their statuses,
// a blacklisting among them, still reach velkhost, and its question is
// asked once and stays until the plug-in it asks about has ended.
TEST(ScannerUnderVelkhost, ATimeoutLeavesTheOtherStatusesHeardAndItsQuestionOpen)
{
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";
    ScanTree tree;
    // Two at a time, by name: AHang times out after 1 s and fails after 3 s;
    // beside it BSlow and CSlow take 1.2 s before the others start.
    tree.add_vst("AHang", fixture("HangOpen"));
    tree.add_vst("BSlow", fixture("Slow"));
    tree.add_vst("CSlow", fixture("Slow"));
    tree.add_vst("DCrash", fixture("CrashEntry"));
    tree.add_vst("EEcho", fixture("TestEcho"));
    tree.add_vst("FSlow", fixture("Slow"));
    for (const std::string &setting : tree.scan_env()) {
        size_t eq = setting.find('=');
        setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
    }
    setenv("VELK_SCAN_JOBS", "2", 1);
    setenv("VELK_TEST_SLOW_MS", "600", 1);

    int status = -1;
    setenv("TERM", "xterm", 1);
    std::string out =
        output_on_terminal({testsupport::velkhost_path().string(), "--verbose", "--yes", "scan", "full"}, &status);
    EXPECT_EQ(status, 0) << out;
    const std::string question = "'AHang.vst' is taking a long time to scan.";
    const std::string withdrawn = "(the scan moved on; the Scan Timeout question is withdrawn)";
    size_t asked = out.find(question);
    ASSERT_NE(asked, std::string::npos) << out;
    EXPECT_EQ(count_of(out, withdrawn), 1u) << out;
    // Asked once: shown again only below a line printed while it is open,
    // and never after it is withdrawn.
    for (size_t at = out.find(question, asked + 1); at != std::string::npos; at = out.find(question, at + 1)) {
        size_t start = out.rfind("Scan Timeout: ", at);
        ASSERT_NE(start, std::string::npos) << out;
        EXPECT_TRUE(start >= 1 && out[start - 1] == '\n') << "not below a line:\n" << out;
        EXPECT_LT(at, out.find(withdrawn)) << out;
    }
    size_t crash = out.find("blacklisted VST DCrash.vst", asked);
    EXPECT_NE(crash, std::string::npos) << "another plug-in's status was not heard:\n" << out;
    size_t gone = out.find(withdrawn, asked);
    EXPECT_GT(gone, crash) << out;
    EXPECT_NE(out.find("blacklisted VST AHang.vst", gone), std::string::npos) << out;
    EXPECT_EQ(listed({"list", "vst", "blacklist"}, "plug_vst_blacklisted"),
              (std::set<std::string> {"AHang.vst", "DCrash.vst"}));
}

// A preferences folder that takes no data (a full file system, which also
// refuses root): each launch of the scanner says so in one line and probes
// nothing, the module gives up after a few launches, and velkhost ends
// without claiming success.
TEST(ScannerUnderVelkhost, APreferencesFolderThatCannotBeWrittenEndsTheScan)
{
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";
    ScanTree tree;
    tree.add_vst("TestEcho", fixture("TestEcho"));
    tree.add_vst("TestSynth", fixture("TestSynth"));
    const fs::path mount = tree.tmp / "small";
    testsupport::SmallTmpfs small(mount, 64 * 1024);
    SKIP_WITHOUT_TMPFS(small);
    const fs::path prefs = mount / "prefs";
    ASSERT_EQ(small.run({"/bin/mkdir", prefs.string()}).status, 0);
    // Filled to the last page.
    small.run({"/bin/sh", "-c", "cat /dev/zero > \"$0\"", (mount / "fill").string()});

    auto scan = small.run({"/usr/bin/timeout", "60", testsupport::velkhost_path().string(), "--prefs",
                           prefs.string(), "--yes", "scan", "full"},
                          tree.scan_env());
    EXPECT_NE(scan.status, 0) << scan.err;
    EXPECT_NE(scan.status, 124) << "the scan did not end";
    EXPECT_NE(scan.err.find("vesper: the scanner failed 3 times in a row"), std::string::npos) << scan.err;
    size_t launches = count_of(scan.out, " startup ");
    EXPECT_GE(launches, 1u) << scan.out;
    EXPECT_LE(launches, 4u) << scan.out;
    EXPECT_EQ(count_of(scan.err, "VelkPlugInScanner: cannot save in the preferences folder"), launches)
        << scan.err;
    EXPECT_EQ(count_of(scan.err, "VelkPlugInScanner: "), launches) << scan.err;
    std::multiset<std::string> loads = tree.new_loads();
    for (const char *name : {"TestEcho", "TestSynth"})
        EXPECT_LE(loads.count(name), 3u) << name;
}

namespace {

// A child of this test that speaks on the pipe at path as a shell of the
// same user could: gives 0 when the host closed the connection without a
// byte, 1 when it answered, 2 when no connection could be had.
int outsider_speaks(const fs::path &path, const std::string &line)
{
    pid_t pid = fork();
    if (pid == 0) {
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            _exit(2);
        if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
            _exit(2);
        pollfd p {fd, POLLIN, 0};
        char byte;
        if (poll(&p, 1, 30000) != 1)
            _exit(1);
        ssize_t n = recv(fd, &byte, 1, 0);
        _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A plug-in inside its probe, and another process of the same user, each
// send a timeout on the host's pipe during a scan whose timeouts are
// answered with skips: neither is heard or answered, each is named in one
// line, and every healthy plug-in is described and none blacklisted.
TEST(ScannerUnderVelkhost, NobodyButTheScannerIsHeardOnThePipe)
{
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";
    ScanTree tree;
    const std::set<std::string> names = {"Intruder", "SlowA", "SlowB", "SlowC"};
    tree.add_vst("Intruder", fixture("Intruder"));
    for (const char *name : {"SlowA", "SlowB", "SlowC"})
        tree.add_vst(name, fixture("Slow"));
    fs::path pipe = tree.folders.runtime / "__VelkPlugInScanner__";
    fs::path noted = tree.tmp / "intruder.txt";
    std::vector<std::string> env = tree.scan_env();
    env.insert(env.end(), {"VELK_SCAN_JOBS=4", "VELK_SCAN_TIMEOUT=30", "VELK_TEST_SLOW_MS=1500",
                           "VELK_TEST_PIPE=" + pipe.string(), "VELK_TEST_INTRUDER_FILE=" + noted.string()});

    fs::path output = tree.tmp / "scan.txt";
    VelkhostRun host({"--yes", "--on-timeout", "skip", "scan", "full"}, env, output);
    std::string named = wait_for_probes(tree.folders.prefs / "VST_Dead_64.txt", output);
    EXPECT_NE(named.find("Slow"), std::string::npos) << named;
    EXPECT_EQ(outsider_speaks(pipe, "{\"status\":\"timeout\",\"format\":\"VST\",\"current\":\"OUTSIDER\","
                                    "\"progress\":0.5}\n"),
              0)
        << "the host answered another process, or its pipe was not there";
    ASSERT_EQ(host.wait(), 0) << testsupport::read_file(output);

    std::string text = testsupport::read_file(output);
    EXPECT_EQ(text.find("INJECTED"), std::string::npos) << text;
    EXPECT_EQ(text.find("OUTSIDER"), std::string::npos) << text;
    EXPECT_EQ(text.find("skipped "), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "velkhost: refused a connection to the pipe"), 2u) << text;
    EXPECT_EQ(testsupport::read_file(noted), "got [] eof\n");
    EXPECT_TRUE(listed({"list", "vst", "blacklist"}, "plug_vst_blacklisted").empty());
    EXPECT_EQ(listed({"list", "vst", "effects"}, "plug_vst"), names);
}

// A host killed outright in the middle of a scan takes its scanner and every
// probe with it, and what was described by then is kept.
TEST(ScannerUnderVelkhost, AKilledHostLeavesNothingRunning)
{
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";
    ScanTree tree;
    tree.add_vst("SlowA", fixture("Slow"));
    tree.add_vst("SlowB", fixture("Slow"));
    tree.add_vst("TestEcho", fixture("TestEcho"));
    std::vector<std::string> env = tree.scan_env();
    env.insert(env.end(), {"VELK_SCAN_JOBS=3", "VELK_SCAN_TIMEOUT=120", "VELK_TEST_SLOW_MS=60000"});

    fs::path output = tree.tmp / "scan.txt";
    VelkhostRun host({"--yes", "scan", "full"}, env, output);
    ASSERT_NE(wait_for_probes(tree.folders.prefs / "VST_Dead_64.txt", output), "");
    std::vector<pid_t> below;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    // The scanner, a guard and a loader for each slow probe.
    while (Clock::now() < deadline && (below = testsupport::descendants(host.pid())).size() < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(below.size(), 5u) << testsupport::read_file(output);
    // The line of its end names the plug-in; the one of its start names the
    // bundle, "TestEcho.vst", whose probe may not have ended yet.
    while (Clock::now() < deadline &&
           testsupport::read_file(output).find("scanning VST TestEcho\n") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    host.kill_outright();
    const std::set<pid_t> left = still_running_after_30s(below);
    EXPECT_TRUE(left.empty()) << left.size() << " of " << below.size() << " still run";
    KnownFile known = tree.known("VST_Scanned_64.xml");
    EXPECT_TRUE(known.find("TestEcho")) << "what was described was lost";
    EXPECT_TRUE(known.blacklist.empty());
}

// From a real scan to the answer a user reads: each faulty plug-in is
// blacklisted for its own reason, and `why` gives that reason, plain and in
// JSON. The hang is let run out in the first scan and skipped in the second.
TEST(ScannerUnderVelkhost, WhyTellsEachBlacklistedPlugInsOwnReason)
{
    ScanTree tree;
    tree.add_vst("TestEcho", fixture("TestEcho"));
    tree.add_vst("CrashEntry", fixture("CrashEntry"));
    tree.add_vst("Unresolved", fixture("Unresolved"));
    tree.add_vst("Stuck", fixture("HangOpen"));
    fs::create_directories(tree.vst_dir / "Hollow.vst/Contents");

    // Two seconds: a slow probe that ends is not taken for the hang.
    const std::vector<std::string> env = crashes_stay_crashes(tree.scan_env(4, 2));
    const std::string velkhost = testsupport::velkhost_path().string();
    auto first = testsupport::run({velkhost, "--yes", "--on-timeout", "wait", "scan", "full"}, env);
    ASSERT_EQ(first.status, 0) << first.err;
    tree.add_vst("Skippy", fixture("HangOpen"));
    auto second = testsupport::run({velkhost, "--on-timeout", "skip", "scan"}, env);
    ASSERT_EQ(second.status, 0) << second.err;

    struct Case {
        const char *name, *reason, *said;
    };
    const Case cases[] = {
        {"CrashEntry", "crashed", "crashed (signal 11, Segmentation fault)"},
        {"Unresolved", "load-failed", "failed to load: "},
        {"Stuck", "timed-out", "timed out after 2 s"},
        {"Hollow", "no-binary", "no binary for this machine"},
        {"Skippy", "skipped", "skipped by you at the Scan Timeout question"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = testsupport::run(testsupport::velkhost_command({"why", c.name}));
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_NE(plain.out.find(std::string("blacklisted: ") + c.said), std::string::npos) << plain.out;

        auto json = testsupport::run(testsupport::velkhost_command({"--json", "why", c.name}));
        rapidjson::Document d;
        d.Parse(json.out.c_str());
        ASSERT_TRUE(d.IsObject() && d.HasMember("plugins") && d["plugins"].IsArray() && !d["plugins"].Empty())
            << json.out;
        const rapidjson::Value &p = d["plugins"][0];
        ASSERT_TRUE(p.HasMember("blacklisted") && p["blacklisted"].IsObject()) << json.out;
        const rapidjson::Value &note = p["blacklisted"]["reason"];
        ASSERT_TRUE(note.IsObject()) << json.out;
        EXPECT_STREQ(note["reason"].GetString(), c.reason) << json.out;
        EXPECT_TRUE(note.HasMember("at") && note["at"].IsString()) << json.out;
    }
    auto echo = testsupport::run(testsupport::velkhost_command({"why", "TestEcho"}));
    EXPECT_EQ(echo.out.find("blacklisted:"), std::string::npos) << echo.out;
}

namespace {

// Gives tree and everything in it to user, who can then reach it.
void give_to(const fs::path &tree, const testsupport::UnprivilegedUser &user)
{
    EXPECT_EQ(chmod(tree.c_str(), 0711), 0);
    EXPECT_EQ(lchown(tree.c_str(), user.uid, user.gid), 0);
    for (const auto &entry : fs::recursive_directory_iterator(tree))
        EXPECT_EQ(lchown(entry.path().c_str(), user.uid, user.gid), 0) << entry.path();
}

// The plug-in and blacklist entries of a known-plug-ins file.
std::pair<std::set<std::string>, std::set<std::string>> entries_of(const KnownFile &known)
{
    std::set<std::string> files;
    for (const Attrs &plugin : known.plugins)
        files.insert(plugin.at("file"));
    return {files, std::set<std::string>(known.blacklist.begin(), known.blacklist.end())};
}

}  // namespace

// A folder that cannot be opened (mode 000, velkhost run as nobody), below a
// maker folder, the top VST folder itself, or a folder above it, hides
// plug-ins that are still installed: a start-up and a default scan each keep
// every VST record, the known-plug-ins entries and the blacklist, also of a
// bundle that is gone from below that folder, and say once which folder and
// why. Readable again, the same run deletes what is stale as it always did:
// the record of the bundle gone, which the start-up's walk wrote and the
// scan's import.
TEST(ScannerUnderVelkhost, AFolderThatCannotBeReadKeepsRecordsEntriesAndBlacklist)
{
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";
    const std::string kStartup = "vesper: the VST plug-in folders could not be scanned completely (";
    const std::string kKept = "); no VST record is deleted this time";
    const std::string kScanner = "VelkPlugInScanner: cannot read ";
    const std::string kScannerKept = " (Permission denied); what the VST_Scanned_64.xml file lists below it is kept "
                                     "as it was";
    const std::string kHidden = "VelkPlugInScanner: cannot reach the local plug-in folder (a folder on its path "
                                "cannot be searched); what the VST_Scanned_64.xml file lists is kept as it was";
    struct Case {
        const char *what;
        const char *closed;                // below the VST folder; "" for the folder itself
        std::vector<std::string> run;      // velkhost's command
        // What the run says once, given the closed folder's path and the VST folder's.
        std::function<std::string(const std::string &, const std::string &)> line;
        std::set<std::string> stale;       // the records that go once the folder is readable
    };
    const auto cannot_open = [&](const std::string &closed, const std::string &) {
        return kStartup + "cannot open " + closed + ": Permission denied" + kKept;
    };
    const auto cannot_reach = [&](const std::string &, const std::string &) {
        return kStartup + "cannot reach the local plug-in folder: a folder on its path cannot be searched" + kKept;
    };
    const auto cannot_read = [&](const std::string &closed, const std::string &) {
        return kScanner + closed + kScannerKept;
    };
    const auto cannot_read_vst = [&](const std::string &, const std::string &vst) {
        return kScanner + vst + kScannerKept;
    };
    const auto cannot_reach_domain = [&](const std::string &, const std::string &) { return kHidden; };
    const Case cases[] = {
        {"start-up, a folder below a maker folder", "Acme/Inner", {"startup"}, cannot_open, {"Gone.vstinfo"}},
        {"start-up, the top VST folder", "", {"startup"}, cannot_open, {"Gone.vstinfo"}},
        {"start-up, the plug-ins folder above it", "..", {"startup"}, cannot_reach, {"Gone.vstinfo"}},
        {"start-up, a folder further up", "../..", {"startup"}, cannot_reach, {"Gone.vstinfo"}},
        {"default scan, a folder below a maker folder", "Acme/Inner", {"scan"}, cannot_read, {"TestSynth.vstinfo"}},
        {"default scan, the top VST folder", "", {"scan"}, cannot_read, {"TestSynth.vstinfo"}},
        {"default scan, the plug-ins folder above it", "..", {"scan"}, cannot_read_vst, {"TestSynth.vstinfo"}},
        {"default scan, a folder further up", "../..", {"scan"}, cannot_reach_domain, {"TestSynth.vstinfo"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScanTree tree;
        const fs::path inner = tree.vst_dir / "Acme/Inner";
        for (const auto &[name, library] : {std::pair{"Echo", "TestEcho"}, std::pair{"Gone", "TestSynth"}}) {
            fs::path bin = inner / (std::string(name) + ".vst") / "Contents/x86_64-linux";
            fs::create_directories(bin);
            fs::copy_file(fixture(library), bin / (std::string(name) + ".so"));
        }
        fs::create_directories(inner / "Hollow.vst/Contents");   // no binary: blacklisted
        tree.add_vst3("Twin", fixture("Twin"));
        std::vector<std::string> env = tree.scan_env();
        fs::create_directories(tree.tmp / "probes");
        env.push_back("TMPDIR=" + (tree.tmp / "probes").string());
        const testsupport::UnprivilegedUser user = testsupport::unprivileged_user();
        if (!user.missing.empty())
            SKIP_FOR_MISSING_FIXTURE(user.missing);
        give_to(tree.tmp.path(), user);
        auto velkhost = [&](const std::vector<std::string> &args) {
            testsupport::RunResult r = testsupport::run(user.command(testsupport::velkhost_command(args)), env);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            return r.out + r.err;
        };

        velkhost({"--yes", "scan", "full"});
        // The full scan's yes turned complete scanning on; start-up walks under fast scanning.
        velkhost({"config", "vstscanmode", "0"});
        velkhost(c.run);
        const fs::path records = tree.folders.prefs / "VSTs";
        const std::vector<std::string> all = testsupport::list_dir(records);
        for (const std::string &name : c.stale)
            ASSERT_TRUE(std::find(all.begin(), all.end(), name) != all.end()) << name;
        const auto entries = entries_of(tree.known("VST_Scanned_64.xml"));
        ASSERT_EQ(entries.first.size(), 2u);
        ASSERT_EQ(entries.second, (std::set<std::string>{(inner / "Hollow.vst").string()}));
        const std::string blacklist = testsupport::read_file(records / "_Blacklisted.json");
        ASSERT_NE(blacklist.find("Hollow.vst"), std::string::npos) << blacklist;
        const std::vector<std::string> vst3_records = testsupport::list_dir(tree.folders.prefs / "VST3s");

        fs::remove_all(inner / "Gone.vst");
        const fs::path closed = tree.vst_dir / c.closed;
        ASSERT_EQ(chmod(closed.c_str(), 0), 0);
        std::string said = velkhost(c.run);
        const auto without_slash = [](const fs::path &path) {
            std::string text = path.lexically_normal().string();
            return text.ends_with('/') ? text.substr(0, text.size() - 1) : text;
        };
        const std::string line = c.line(without_slash(closed), without_slash(tree.vst_dir));
        EXPECT_EQ(count_of(said, line), 1u) << line << "\n" << said;
        EXPECT_EQ(count_of(said, c.run[0] == "scan" ? "the VST_Scanned_64.xml file lists" : kStartup), 1u) << said;
        EXPECT_EQ(testsupport::list_dir(records), all);
        EXPECT_EQ(entries_of(tree.known("VST_Scanned_64.xml")), entries);
        EXPECT_EQ(testsupport::read_file(records / "_Blacklisted.json"), blacklist);
        EXPECT_EQ(testsupport::list_dir(tree.folders.prefs / "VST3s"), vst3_records);

        ASSERT_EQ(chmod(closed.c_str(), 0755), 0);
        said = velkhost(c.run);
        EXPECT_EQ(count_of(said, line), 0u) << said;
        std::vector<std::string> left = all;
        std::erase_if(left, [&](const std::string &name) { return c.stale.count(name) > 0; });
        EXPECT_EQ(testsupport::list_dir(records), left);
        EXPECT_EQ(testsupport::read_file(records / "_Blacklisted.json"), blacklist);
    }
}

// A cancelled scan leaves its progress file behind. The next scan is
// another and counts from 0, while a relaunch within it (after a skip) goes
// on from where its first launch was: the scanner's progress never goes back.
TEST(ScannerUnderVelkhost, ACancelledScanDoesNotSetWhereTheNextOneStartsCounting)
{
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";
    ScanTree tree;
    for (const char *name : {"SlowA", "SlowB", "SlowC", "SlowD", "SlowE", "SlowF"})
        tree.add_vst(name, fixture("Slow"));
    std::vector<std::string> env = tree.scan_env(1, 30);
    env.push_back("VELK_TEST_SLOW_MS=500");
    const fs::path progress_file = tree.folders.prefs / "VelkPlugInScanner_Progress.txt";

    fs::path output = tree.tmp / "cancelled.txt";
    double cancelled_at = 0;
    {
        VelkhostRun host({"scan"}, env, output);
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (cancelled_at < 0.3 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (const PrintedStatus &s : printed_statuses(testsupport::read_file(output)))
                if (!is_supervisor_status(s.status))
                    cancelled_at = std::max(cancelled_at, s.progress);
        }
        ASSERT_GE(cancelled_at, 0.3) << testsupport::read_file(output);
        host.interrupt();
        ASSERT_EQ(host.wait(), 8) << testsupport::read_file(output);
    }
    ASSERT_TRUE(fs::exists(progress_file)) << "the cancel left no progress behind to be misread";

    // Last by name: its skip comes once the others are done.
    tree.add_vst("ZStuck", fixture("HangOpen"));
    env = tree.scan_env(1, 2);
    env.push_back("VELK_TEST_SLOW_MS=300");
    auto next = testsupport::run({testsupport::velkhost_path().string(), "--on-timeout", "skip", "scan"}, env);
    ASSERT_EQ(next.status, 0) << next.err;
    std::vector<PrintedStatus> scanner_lines;
    double before_kill = -1;
    for (const PrintedStatus &s : printed_statuses(next.out)) {
        if (s.status == "killed" && before_kill < 0)
            before_kill = scanner_lines.empty() ? 0 : scanner_lines.back().progress;
        if (!is_supervisor_status(s.status))
            scanner_lines.push_back(s);
    }
    ASSERT_FALSE(scanner_lines.empty()) << next.out;
    EXPECT_EQ(scanner_lines.front().progress, 0.0) << next.out;
    EXPECT_GT(before_kill, 0.5) << "no relaunch after work done:\n" << next.out;
    for (size_t i = 1; i < scanner_lines.size(); ++i)
        EXPECT_GE(scanner_lines[i].progress, scanner_lines[i - 1].progress) << i << "\n" << next.out;
    EXPECT_EQ(scanner_lines.back().status, "done") << next.out;
    EXPECT_EQ(scanner_lines.back().progress, 1.0) << next.out;
    EXPECT_GE(count_of(next.out, " startup "), 2u) << next.out;
    EXPECT_FALSE(fs::exists(progress_file));
}

// After a skip the host kills the scanner with other probes in flight; a
// host that ends before the relaunch leaves what the scanner saved. Once
// the skip is saved no guard file is left, so the next start-up imports the
// format (the skip's blacklisting shows), and a later scan describes the
// plug-ins that were cut off.
TEST(ScannerUnderVelkhost, ASkipNotFollowedByARelaunchLeavesTheFormatImported)
{
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";
    ScanTree tree;
    fs::path hang = tree.add_vst("AHang", fixture("HangOpen"));
    tree.add_vst("SlowB", fixture("Slow"));
    tree.add_vst("SlowC", fixture("Slow"));
    const fs::path guard = tree.folders.prefs / "VST_Dead_64.txt";
    {
        HostEnd host;
        // All three at once; the slow ones open long after the hang's timeout.
        pid_t pid = spawn_scanner(tree, {"VELK_SCAN_JOBS=3", "VELK_SCAN_TIMEOUT=2", "VELK_TEST_SLOW_MS=60000"}, "");
        StatusLine line;
        bool sent = false;
        while (line.status != "skipped" && host.next(&line)) {
            if (!sent && line.status == "timeout" && line.bundle == "AHang.vst")
                sent = host.send('t');
        }
        ASSERT_EQ(line.status, "skipped");
        EXPECT_EQ(line.bundle, "AHang.vst");
        // What the host does on a skip, and no relaunch follows.
        kill(pid, SIGKILL);
        wait_exit(pid);
    }
    EXPECT_FALSE(fs::exists(guard)) << testsupport::read_file(guard);
    EXPECT_EQ(tree.known("VST_Scanned_64.xml").blacklist, (std::vector<std::string> {hang.string()}));

    const std::string velkhost = testsupport::velkhost_path().string();
    ASSERT_EQ(testsupport::run({velkhost, "config", "vstscanmode", "0"}).status, 0);
    auto startup = testsupport::run({velkhost, "startup"});
    ASSERT_EQ(startup.status, 0) << startup.err;
    EXPECT_EQ(listed({"list", "vst", "blacklist"}, "plug_vst_blacklisted"), (std::set<std::string> {"AHang.vst"}));

    std::vector<std::string> env = tree.scan_env(3, 30);
    env.push_back("VELK_TEST_SLOW_MS=300");
    auto scan = testsupport::run({velkhost, "scan"}, env);
    ASSERT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(tree.known("VST_Scanned_64.xml").names(), (std::set<std::string> {"SlowB", "SlowC"}));
    EXPECT_EQ(listed({"list", "vst", "blacklist"}, "plug_vst_blacklisted"), (std::set<std::string> {"AHang.vst"}));
    EXPECT_FALSE(fs::exists(guard));
}

// A disk that runs full half-way through a scan, with room left for the
// scanner's small files but not for its known-plug-ins file: every launch
// after it probes and reports progress, and saves nothing. The scan ends
// after three such launches in a row with the module's line and exit status
// 5, and nothing is lost: the known-plug-ins file holds what was saved
// before the disk ran full, and the records stay whole.
TEST(ScannerUnderVelkhost, ADiskThatRunsFullDuringAScanEndsItAfterThreeLaunchesThatSaveNothing)
{
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";
    ScanTree tree;
    // By name, one at a time: fifteen saved (after every five), then the
    // filler, which leaves one page free.
    std::set<std::string> before_fill;
    for (int i = 0; i < 40; ++i) {
        char name[16];
        snprintf(name, sizeof name, "%s%02d", i < 15 ? "A" : "C", i);
        if (i == 15)
            tree.add_vst("B15Fill", fixture("FillDisk"));
        else
            tree.add_vst(name, fixture("Slow"));
        if (i < 15)
            before_fill.insert(name);
    }
    const fs::path mount = tree.tmp / "small";
    testsupport::SmallTmpfs small(mount, 1024 * 1024);
    SKIP_WITHOUT_TMPFS(small);
    const fs::path prefs = mount / "prefs";
    std::vector<std::string> env = tree.scan_env(1, 30);
    env.insert(env.end(), {"VELK_TEST_SLOW_MS=5", "VELK_TEST_FILL_FILE=" + (mount / "fill").string(),
                           "VELK_TEST_FILL_LEAVE=4096"});
    const std::string velkhost = testsupport::velkhost_path().string();
    // The fast start-up's records, which the failed scan must leave whole.
    auto startup = small.run({velkhost, "--prefs", prefs.string(), "startup"}, env);
    ASSERT_EQ(startup.status, 0) << startup.err;
    const std::vector<std::string> records = testsupport::list_dir(small.outside(prefs / "VSTs"));
    ASSERT_EQ(records.size(), 40u);

    auto scan = small.run({"/usr/bin/timeout", "120", velkhost, "--prefs", prefs.string(), "--yes", "scan", "full"},
                          env);
    EXPECT_EQ(scan.status, 5) << scan.err;
    EXPECT_TRUE(testsupport::tells_scan_given_up(scan.err));
    // The first launch saved fifteen; the three after it saved nothing.
    const size_t launches = count_of(scan.out, " startup ");
    EXPECT_GE(launches, 3u) << scan.out;
    EXPECT_LE(launches, 5u) << scan.out;
    EXPECT_LE(count_of(scan.err, "VelkPlugInScanner: cannot write "), launches) << scan.err;
    std::multiset<std::string> loads = tree.new_loads();
    EXPECT_LE(loads.count("B15Fill"), launches);

    const fs::path known = small.outside(prefs / "VST_Scanned_64.xml");
    const std::string text = testsupport::read_file(known);
    EXPECT_NE(text.find("</KNOWNPLUGINS>"), std::string::npos) << text;
    std::set<std::string> saved;
    for (size_t at = text.find("<PLUGIN name=\""); at != std::string::npos; at = text.find("<PLUGIN name=\"", at + 1)) {
        const size_t from = at + 14;
        saved.insert(text.substr(from, text.find('"', from) - from));
    }
    EXPECT_EQ(saved, before_fill) << text;
    EXPECT_EQ(testsupport::list_dir(small.outside(prefs / "VSTs")), records);
    for (const std::string &name : records) {
        const std::string record = testsupport::read_file(small.outside(prefs / "VSTs" / name));
        rapidjson::Document doc;
        doc.Parse(record.c_str(), record.size());
        EXPECT_TRUE(!doc.HasParseError() && doc.IsObject()) << name << ": " << record;
    }
}

// A plug-in that kills its scanner (SIGKILL, from out of its probe) beside
// healthy ones and a slow innocent one, all probed at once: after the first
// death the plug-ins that were in flight are probed one at a time, so the
// second death names the killer alone. It is blacklisted with its own
// reason, everything else is described, the slow one too, and the next scan
// is clean.
TEST(ScannerUnderVelkhost, APlugInThatKillsItsScannerIsBlacklistedForItAndTheScanGoesOn)
{
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";
    ScanTree tree;
    std::set<std::string> healthy = {"Lagging"};
    tree.add_vst("Lagging", fixture("Slow"));
    tree.add_vst("Killer", fixture("KillScanner"));
    for (const char *name : {"Echo1", "Echo2", "Echo3", "Echo4", "Echo5", "Echo6"}) {
        tree.add_vst(name, fixture("Slow"));
        healthy.insert(name);
    }
    std::vector<std::string> env = tree.scan_env(8, 30);
    env.insert(env.end(), {"VELK_TEST_SLOW_MS=20", "VELK_TEST_SLOW_MS_Lagging=1500"});
    const std::string velkhost = testsupport::velkhost_path().string();

    auto scan = testsupport::run({"/usr/bin/timeout", "120", velkhost, "--yes", "scan", "full"}, env);
    ASSERT_EQ(scan.status, 0) << scan.out << scan.err;
    EXPECT_NE(scan.out.find("blacklisted VST Killer.vst"), std::string::npos) << scan.out;
    const size_t launches = count_of(scan.out, " startup ");
    EXPECT_GE(launches, 3u) << scan.out;
    EXPECT_LE(launches, 4u) << scan.out;
    EXPECT_NE(scan.err.find("Killer.vst: the scanner died while probing it"), std::string::npos) << scan.err;
    std::multiset<std::string> loads = tree.new_loads();
    EXPECT_EQ(loads.count("Killer"), 2u);
    for (const std::string &name : healthy)
        EXPECT_LE(loads.count(name), 3u) << name;

    EXPECT_EQ(listed({"list", "vst", "blacklist"}, "plug_vst_blacklisted"), (std::set<std::string> {"Killer.vst"}));
    EXPECT_EQ(listed({"list", "vst", "effects"}, "plug_vst"), healthy);
    EXPECT_EQ(reasons_noted(tree.folders.prefs), (std::map<std::string, std::string> {{"Killer.vst", "scanner-died"}}));
    auto why = testsupport::run({velkhost, "why", "Killer"}, env);
    EXPECT_NE(why.out.find("blacklisted: the scanner died while probing it"), std::string::npos) << why.out << why.err;
    for (const char *left : {"VST_Dead_64.txt", "VelkPlugInScanner_Suspects.txt", "VelkPlugInScanner_Progress.txt"})
        EXPECT_FALSE(fs::exists(tree.folders.prefs / left)) << left;

    // The next scan probes what changed, and nothing kills it.
    fs::last_write_time(tree.vst_dir / "Echo1.vst",
                        fs::last_write_time(tree.vst_dir / "Echo1.vst") + std::chrono::seconds(10));
    auto next = testsupport::run({"/usr/bin/timeout", "120", velkhost, "scan"}, env);
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(count_of(next.out, " startup "), 1u) << next.out;
    EXPECT_EQ(tree.new_loads(), (std::multiset<std::string> {"Echo1"}));
    EXPECT_EQ(listed({"list", "vst", "blacklist"}, "plug_vst_blacklisted"), (std::set<std::string> {"Killer.vst"}));
    EXPECT_EQ(listed({"list", "vst", "effects"}, "plug_vst"), healthy);
}

namespace {

pid_t parent_of(pid_t pid)
{
    std::string stat = testsupport::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 4 > stat.size())
        return 0;
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    return pid_t(parent);
}

}  // namespace

// A process of the same user takes the pipe's path over in the middle of a
// scan whose timeouts are answered with skips, and kills the scanner once.
// The host does not relaunch into the impostor's socket: it says so in one
// line and stops the scan; velkhost says the scan stopped and exits with 5.
// No plug-in is blamed, the impostor hears from nobody, nothing is left
// running, and the impostor's socket is left where it is.
TEST(ScannerUnderVelkhost, AnImpostorOnThePipesPathStopsTheScanAndBlamesNobody)
{
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";
    ScanTree tree;
    for (const char *name : {"SlowA", "SlowB", "SlowC", "SlowD", "SlowE", "SlowF", "SlowG", "SlowH"})
        tree.add_vst(name, fixture("Slow"));
    fs::path pipe = tree.folders.runtime / "__VelkPlugInScanner__";
    std::vector<std::string> env = tree.scan_env();
    env.insert(env.end(), {"VELK_SCAN_JOBS=2", "VELK_SCAN_TIMEOUT=30", "VELK_TEST_SLOW_MS=3000"});

    fs::path output = tree.tmp / "scan.txt";
    VelkhostRun host({"--yes", "--on-timeout", "skip", "scan", "full"}, env, output);
    ASSERT_NE(wait_for_probes(tree.folders.prefs / "VST_Dead_64.txt", output), "") << testsupport::read_file(output);
    std::vector<pid_t> below = testsupport::descendants(host.pid());
    pid_t scanner = 0;
    for (pid_t pid : below)
        if (parent_of(pid) == host.pid())
            scanner = pid;
    ASSERT_GT(scanner, 0) << testsupport::read_file(output);

    fs::path report = tree.tmp / "impostor.txt";
    Impostor impostor(pipe, report);
    ASSERT_TRUE(impostor.listening());
    kill(scanner, SIGKILL);
    EXPECT_EQ(host.wait(), 5) << testsupport::read_file(output);

    std::string text = testsupport::read_file(output);
    EXPECT_EQ(count_of(text, "vesper: the scanner pipe " + pipe.string() +
                                 " was replaced by another process's; the scan is stopped\n"),
              1u)
        << text;
    EXPECT_NE(text.find("velkhost: the scan stopped before it finished\n"), std::string::npos) << text;
    size_t launches = 0;
    for (const PrintedStatus &s : printed_statuses(text)) {
        EXPECT_NE(s.status, "finished") << text;
        EXPECT_NE(s.status, "skipped") << text;
        launches += s.status == "startup";
    }
    EXPECT_EQ(launches, 1u) << "the scanner was relaunched onto the impostor's pipe\n" << text;
    EXPECT_EQ(testsupport::read_file(report), "") << "the impostor was spoken to";
    struct stat st {};
    EXPECT_TRUE(lstat(pipe.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) << "the host removed the impostor's socket";

    KnownFile known = tree.known("VST_Scanned_64.xml");
    EXPECT_TRUE(known.blacklist.empty()) << known.blacklist.front();
    EXPECT_EQ(testsupport::read_file(tree.folders.prefs / "VelkPlugInScanner_Bookkeeping.json").find("skipped"),
              std::string::npos);
    const std::set<pid_t> left = still_running_after_30s(below);
    EXPECT_TRUE(left.empty()) << left.size() << " of " << below.size() << " still run";
}
