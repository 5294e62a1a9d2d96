// The scanner program run directly over plug-in trees of fixtures: probing,
// faults, the known-plug-ins files, guard files and the modes.
#include "scanner_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <thread>

using namespace scannertest;
namespace fs = std::filesystem;

namespace {

std::string bundle_id(const fs::path &bundle)
{
    return bundle.string();
}

bool contains(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A process that was killed is gone, or a zombie waiting for its new parent.
bool process_gone(int pid)
{
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text))
            return true;
        size_t paren = text.rfind(')');
        if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void set_mtime_ahead(const fs::path &path, int seconds)
{
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
}

}  // namespace

TEST(ScannerProbe, GoodPluginsAreDescribedAndFaultyOnesBlacklisted)
{
    ScanTree tree;
    fs::path echo = tree.add_vst("TestEcho", fixture("TestEcho"));
    fs::path synth = tree.add_vst("TestSynth", fixture("TestSynth"));
    fs::path helper = tree.add_vst("Helper", fixture("Helper"));
    std::vector<fs::path> faulty = {
        tree.add_vst("CrashEntry", fixture("CrashEntry")),
        tree.add_vst("HangOpen", fixture("HangOpen")),
        tree.add_vst("CrashUnload", fixture("CrashUnload")),
        tree.add_vst("ExitInOpen", fixture("ExitInOpen")),
        tree.add_vst("Unresolved", fixture("Unresolved")),
    };
    // A bundle below a maker's folder is found as well.
    fs::path twin = tree.add_vst3("Twin", fixture("Twin"), "Twin Maker");
    fs::path pid_file = tree.tmp / "hang-child.pid";

    auto result = tree.scan({"--full"}, {"VELK_TEST_PID_FILE=" + pid_file.string()});
    ASSERT_EQ(result.status, 0) << result.err;

    KnownFile vst = tree.known("VST_Scanned_64.xml");
    ASSERT_TRUE(vst.exists);
    EXPECT_EQ(vst.names(), (std::set<std::string> {"TestEcho", "TestSynth"}));
    struct Expect {
        const char *name;
        Attrs attrs;
    };
    const Expect expected[] = {
        {"TestEcho",
         {{"descriptiveName", "TestEcho Product"}, {"format", "VST"}, {"category", "RoomFx"},
          {"manufacturer", "Velk Tests"}, {"version", "1.2.3"}, {"file", bundle_id(echo)},
          {"uniqueId", "f00dbeef"}, {"uid", "f00dbeef"}, {"isInstrument", "0"},
          {"numInputs", "2"}, {"numOutputs", "2"}, {"isShell", "0"}}},
        {"TestSynth",
         {{"format", "VST"}, {"category", "Synth"}, {"version", "1.0.0.0"}, {"file", bundle_id(synth)},
          {"uniqueId", "abc"}, {"uid", "abc"}, {"isInstrument", "1"}, {"numInputs", "0"},
          {"numOutputs", "2"}}},
    };
    for (const Expect &e : expected) {
        const Attrs *got = vst.find(e.name);
        ASSERT_NE(got, nullptr) << e.name;
        for (const auto &[key, value] : e.attrs)
            EXPECT_EQ(got->count(key) ? got->at(key) : "<missing>", value) << e.name << " " << key;
        EXPECT_TRUE(got->count("fileTime") && got->count("infoUpdateTime")) << e.name;
    }
    for (const fs::path &bundle : faulty)
        EXPECT_TRUE(contains(vst.blacklist, bundle_id(bundle))) << bundle;
    EXPECT_EQ(vst.blacklist.size(), faulty.size());
    EXPECT_FALSE(contains(vst.blacklist, bundle_id(helper)));

    KnownFile vst3 = tree.known("VST3_Scanned_64.xml");
    EXPECT_EQ(vst3.names(), (std::set<std::string> {"Twin Synth", "Twin Delay"}));
    const Attrs *twin_synth = vst3.find("Twin Synth");
    const Attrs *twin_delay = vst3.find("Twin Delay");
    ASSERT_TRUE(twin_synth && twin_delay);
    EXPECT_EQ(twin_synth->at("category"), "Instrument|Synth");
    EXPECT_EQ(twin_synth->at("manufacturer"), "Twin Maker");
    EXPECT_EQ(twin_synth->at("isInstrument"), "1");
    EXPECT_EQ(twin_synth->at("version"), "2.5.0");
    EXPECT_EQ(twin_synth->at("file"), bundle_id(twin));
    EXPECT_EQ(twin_delay->at("category"), "Fx|Delay");
    EXPECT_EQ(twin_delay->at("manufacturer"), "Velk Tests Factory");   // the factory's vendor
    EXPECT_EQ(twin_delay->at("isInstrument"), "0");
    EXPECT_NE(twin_synth->at("uid"), twin_delay->at("uid"));

    KnownFile au = tree.known("AudioUnit_Scanned_64.xml");
    EXPECT_TRUE(au.exists);
    EXPECT_TRUE(au.plugins.empty());

    // No guard file is left, no plug-in wrote into the real home folder, and
    // the hanging plug-in's own child went with its process group.
    for (const char *guard : {"VST_Dead_64.txt", "VST3_Dead_64.txt", "AudioUnit_Dead_64.txt"})
        EXPECT_FALSE(fs::exists(tree.folders.prefs / guard)) << guard;
    EXPECT_FALSE(fs::exists(tree.home / ".velk-fixture-was-here"));
    std::ifstream pid_in(pid_file);
    int pid = 0;
    ASSERT_TRUE(pid_in >> pid) << "the hanging fixture did not start its child";
    EXPECT_TRUE(process_gone(pid));
}

