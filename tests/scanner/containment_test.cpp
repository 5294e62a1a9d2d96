// What a plug-in can reach from its probe: the processes it starts end with
// the probe, its memory is bounded, it sees none of the host's variables and
// runs in a throwaway home, and its report cannot claim another format. The
// scanner's own working folder cannot be blocked by anyone else's.
#include "scanner_tree.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace scannertest;
using Clock = std::chrono::steady_clock;

namespace {

// Gone, or a zombie about to be collected.
bool process_gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

bool wait_until_gone(pid_t pid, int seconds)
{
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!process_gone(pid) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return process_gone(pid);
}

// The pids that the escapee fixtures wrote, two a line.
std::vector<pid_t> escapee_pids(const fs::path &file)
{
    std::vector<pid_t> pids;
    std::istringstream in(testsupport::read_file(file));
    long pid = 0;
    while (in >> pid)
        pids.push_back(pid_t(pid));
    return pids;
}

void kill_strays(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids)
        kill(pid, SIGKILL);
}

}  // namespace

// A plug-in that starts a process in a session of its own, which starts one
// more: both end with the probe, whether the probe ends by itself or is
// killed at its timeout, and the scan goes on.
TEST(ScannerContainment, ProcessesAPlugInStartsInASessionOfTheirOwnEndWithItsProbe)
{
    struct Case {
        const char *fixture;
        bool described;   // ends normally; else hangs until its timeout
    };
    for (const Case &c : {Case {"Escapee", true}, Case {"EscapeeHang", false}}) {
        SCOPED_TRACE(c.fixture);
        ScanTree tree;
        fs::path bundle = tree.add_vst(c.fixture, fixture(c.fixture));
        tree.add_vst("TestEcho", fixture("TestEcho"));
        fs::path pid_file = tree.tmp / "escapees.pid";

        auto result = tree.scan({"--full"}, {"VELK_TEST_ESCAPEE_PIDS=" + pid_file.string()});
        std::vector<pid_t> pids = escapee_pids(pid_file);
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(pids.size(), 2u) << "the fixture did not start its processes";
        for (pid_t pid : pids)
            EXPECT_TRUE(process_gone(pid)) << pid << " outlived the scan";
        kill_strays(pids);

        KnownFile vst = tree.known("VST_Scanned_64.xml");
        EXPECT_NE(vst.find("TestEcho"), nullptr);
        EXPECT_EQ(vst.find(c.fixture) != nullptr, c.described);
        EXPECT_EQ(vst.blacklist, c.described ? std::vector<std::string> {}
                                             : std::vector<std::string> {bundle.string()});
    }
}