// A plug-in writes where the probe reports: whatever it writes, the scanner
// survives, blacklists it and goes on.
TEST(ScannerProbe, AReportForgedByThePluginIsRefusedWithoutHarm)
{
    ScanTree tree;
    fs::path deep = tree.add_vst("DeepReport", fixture("DeepReport"));
    tree.add_vst("TestEcho", fixture("TestEcho"));
    auto result = tree.scan();
    ASSERT_EQ(result.status, 0) << result.err;
    KnownFile vst = tree.known("VST_Scanned_64.xml");
    EXPECT_EQ(vst.names(), (std::set<std::string> {"TestEcho"}));
    EXPECT_EQ(vst.blacklist, (std::vector<std::string> {bundle_id(deep)}));
}

// A plug-in's texts in another encoding, with a terminal escape: the known
// file holds UTF-8 without control characters, so the import can keep them
// in a record.
TEST(ScannerProbe, PluginTextsAreMadeUtf8WithoutControlCharacters)
{
    ScanTree tree;
    tree.add_vst("StrayBytes", fixture("StrayBytes"));
    ASSERT_EQ(tree.scan().status, 0);
    const std::string vendor = "Caf\xef\xbf\xbd [2J Audio";
    KnownFile vst = tree.known("VST_Scanned_64.xml");
    const Attrs *got = vst.find("StrayBytes");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->at("manufacturer"), vendor);

    auto startup = testsupport::run({testsupport::velkhost_path().string(), "startup"});
    ASSERT_EQ(startup.status, 0) << startup.err;
    EXPECT_NE(testsupport::read_file(tree.folders.prefs / "VSTs/StrayBytes.vstinfo").find(vendor), std::string::npos);
}

// The scanner's standard error may be a pipe whose reader is gone (a host
// that let its own output go): its messages then fail, and the scan goes on.
TEST(ScannerProbe, AStandardErrorNobodyReadsDoesNotEndTheScan)
{
    ScanTree tree;
    fs::create_directories(tree.vst_dir / "Empty.vst" / "Contents");   // "no binary": a message
    tree.add_vst("TestEcho", fixture("TestEcho"));
    std::vector<std::string> env = tree.scan_env();
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    close(err[0]);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        signal(SIGPIPE, SIG_DFL);
        dup2(err[1], 2);
        std::string program = scanner_path().string(), prefs = tree.folders.prefs.string();
        execl(program.c_str(), program.c_str(), prefs.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(err[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(tree.known("VST_Scanned_64.xml").names(), (std::set<std::string> {"TestEcho"}));
}

TEST(ScannerProbe, ModuleInfoGivesTheClassesWithoutCallingIntoTheBinary)
{
    ScanTree tree;
    // The binary has no factory (it is a VST 2 one whose entry would crash
    // if it were called): the classes are the file's alone.
    fs::path info = tree.add_vst3("Info", fixture("CrashEntry"));
    testsupport::write_file(info / "Contents/Resources/moduleinfo.json", R"({
        "Name": "Info", "Version": "1.0",
        "Factory Info": {"Vendor": "Info Maker", "URL": "", "E-Mail": ""},
        "Classes": [
            {"CID": "0123456789ABCDEF0011223344556677", "Category": "Audio Module Class",
             "Name": "Info Synth", "Vendor": "", "Version": "3.1", "Sub Categories": ["Instrument", "Synth"]},
            {"CID": "00000000000000000000000000000001", "Category": "Component Controller Class",
             "Name": "Info Controller"},
        ],
    })");
    tree.add_vst3("Twin", fixture("Twin"));

    auto result = tree.scan({"--full"});
    ASSERT_EQ(result.status, 0) << result.err;
    KnownFile vst3 = tree.known("VST3_Scanned_64.xml");
    EXPECT_TRUE(vst3.blacklist.empty());
    const Attrs *synth = vst3.find("Info Synth");
    ASSERT_NE(synth, nullptr);
    EXPECT_EQ(synth->at("category"), "Instrument|Synth");
    EXPECT_EQ(synth->at("manufacturer"), "Info Maker");
    EXPECT_EQ(synth->at("version"), "3.1");
    EXPECT_EQ(vst3.find("Info Controller"), nullptr);
    // The same class ID read from text and from the factory gives one id.
    ASSERT_NE(vst3.find("Twin Synth"), nullptr);
    EXPECT_EQ(synth->at("uid"), vst3.find("Twin Synth")->at("uid"));
}

TEST(ScannerModes, DefaultScanProbesOnlyWhatIsNewOrChanged)
{
    ScanTree tree;
    fs::path echo = tree.add_vst("TestEcho", fixture("TestEcho"));
    fs::path synth = tree.add_vst("TestSynth", fixture("TestSynth"));
    fs::path crash = tree.add_vst("CrashEntry", fixture("CrashEntry"));
    tree.add_vst3("Twin", fixture("Twin"));

    ASSERT_EQ(tree.scan({"--full"}).status, 0);
    EXPECT_EQ(tree.new_loads(),
              (std::multiset<std::string> {"CrashEntry", "TestEcho", "TestSynth", "Twin"}));
    std::string before = testsupport::read_file(tree.folders.prefs / "VST_Scanned_64.xml");

    // Nothing changed: nothing is probed and the list stays as it was.
    ASSERT_EQ(tree.scan().status, 0);
    EXPECT_TRUE(tree.new_loads().empty());
    EXPECT_EQ(testsupport::read_file(tree.folders.prefs / "VST_Scanned_64.xml"), before);

    // A touched bundle is probed again, alone.
    set_mtime_ahead(echo, 10);
    ASSERT_EQ(tree.scan().status, 0);
    EXPECT_EQ(tree.new_loads(), (std::multiset<std::string> {"TestEcho"}));
    EXPECT_NE(tree.known("VST_Scanned_64.xml").find("TestEcho"), nullptr);

    // A bundle that is gone leaves the list; the blacklist is kept.
    fs::remove_all(synth);
    ASSERT_EQ(tree.scan().status, 0);
    EXPECT_TRUE(tree.new_loads().empty());
    KnownFile vst = tree.known("VST_Scanned_64.xml");
    EXPECT_EQ(vst.names(), (std::set<std::string> {"TestEcho"}));
    EXPECT_EQ(vst.blacklist, (std::vector<std::string> {bundle_id(crash)}));

    // Partial: the blacklisted plug-in is tried again (and fails again).
    ASSERT_EQ(tree.scan({"--partial"}).status, 0);
    EXPECT_EQ(tree.new_loads(), (std::multiset<std::string> {"CrashEntry"}));
    EXPECT_EQ(tree.known("VST_Scanned_64.xml").blacklist, (std::vector<std::string> {bundle_id(crash)}));

    // Full: everything again.
    ASSERT_EQ(tree.scan({"--full"}).status, 0);
    EXPECT_EQ(tree.new_loads(), (std::multiset<std::string> {"CrashEntry", "TestEcho", "Twin"}));
}

// The host relaunches a scanner that died without the mode option: what a
// full scan forgot must stay forgotten for the relaunch.
TEST(ScannerModes, AFullScanKilledMidwayGoesOnAsFullWhenRelaunched)
{
    ScanTree tree;
    tree.add_vst("TestEcho", fixture("TestEcho"));
    ASSERT_EQ(tree.scan().status, 0);
    EXPECT_EQ(tree.new_loads(), (std::multiset<std::string> {"TestEcho"}));
    tree.add_vst("HangOpen", fixture("HangOpen"));

    pid_t pid = tree.start_scan("--full", {"VELK_SCAN_JOBS=1", "VELK_SCAN_TIMEOUT=30"});
    ASSERT_GE(pid, 0);
    // Killed while it probes: the guard file names what is in flight.
    fs::path guard = tree.folders.prefs / "VST_Dead_64.txt";
    for (int i = 0; i < 600 && !fs::exists(guard); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(guard));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    tree.new_loads();

    ASSERT_EQ(tree.scan().status, 0);
    EXPECT_EQ(tree.new_loads().count("TestEcho"), 1u) << "the relaunch kept the forgotten results";
}

TEST(ScannerModes, HelperLibraryIsNotProbedAgainWhileUnchanged)
{
    ScanTree tree;
    tree.add_vst("Helper", fixture("Helper"));
    tree.add_vst("TestEcho", fixture("TestEcho"));
    ASSERT_EQ(tree.scan({"--full"}).status, 0);
    EXPECT_EQ(tree.new_loads(), (std::multiset<std::string> {"Helper", "TestEcho"}));
    KnownFile vst = tree.known("VST_Scanned_64.xml");
    EXPECT_EQ(vst.names(), (std::set<std::string> {"TestEcho"}));
    EXPECT_TRUE(vst.blacklist.empty());
    ASSERT_EQ(tree.scan().status, 0);
    EXPECT_TRUE(tree.new_loads().empty());
    // Swapping the helper for a plug-in changes the bundle: it is probed.
    fs::path helper_bin = tree.vst_dir / "Helper.vst/Contents/x86_64-linux/Helper.so";
    fs::copy_file(fixture("TestSynth"), helper_bin, fs::copy_options::overwrite_existing);
    set_mtime_ahead(helper_bin, 10);
    ASSERT_EQ(tree.scan().status, 0);
    EXPECT_EQ(tree.new_loads(), (std::multiset<std::string> {"TestSynth"}));
    EXPECT_EQ(tree.known("VST_Scanned_64.xml").names(),
              (std::set<std::string> {"TestEcho", "TestSynth"}));
}

// A guard file left behind names the probes in flight when the host killed
// the scanner (a skip, a cancel, a quit): each probe runs in a child of its
// own, so they are innocent. Whatever a leftover guard says, and however
// often the scanner is killed, a plug-in is blacklisted only for what its
// own probe did; the guard still names what is in flight.
TEST(ScannerModes, LeftoverGuardFilesBlacklistNobody)
{
    ScanTree tree;
    fs::path echo = tree.add_vst("TestEcho", fixture("TestEcho"));
    fs::path synth = tree.add_vst("TestSynth", fixture("TestSynth"));
    fs::path slow = tree.add_vst("Slow", fixture("Slow"));
    const std::vector<std::string> patient = {"VELK_SCAN_TIMEOUT=30"};
    ASSERT_EQ(tree.scan({"--full"}, patient).status, 0);
    tree.new_loads();

    // As scanners killed while they probed leave them, one line with the
    // mark of an older scanner's second try.
    fs::path guard = tree.folders.prefs / "VST_Dead_64.txt";
    testsupport::write_file(guard, bundle_id(echo) + "\nagain " + bundle_id(synth) + "\n");
    set_mtime_ahead(echo, 10);
    set_mtime_ahead(synth, 10);
    ASSERT_EQ(tree.scan({}, patient).status, 0);
    EXPECT_EQ(tree.new_loads(), (std::multiset<std::string> {"TestEcho", "TestSynth"}));
    KnownFile vst = tree.known("VST_Scanned_64.xml");
    EXPECT_EQ(vst.names(), (std::set<std::string> {"TestEcho", "TestSynth", "Slow"}));
    EXPECT_TRUE(vst.blacklist.empty());
    EXPECT_FALSE(fs::exists(guard));

    // Killed twice in a row while the slow one is in flight.
    set_mtime_ahead(slow, 10);
    for (int kill_count = 0; kill_count < 2; ++kill_count) {
        pid_t pid = tree.start_scan("", patient);
        ASSERT_GE(pid, 0);
        std::string named;
        for (int i = 0; i < 600 && named.find(bundle_id(slow)) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            named = fs::exists(guard) ? testsupport::read_file(guard) : "";
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        EXPECT_EQ(named, bundle_id(slow) + "\n");
    }
    ASSERT_EQ(tree.scan({}, patient).status, 0);
    vst = tree.known("VST_Scanned_64.xml");
    EXPECT_EQ(vst.names(), (std::set<std::string> {"TestEcho", "TestSynth", "Slow"}));
    EXPECT_TRUE(vst.blacklist.empty());
    EXPECT_FALSE(fs::exists(guard));
}

TEST(ScannerModes, ResetRemovesTheScannersFilesOnly)
{
    ScanTree tree;
    tree.add_vst("TestEcho", fixture("TestEcho"));
    ASSERT_EQ(tree.scan({"--full"}).status, 0);
    testsupport::write_file(tree.folders.prefs / "velkhost.json", "{}");
    // Temporary files of a scanner killed while it wrote, and names alike
    // that are not its own.
    const std::vector<std::string> kept = {"VST_Scanned_64.xml.tmp-keep", "notes.txt.tmp-a1B2c3", "velkhost.json"};
    for (const std::string &name : kept)
        testsupport::write_file(tree.folders.prefs / name, "");
    testsupport::write_file(tree.folders.prefs / "VST_Scanned_64.xml.tmp-a1B2c3", "<KNOWN");
    ASSERT_EQ(tree.scan().status, 0);
    EXPECT_FALSE(fs::exists(tree.folders.prefs / "VST_Scanned_64.xml.tmp-a1B2c3"));

    testsupport::write_file(tree.folders.prefs / "VST3_Dead_64.txt", "/gone.vst3\n");
    testsupport::write_file(tree.folders.prefs / "VST_Dead_64.txt.tmp-Zz9Yy8", "/x.vst\n");
    auto result = tree.scan({"--reset"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(testsupport::list_dir(tree.folders.prefs), kept);
    EXPECT_EQ(tree.new_loads().size(), 1u);   // only the full scan probed
}

// The results must be kept or the probing is for nothing. A preferences
// folder that takes no data (a full file system refuses root too) fails the
// scanner at once with one line, before it probes anything; a disk that
// runs full during the scan stops the probing at the first failed save.
TEST(ScannerCommandLine, APreferencesFolderThatCannotKeepTheResultsStopsTheProbing)
{
    ScanTree tree;
    const fs::path mount = tree.tmp / "small";
    testsupport::SmallTmpfs small(mount, 64 * 1024);
    SKIP_WITHOUT_TMPFS(small);
    const fs::path prefs = mount / "prefs", fill = mount / "fill";
    ASSERT_EQ(small.run({"/bin/mkdir", prefs.string()}).status, 0);
    // By name, one probe at a time: the disk fills during the first probe,
    // and the save after the fifth fails.
    tree.add_vst("AFill", fixture("FillDisk"));
    for (const char *name : {"BSlow", "CSlow", "DSlow", "ESlow", "FSlow", "GSlow"})
        tree.add_vst(name, fixture("Slow"));
    std::vector<std::string> env = tree.scan_env();
    env.insert(env.end(), {"VELK_SCAN_JOBS=1", "VELK_TEST_SLOW_MS=10", "VELK_TEST_FILL_FILE=" + fill.string()});

    auto during = small.run({scanner_path().string(), prefs.string(), "--full"}, env);
    EXPECT_EQ(during.status, 1) << during.err;
    EXPECT_NE(during.err.find("VelkPlugInScanner: cannot write " + prefs.string()), std::string::npos)
        << during.err;
    EXPECT_EQ(tree.new_loads(), (std::multiset<std::string> {"AFill", "BSlow", "CSlow", "DSlow", "ESlow"}));

    // Full from the start now: the pages that the scanner freed (its guard
    // file) are taken too.
    small.run({"/bin/sh", "-c", "cat /dev/zero >> \"$0\"", fill.string()});
    auto before = small.run({scanner_path().string(), prefs.string()}, env);
    EXPECT_EQ(before.status, 1) << before.err;
    EXPECT_EQ(before.err.rfind("VelkPlugInScanner: cannot save in the preferences folder " + prefs.string() +
                                   ": No space left on device\n",
                               0),
              0u)
        << before.err;
    EXPECT_EQ(std::count(before.err.begin(), before.err.end(), '\n'), 1) << before.err;
    EXPECT_TRUE(tree.new_loads().empty());
    for (const std::string &name : testsupport::list_dir(small.outside(prefs)))
        EXPECT_EQ(name.find("VelkPlugInScanner_Check"), std::string::npos) << name;
}

// Probes that cannot be prepared (no home folder can be made for them, here
// because the temporary folder's path leaves no room for its name, which
// stops root too): one line and exit 1 before anything is probed or written.
TEST(ScannerCommandLine, ProbesThatCannotBePreparedFailBeforeProbing)
{
    ScanTree tree;
    tree.add_vst("TestEcho", fixture("TestEcho"));
    fs::path tmpdir = tree.tmp.path();
    while (tmpdir.string().size() < PATH_MAX - 20)
        tmpdir /= std::string(std::min<size_t>(200, PATH_MAX - 20 - tmpdir.string().size()), 'd');
    ASSERT_TRUE(fs::create_directories(tmpdir));
    auto result = tree.scan({"--full"}, {"TMPDIR=" + tmpdir.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("VelkPlugInScanner: cannot prepare the probes: ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_TRUE(tree.new_loads().empty());
    EXPECT_FALSE(fs::exists(tree.folders.prefs / "VST_Scanned_64.xml"));
}

TEST(ScannerCommandLine, UsageAndFolderErrorsExitNonZero)
{
    ScanTree tree;
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{}, 2},
        {{tree.folders.prefs.string(), "--full", "--partial"}, 2},
        {{tree.folders.prefs.string(), "--bogus"}, 2},
        {{(tree.tmp / "missing").string()}, 1},
        {{(tree.tmp / "missing").string(), "--reset"}, 1},
        {{tree.folders.prefs.string(), "--help"}, 0},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {scanner_path().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto result = testsupport::run(argv, tree.scan_env());
        std::string joined;
        for (const auto &a : c.args)
            joined += a + " ";
        EXPECT_EQ(result.status, c.status) << joined << result.err;
    }
    EXPECT_FALSE(fs::exists(tree.folders.prefs / "VST_Scanned_64.xml"));
}

// What a program writes to a pseudo-terminal until it exits.
static std::string output_on_terminal(const std::vector<std::string> &args)
{
    int master = -1;
    pid_t pid = testsupport::start_on_terminal(args, &master);
    std::string out;
    if (pid < 0)
        return out;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
        out.append(buffer, size_t(n));
    close(master);
    waitpid(pid, nullptr, 0);
    return out;
}

// On a terminal the host's progress bar stands on the last line: a message
// of the scanner clears that line first; elsewhere it is a plain line.
TEST(ScannerCommandLine, MessagesClearTheTerminalLineFirst)
{
    ScanTree tree;
    std::string missing = (tree.tmp / "missing").string();
    std::string on_terminal = output_on_terminal({scanner_path().string(), missing});
    EXPECT_NE(on_terminal.find("\r\033[KVelkPlugInScanner: no preferences folder " + missing),
              std::string::npos)
        << on_terminal;

    auto plain = testsupport::run({scanner_path().string(), missing}, tree.scan_env());
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err.rfind("VelkPlugInScanner: no preferences folder " + missing, 0), 0u) << plain.err;
}

TEST(ScannerProbe, AudioUnitsAreListedFromTheRegistry)
{
    ScanTree tree;
    fs::path registry = tree.tmp / "registry.json";
    testsupport::write_file(registry, R"([
        {"type": "aufx", "subtype": "dely", "manufacturer": "Acme", "name": "Acme: Delay"},
        {"type": "aumu", "subtype": "syn1", "manufacturer": "Acme", "name": "Acme:   Big Synth"},
        {"type": "augn", "subtype": "tone", "manufacturer": "Zyxw", "name": "Tone"},
        {"type": "zzzz", "subtype": "odd1", "manufacturer": "Zyxw", "name": "Zyxw: Odd"},
        {"type": "aumf", "subtype": "wide", "manufacturer": "Acme", "name": "Acme: Wide"},
        {"type": "aupn", "subtype": "pan1", "manufacturer": "Acme", "name": "Acme: Pan"},
        {"type": "aumf", "subtype": "gone", "manufacturer": "Acme", "name": "Acme: Gone"}
    ])");
    // A guard file of AudioUnits, which are never probed, blames nobody.
    testsupport::write_file(tree.folders.prefs / "AudioUnit_Dead_64.txt", "AudioUnit:Effects/aumf,gone,Acme\n");

    auto result = tree.scan({}, {"VELK_AU_REGISTRY=" + registry.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    KnownFile au = tree.known("AudioUnit_Scanned_64.xml");
    EXPECT_EQ(au.names(), (std::set<std::string> {"Delay", "Big Synth", "Tone", "Odd", "Wide", "Pan", "Gone"}));
    EXPECT_TRUE(au.blacklist.empty());
    struct Expect {
        const char *name, *file, *category, *manufacturer, *uid, *instrument;
    };
    const Expect expected[] = {
        {"Delay", "AudioUnit:Effects/aufx,dely,Acme", "Effect", "Acme", "64656c79", "0"},
        {"Big Synth", "AudioUnit:Synths/aumu,syn1,Acme", "Synth", "Acme", "73796e31", "1"},
        {"Tone", "AudioUnit:Generators/augn,tone,Zyxw", "Generator", "", "746f6e65", "0"},
        {"Odd", "AudioUnit:/zzzz,odd1,Zyxw", "Unknown", "Zyxw", "6f646431", "0"},
        // The category is the registry scan's word for the type: a music
        // effect is an "Effect" as a plain one is.
        {"Wide", "AudioUnit:Effects/aumf,wide,Acme", "Effect", "Acme", "77696465", "0"},
        {"Pan", "AudioUnit:Panners/aupn,pan1,Acme", "Panner", "Acme", "70616e31", "0"},
    };
    for (const Expect &e : expected) {
        const Attrs *got = au.find(e.name);
        ASSERT_NE(got, nullptr) << e.name;
        EXPECT_EQ(got->at("format"), "AudioUnit");
        EXPECT_EQ(got->at("file"), e.file);
        EXPECT_EQ(got->at("category"), e.category);
        EXPECT_EQ(got->at("manufacturer"), e.manufacturer);
        EXPECT_EQ(got->at("uid"), e.uid);
        EXPECT_EQ(got->at("isInstrument"), e.instrument);
    }
    EXPECT_FALSE(fs::exists(tree.folders.prefs / "AudioUnit_Dead_64.txt"));
}