// The scanner killed outright while the plug-in hangs: its probe takes the
// processes outside its group with it too.
TEST(ScannerContainment, ProcessesInASessionOfTheirOwnEndWhenTheScannerIsKilled)
{
    ScanTree tree;
    tree.add_vst("EscapeeHang", fixture("EscapeeHang"));
    fs::path pid_file = tree.tmp / "escapees.pid";
    pid_t scanner = tree.start_scan("--full", {"VELK_SCAN_TIMEOUT=60",
                                              "VELK_TEST_ESCAPEE_PIDS=" + pid_file.string()});
    ASSERT_GT(scanner, 0);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (escapee_pids(pid_file).size() < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<pid_t> pids = escapee_pids(pid_file);
    kill(scanner, SIGKILL);
    int status = 0;
    waitpid(scanner, &status, 0);
    ASSERT_EQ(pids.size(), 2u) << "the fixture did not start its processes";
    for (pid_t pid : pids)
        EXPECT_TRUE(wait_until_gone(pid, 10)) << pid << " outlived the scanner";
    kill_strays(pids);
}

// A plug-in that takes 1 GiB fails its probe under a bound of 64 MiB, set
// in the environment, and is described without one, set on the command line.
TEST(ScannerContainment, APlugInOverTheMemoryBoundFailsItsProbe)
{
    if (sanitized_build())
        GTEST_SKIP() << "sanitizer runtimes reserve more address space than any bound";
    struct Case {
        std::vector<std::string> options, env;
        bool described;
    };
    const Case cases[] = {
        {{"--full"}, {"VELK_SCAN_MEMORY=64"}, false},
        {{"--full", "--memory", "0"}, {"VELK_SCAN_MEMORY=64"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.described ? "no bound" : "64 MiB");
        ScanTree tree;
        fs::path greedy = tree.add_vst("Greedy", fixture("Greedy"));
        tree.add_vst("TestEcho", fixture("TestEcho"));
        auto result = tree.scan(c.options, c.env);
        ASSERT_EQ(result.status, 0) << result.err;
        KnownFile vst = tree.known("VST_Scanned_64.xml");
        EXPECT_NE(vst.find("TestEcho"), nullptr);
        EXPECT_EQ(vst.find("Greedy") != nullptr, c.described);
        EXPECT_EQ(vst.blacklist, c.described ? std::vector<std::string> {}
                                             : std::vector<std::string> {greedy.string()});
    }
}

// The plug-in notes its working folder and environment: it runs in a fresh
// private home of this scanner in the temporary folder, with none of the
// host's variables (its folders, the pipe's location) and a runtime folder
// inside that home; the home is gone after the scan.
TEST(ScannerContainment, APlugInRunsInAThrowawayHomeWithoutTheHostsVariables)
{
    ScanTree tree;
    tree.add_vst("Onlooker", fixture("Onlooker"));
    fs::path tmp = tree.tmp / "tmp", seen = tree.tmp / "seen.txt";
    fs::create_directories(tmp);
    ASSERT_NE(getenv("VELK_RUNTIME_DIR"), nullptr);   // set by the tree, passed to the scanner
    auto result = tree.scan({"--full"}, {"TMPDIR=" + tmp.string(),
                                         "XDG_RUNTIME_DIR=" + (tree.tmp / "xdg").string(),
                                         "VELK_TEST_ONLOOKER_FILE=" + seen.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_NE(tree.known("VST_Scanned_64.xml").find("Onlooker"), nullptr);

    std::map<std::string, std::string> values;
    std::set<std::string> variables;
    std::istringstream lines(testsupport::read_file(seen));
    std::string key, value;
    while (lines >> key && std::getline(lines, value)) {
        value = value.empty() ? value : value.substr(1);
        if (key == "var")
            variables.insert(value);
        else
            values[key] = value;
    }
    fs::path home = values["home"];
    EXPECT_EQ(home.parent_path(), tmp);
    EXPECT_TRUE(home.filename().string().starts_with("velkscan-")) << home;
    EXPECT_EQ(values["cwd"], home.string());
    EXPECT_EQ(fs::path(values["runtime"]).parent_path(), home);
    // The host's variables (VELK_SCAN_*, VELK_PREFS, VELK_RUNTIME_DIR, ... are
    // all set here) are gone; the test suites' own stay, also any that the
    // suite's runner set (VELK_TEST_FILTER).
    EXPECT_TRUE(variables.count("VELK_TEST_ONLOOKER_FILE") && variables.count("VELK_TEST_PROBE_LOG"));
    for (const std::string &name : variables)
        EXPECT_TRUE(name.starts_with("VELK_TEST_")) << name;
    EXPECT_FALSE(fs::exists(home)) << "the probes' home outlived the scan";
}

// A report that describes a plug-in of another format than the bundle's is
// refused, with the reason, and the scan goes on.
TEST(ScannerContainment, AReportOfAnotherFormatIsRefused)
{
    ScanTree tree;
    fs::path forger = tree.add_vst("Forger", fixture("Forger"));
    tree.add_vst("TestEcho", fixture("TestEcho"));
    auto result = tree.scan({"--full"});
    ASSERT_EQ(result.status, 0) << result.err;
    KnownFile vst = tree.known("VST_Scanned_64.xml");
    EXPECT_EQ(vst.names(), (std::set<std::string> {"TestEcho"}));
    EXPECT_EQ(vst.blacklist, (std::vector<std::string> {forger.string()}));
    EXPECT_NE(result.err.find("report of format VST3 for a VST bundle"), std::string::npos) << result.err;
    EXPECT_TRUE(tree.known("VST3_Scanned_64.xml").plugins.empty());
}

// The temporary folder holds what others left: a folder at the fixed name
// that older scanners used, open to all; the home of a dead scanner of ours,
// which is removed; one that is a link, one of a live process, and (as
// root) one of another user, which are left as they are. The scan runs.
TEST(ScannerContainment, FoldersLeftInTheTemporaryFolderDoNotStopTheScan)
{
    ScanTree tree;
    tree.add_vst("TestEcho", fixture("TestEcho"));
    fs::path tmp = tree.tmp / "tmp", elsewhere = tree.tmp / "elsewhere";
    std::string dead = std::to_string(testsupport::dead_pid());
    fs::path fixed = tmp / ("velkscan-" + std::to_string(getuid()));
    fs::path ours = tmp / ("velkscan-" + dead + "-a1b2c3");
    fs::path link = tmp / ("velkscan-" + dead + "-d4e5f6");
    fs::path live = tmp / ("velkscan-" + std::to_string(getpid()) + "-g7h8i9");
    fs::path others = tmp / ("velkscan-" + dead + "-j0k1l2");
    for (const fs::path &dir : {fixed, ours, live, elsewhere})
        testsupport::write_file(dir / "file", "x");
    ASSERT_EQ(chmod(fixed.c_str(), 0777), 0);
    fs::create_directory_symlink(elsewhere, link);
    std::set<std::string> kept = {fixed.filename(), link.filename(), live.filename()};
    if (geteuid() == 0) {
        testsupport::write_file(others / "file", "x");
        ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
        kept.insert(others.filename());
    }

    auto result = tree.scan({"--full"}, {"TMPDIR=" + tmp.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(tree.known("VST_Scanned_64.xml").find("TestEcho"), nullptr);
    std::vector<std::string> left = testsupport::list_dir(tmp);
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), kept);
    EXPECT_TRUE(fs::exists(elsewhere / "file"));
    EXPECT_TRUE(fs::exists(fixed / "file"));
}
