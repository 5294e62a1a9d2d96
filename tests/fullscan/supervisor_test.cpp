// The scanner supervisor against the scripted scanner: status courses,
// requests, the host quitting, command lines and the follow-up work.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "fixture.h"

namespace fullscantest {
namespace {

using Strings = std::vector<std::string>;

bool has_zombie_or_process(long pid)
{
    return kill(pid_t(pid), 0) == 0;
}

const char *kScanning = R"({"status":"scanning","format":"VST","current":"Foo","progress":0.25})";

struct Course {
    const char *name;
    std::string script;
    long mode;
    Strings statuses;   // repeats of a held status folded
    int launches;
};

void PrintTo(const Course &c, std::ostream *os)
{
    *os << c.name;
}

class FullscanCourseTest : public FullscanTest, public ::testing::WithParamInterface<Course> {};

TEST_P(FullscanCourseTest, SendsTheStatusesOfItsCourse)
{
    const Course &c = GetParam();
    set_script(c.script);
    request_long(c.mode);
    ASSERT_TRUE(wait_complete());
    EXPECT_EQ(course(), c.statuses);
    EXPECT_EQ(launches(), c.launches);
    EXPECT_EQ(completes(), 1);
    EXPECT_EQ(g_infullscan.load(), 0);
    EXPECT_EQ(g_namedpipe.load(), nullptr);
    EXPECT_EQ(s_vstglobal_instance->progress.load(), -1.0);

    // "startup" carries 0.0; the clean end's "finished" and "shutdown" carry 1.0.
    std::vector<Status> heard = log();
    ASSERT_GE(heard.size(), 2u);
    for (const Status &s : heard) {
        if (s.status == "startup") {
            EXPECT_EQ(s.progress, 0.0);
        }
    }
    EXPECT_EQ(heard[heard.size() - 2].progress, 1.0);
    EXPECT_EQ(heard.back().progress, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Fullscan, FullscanCourseTest,
    ::testing::Values(
        Course{"clean", "exit 0\n", 2, {"startup", "finished", "shutdown"}, 1},
        // The supervisor's own statuses are never repeated while the scanner is quiet.
        Course{"quiet", "sleep 1200\nexit 0\n", 0, {"startup", "finished", "shutdown"}, 1},
        // The relaunched scanner connects anew and is heard.
        Course{"crash_then_clean",
               std::string("1: send ") + kScanning + "\n1: sleep 300\n1: signal 11\n"
                   "2: send {\"status\":\"second\",\"current\":\"Bar\",\"progress\":0.5}\n"
                   "2: sleep 300\nexit 0\n",
               2,
               {"startup", "scanning", "crashed", "startup", "second", "finished", "shutdown"},
               2},
        Course{"failure_then_clean", "1: exit 3\nexit 0\n", 1,
               {"startup", "failed", "startup", "finished", "shutdown"}, 2},
        Course{"crash_twice", "1: signal 6\n2: signal 11\nexit 0\n", 0,
               {"startup", "crashed", "startup", "crashed", "startup", "finished", "shutdown"},
               3}),
    [](const auto &info) { return std::string(info.param.name); });

// A scanner that fails again and again without a plug-in saved is given up
// after three launches in a row, with one console line, as a relaunch that
// gives no process ends the scan: no "finished", no import.
struct Fruitless {
    const char *name;
    const char *script;
    Strings statuses;   // repeats of a held status folded
    int launches;
};

void PrintTo(const Fruitless &c, std::ostream *os)
{
    *os << c.name;
}

class FullscanFruitlessTest : public FullscanTest, public ::testing::WithParamInterface<Fruitless> {};

TEST_P(FullscanFruitlessTest, ThreeLaunchesInARowWithoutAPluginDoneEndTheScan)
{
    const Fruitless &c = GetParam();
    write_known_plugins(folders.prefs);
    set_script(c.script);
    request_symbol("full");
    ASSERT_TRUE(wait_complete());
    host_run_queued();
    EXPECT_EQ(course(), c.statuses);
    EXPECT_EQ(launches(), c.launches);
    EXPECT_EQ(completes(), 1);
    EXPECT_EQ(console(), (Strings{"vesper: the scanner failed 3 times in a row without saving "
                                  "a plug-in; the scan is stopped\n"}));
    EXPECT_FALSE(fs::exists(folders.prefs / "VSTs" / "Foo.vstinfo"));
    EXPECT_EQ(g_infullscan.load(), 0);
    EXPECT_EQ(g_namedpipe.load(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Fullscan, FullscanFruitlessTest,
    ::testing::Values(
        Fruitless{"failures", "exit 1\n",
                  {"startup", "failed", "startup", "failed", "startup", "failed", "shutdown"}, 3},
        // Each launch gets further than the one before, as a scanner whose
        // saves fail goes on from the progress it sent, but none saves a
        // plug-in: the progress says nothing.
        Fruitless{"crashes_that_get_further_and_save_nothing",
                  "1: send {\"status\":\"scanning\",\"current\":\"Foo\",\"progress\":0.25,\"saved\":0}\n"
                  "1: signal 11\n"
                  "2: send {\"status\":\"scanning\",\"current\":\"Foo\",\"progress\":0.5,\"saved\":0}\n"
                  "2: signal 11\n"
                  "send {\"status\":\"scanning\",\"current\":\"Foo\",\"progress\":0.75}\nsignal 11\n",
                  {"startup", "scanning", "crashed", "startup", "scanning", "crashed", "startup",
                   "scanning", "crashed", "shutdown"},
                  3},
        // The first launch saved a plug-in, which breaks the row; the ones
        // after it save nothing.
        Fruitless{"crashes_after_one_that_saved",
                  "1: send {\"status\":\"scanning\",\"current\":\"Foo\",\"progress\":0.25,\"saved\":1}\n"
                  "1: signal 11\n"
                  "send {\"status\":\"scanning\",\"current\":\"Foo\",\"progress\":0.25,\"saved\":0}\n"
                  "signal 11\n",
                  {"startup", "scanning", "crashed", "startup", "scanning", "crashed", "startup",
                   "scanning", "crashed", "startup", "scanning", "crashed", "shutdown"},
                  4}),
    [](const auto &info) { return std::string(info.param.name); });

// A launch that saved a plug-in, or one that a skip ended, breaks the row:
// the scanner is relaunched until it completes.
TEST_F(FullscanTest, LaunchesThatSaveOrAreSkippedAreRelaunched)
{
    auto line = [](const char *saved) {
        return std::string("send {\"status\":\"scanning\",\"current\":\"Foo\",\"progress\":0.1,\"saved\":") +
               saved + "}\n";
    };
    set_script("1: " + line("0") + "1: exit 1\n" +
               "2: " + line("1") + "2: exit 1\n" +
               "3: exit 1\n" +
               "4: " + line("2") + "4: signal 11\n" +
               "5: exit 1\n6: exit 1\n" +
               "7: " + line("0") + "7: hang\n" +
               "8: exit 1\n9: exit 1\n" +
               "exit 0\n");
    void *patch = object_new_imp(gensym("box"), gensym("vstscan"), nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(patch, nullptr);
    request_symbol("full");
    // The seventh launch hangs until it is skipped.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (launches() < 7 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(wait_status("scanning", 4));
    object_sendmessage(patch, gensym("skip"), 0, nullptr);
    ASSERT_TRUE(wait_complete());
    host_run_queued();
    EXPECT_EQ(launches(), 10);
    Strings seen = course();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(Strings(seen.end() - 2, seen.end()), (Strings{"finished", "shutdown"}));
    EXPECT_TRUE(console().empty());
    object_free(patch);
}

TEST_F(FullscanTest, CommandLineCarriesTheModeOptionOnTheFirstLaunchOnly)
{
    set_script("1: exit 1\nexit 0\n");
    request_symbol("full");
    ASSERT_TRUE(wait_complete());
    ASSERT_EQ(launches(), 2);
    EXPECT_EQ(args(1), (Strings{folders.prefs.string(), "--full"}));
    EXPECT_EQ(args(2), (Strings{folders.prefs.string()}));
}

// A preferences folder whose name a shell would act on, or split, reaches
// the scanner as one argument, unchanged.
TEST_F(FullscanTest, PreferencesPathReachesTheScannerAsOneArgument)
{
    const char *names[] = {"my prefs", "prefs $(touch pwned) `touch pwned2`", "a; touch pwned3 &&"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        fs::path prefs = tmp / name;
        testsupport::make_dirs(prefs);
        setenv("VELK_PREFS", prefs.c_str(), 1);
        fs::remove(script.string() + ".count");
        request_symbol("partial");
        ASSERT_TRUE(wait_complete());
        ASSERT_EQ(launches(), 1);
        EXPECT_EQ(args(1), (Strings{prefs.string(), "--partial"}));
        host_run_queued();
    }
    for (const char *made : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(tmp / made));
        EXPECT_FALSE(fs::exists(fs::current_path() / made));
    }
}

TEST_F(FullscanTest, RefusesAPreferencesPathTheCommandLineCannotCarry)
{
    fs::path prefs = tmp / "say \"cheese\"";
    testsupport::make_dirs(prefs);
    setenv("VELK_PREFS", prefs.c_str(), 1);
    request_symbol("full");
    ASSERT_TRUE(wait_complete());
    EXPECT_EQ(launches(), 0);
    EXPECT_EQ(statuses(), (Strings{"shutdown"}));
    Strings lines = console();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("double quote"), std::string::npos) << lines[0];
    EXPECT_EQ(attr("vstscanmode"), 1);
}

// Builds a folder whose absolute path is exactly length bytes long.
fs::path folder_of_length(const fs::path &base, size_t length)
{
    fs::path p = base;
    for (;;) {
        size_t left = length - p.string().size();   // with the '/' before each name
        if (left <= 201) {
            p /= std::string(left - 1, 'p');
            break;
        }
        p /= std::string(left - 201 >= 2 ? 200 : 150, 'p');
    }
    testsupport::make_dirs(p);
    return p;
}

TEST_F(FullscanTest, APathThatFillsTheCommandLineIsRefusedAndOneThatFitsIsNot)
{
    // The line holds 2047 bytes: the quotes, the path and " --full".
    struct {
        size_t length;
        bool launched;
    } cases[] = {{2047 - 2 - 7, true}, {2047 - 2 - 7 + 1, false}, {2047, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        fs::path prefs = folder_of_length(tmp / "long", c.length);
        ASSERT_EQ(prefs.string().size(), c.length);
        setenv("VELK_PREFS", prefs.c_str(), 1);
        fs::remove(script.string() + ".count");
        size_t lines_before = console().size();
        request_symbol("full");
        ASSERT_TRUE(wait_complete());
        host_run_queued();
        EXPECT_EQ(launches(), c.launched ? 1 : 0);
        if (c.launched) {
            EXPECT_EQ(args(1), (Strings{prefs.string(), "--full"}));
            EXPECT_EQ(console().size(), lines_before);
        } else {
            ASSERT_EQ(console().size(), lines_before + 1);
            EXPECT_NE(console().back().find("too long"), std::string::npos);
        }
    }
}

TEST_F(FullscanTest, MissingScannerEndsAtOnceWithTheConsoleLine)
{
    use_missing_scanner();
    request_symbol("full");
    ASSERT_TRUE(wait_complete());
    EXPECT_EQ(statuses(), (Strings{"shutdown"}));
    EXPECT_EQ(console(), (Strings{"could not locate VelkPlugInScanner. Aborting.\n"}));
    EXPECT_EQ(completes(), 1);
    // No pipe was made: nothing listens under the scanner's pipe name.
    char path[2048] = {0};
    ASSERT_EQ(namedpipe_socketpath(kScannerPipeName, path), 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(g_infullscan.load(), 0);
}

// A scan whose first scanner reports a plug-in, waits for the skip byte,
// then does after_byte; the plug-in is skipped, and the course of the scan
// is given. The skip kills that scanner and relaunches it without the mode
// option, once the scanner has heard the byte.
class FullscanSkipTest : public FullscanTest {
protected:
    Strings skip_course(const std::string &after_byte);
};

Strings FullscanSkipTest::skip_course(const std::string &after_byte)
{
    fs::path bytes = tmp / "bytes";
    set_script("1: record-bytes " + bytes.string() + "\n1: send " + kScanning + "\n1: wait-byte t\n" + after_byte +
               "exit 0\n");
    void *scanner_object = object_new_imp(gensym("box"), gensym("vstscan"), nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(scanner_object, nullptr);
    request_symbol("full");
    EXPECT_TRUE(wait_status("scanning"));
    object_sendmessage(scanner_object, gensym("skip"), 0, nullptr);
    EXPECT_TRUE(wait_complete());
    host_run_queued();
    object_free(scanner_object);

    EXPECT_EQ(launches(), 2);
    EXPECT_NE(testsupport::read_file(bytes).find('t'), std::string::npos);
    EXPECT_EQ(args(2), (Strings{folders.prefs.string()}));
    Strings seen = course();
    // The killed scanner may be seen gone in the same step, or later as a crash.
    std::erase(seen, "crashed");
    return seen;
}

TEST_F(FullscanSkipTest, SkipKillsAndRelaunchesAndTheScannerHearsTheSkipByte)
{
    EXPECT_EQ(skip_course("1: hang\n"),
              (Strings{"startup", "scanning", "killed", "startup", "finished", "shutdown"}));
}

// The kill waits for the scanner to save the plug-in it skips: a "skipped"
// line sent a while after the byte is heard before the kill, and the kill
// follows it without waiting out the grace.
TEST_F(FullscanSkipTest, ASkipKillsOnlyOnceTheScannerHasSaidSkipped)
{
    const std::string skipped = R"({"status":"skipped","format":"VST","current":"Foo","progress":0.5})";
    EXPECT_EQ(skip_course("1: sleep 400\n1: send " + skipped + "\n1: hang\n"),
              (Strings{"startup", "scanning", "skipped", "killed", "startup", "finished", "shutdown"}));
}

TEST_F(FullscanTest, CancelKillsAndEndsWithoutImport)
{
    write_known_plugins(folders.prefs);
    fs::path bytes = tmp / "bytes";
    set_script("record-bytes " + bytes.string() + "\nsend " + kScanning + "\nhang\n");
    void *scanner_object = object_new_imp(gensym("box"), gensym("vstscan"), nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(scanner_object, nullptr);
    request_symbol("full");
    ASSERT_TRUE(wait_status("scanning"));
    long child = pid(1);
    object_sendmessage(scanner_object, gensym("cancel"), 0, nullptr);
    ASSERT_TRUE(wait_complete());
    host_run_queued();

    EXPECT_EQ(course(), (Strings{"startup", "scanning", "killed", "finished", "shutdown"}));
    EXPECT_EQ(launches(), 1);
    EXPECT_FALSE(has_zombie_or_process(child));
    EXPECT_FALSE(fs::exists(folders.prefs / "VSTs" / "Foo.vstinfo"));
    EXPECT_EQ(testsupport::read_file(bytes).find('t'), std::string::npos);
    object_free(scanner_object);
}

TEST_F(FullscanTest, CancelAndSkipInOneStepTheKillWins)
{
    set_script("send " + std::string(kScanning) + "\nhang\n");
    request_symbol("full");
    ASSERT_TRUE(wait_status("scanning"));
    g_kill = 1;
    g_restart = 1;
    ASSERT_TRUE(wait_complete());
    EXPECT_EQ(course(), (Strings{"startup", "scanning", "killed", "finished", "shutdown"}));
    EXPECT_EQ(launches(), 1);
}

TEST_F(FullscanTest, HostQuittingKillsAndCollectsTheScanner)
{
    set_script("send " + std::string(kScanning) + "\nhang\n");
    request_symbol("full");
    ASSERT_TRUE(wait_status("scanning"));
    long child = pid(1);
    ASSERT_GT(child, 0);
    host_run_quittasks();
    ASSERT_TRUE(wait_complete());
    EXPECT_EQ(course(), (Strings{"startup", "scanning", "shutdown"}));
    // Killed and reaped: neither a process nor a zombie is left.
    EXPECT_FALSE(has_zombie_or_process(child));
    EXPECT_EQ(waitpid(pid_t(child), nullptr, WNOHANG), -1);
    EXPECT_EQ(g_infullscan.load(), 0);
}

// With SIGCHLD ignored the system reaps the scanner itself, so the
// supervisor's wait fails: that is no clean end and imports nothing.
TEST_F(FullscanTest, AFailedWaitIsNoCleanEnd)
{
    write_known_plugins(folders.prefs);
    set_script("sleep 200\nexit 0\n");
    signal(SIGCHLD, SIG_IGN);
    request_symbol("full");
    ASSERT_TRUE(wait_complete());
    signal(SIGCHLD, SIG_DFL);
    host_run_queued();
    EXPECT_EQ(course(), (Strings{"startup", "failed", "shutdown"}));
    EXPECT_EQ(launches(), 1);
    EXPECT_FALSE(fs::exists(folders.prefs / "VSTs" / "Foo.vstinfo"));
}

TEST_F(FullscanTest, QuietScannerHearsItsLastStatusRepeated)
{
    set_script("send " + std::string(kScanning) + "\nsleep 2500\nexit 0\n");
    request_symbol("full");
    ASSERT_TRUE(wait_complete());
    std::vector<Clock::time_point> times;
    for (const Status &s : log()) {
        if (s.status == "scanning") {
            times.push_back(s.at);
            EXPECT_EQ(s.current, "Foo");
            EXPECT_EQ(s.progress, 0.25);
        }
    }
    ASSERT_GE(times.size(), 2u);   // the line itself and at least one repeat
    EXPECT_LE(times.size(), 1u + 5u);
    for (size_t i = 1; i < times.size(); i++) {
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]);
        EXPECT_GE(gap.count(), 450) << i;
        EXPECT_LE(gap.count(), 2000) << i;
    }
}

TEST_F(FullscanTest, TimeoutIsHeardOnceAndRepeatedAsLastStatus)
{
    set_script(R"(send {"status":"timeout","format":"VST","current":"Slow","progress":0.5})"
               "\nsleep 1500\nexit 0\n");
    request_symbol("full");
    ASSERT_TRUE(wait_complete());
    Strings seen = statuses();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "timeout"), 1);
    EXPECT_GE(std::count(seen.begin(), seen.end(), "timeout_laststatus"), 1);
    EXPECT_EQ(course(),
              (Strings{"startup", "timeout", "timeout_laststatus", "finished", "shutdown"}));
}

TEST_F(FullscanTest, CleanEndOfAFullScanImportsAndKeepsCompleteScanning)
{
    write_known_plugins(folders.prefs);
    request_symbol("full");
    ASSERT_TRUE(wait_complete());
    EXPECT_FALSE(fs::exists(folders.prefs / "VSTs" / "Foo.vstinfo"));   // not on this thread
    host_run_queued();
    EXPECT_TRUE(fs::exists(folders.prefs / "VSTs" / "Foo.vstinfo"));
    EXPECT_EQ(attr("vstscanmode"), 1);
    EXPECT_EQ(g_done.load(), 0);   // start-up was never run here, nor by the scan
}

TEST_F(FullscanTest, CleanEndOfAResetRunsStartUpAgainWithFastScanning)
{
    fs::path bundle = folders.user_root / "Library/Audio/Plug-Ins/VST/Bar.vst";
    testsupport::make_dirs(bundle);
    fs::path record = folders.prefs / "VSTs" / "Bar.vstinfo";
    vesper();
    ASSERT_EQ(g_done.load(), 1);
    ASSERT_TRUE(fs::exists(record));
    fs::remove(record);
    testsupport::write_file(folders.prefs / "VSTs" / "Stale.vstinfo", "{}");

    set_attr("vstscanmode", 1);
    request_symbol("reset");
    ASSERT_TRUE(wait_complete());
    EXPECT_EQ(g_done.load(), 0);
    host_run_queued();
    EXPECT_EQ(g_done.load(), 1);
    EXPECT_EQ(attr("vstscanmode"), 0);
    EXPECT_TRUE(fs::exists(record));   // the fast scan ran again
    EXPECT_FALSE(fs::exists(folders.prefs / "VSTs" / "Stale.vstinfo"));
    EXPECT_EQ(g_infullscan.load(), 0);   // fast scanning asked for no further scan
}

TEST_F(FullscanTest, ARelaunchThatGivesNoProcessEndsTheScan)
{
    fs::path app = tmp / "Copy.app";
    fs::path program = app / "Contents/Resources/VelkPlugInScanner";
    testsupport::make_dirs(program.parent_path());
    fs::copy_file(fs::path(SCRIPTED_APP) / "Contents/Resources/VelkPlugInScanner", program);
    setenv("VELK_APP", app.c_str(), 1);
    write_known_plugins(folders.prefs);
    set_script("remove " + program.string() + "\nexit 3\n");
    request_symbol("full");
    ASSERT_TRUE(wait_complete());
    host_run_queued();
    EXPECT_EQ(course(), (Strings{"startup", "failed", "shutdown"}));
    EXPECT_EQ(launches(), 1);
    EXPECT_FALSE(fs::exists(folders.prefs / "VSTs" / "Foo.vstinfo"));
}

// Something that is not our pipe in the pipe's place: the scan runs unheard.
// Without a pipe anywhere (the runtime folder is blocked and no private
// folder can be made) the scan runs without status lines, and the console
// says so.
TEST_F(FullscanTest, WithoutAPipeTheScanRunsWithoutStatusLines)
{
    char path[2048] = {0};
    ASSERT_EQ(namedpipe_socketpath(kScannerPipeName, path), 0);
    testsupport::write_file(path, "in the way");
    testsupport::ScopedVariable tmpdir("TMPDIR", (tmp / "missing").c_str());
    testsupport::ScopedVariable xdg("XDG_RUNTIME_DIR", nullptr);
    set_script("send " + std::string(kScanning) + "\nexit 0\n");
    request_symbol("full");
    ASSERT_TRUE(wait_status("startup"));
    EXPECT_EQ(g_namedpipe.load(), nullptr);
    ASSERT_TRUE(wait_complete());
    EXPECT_EQ(course(), (Strings{"startup", "finished", "shutdown"}));
    EXPECT_EQ(testsupport::read_file(path), "in the way");
    Strings lines = console();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("test_fullscan: no scanner pipe: ", 0), 0u) << lines[0];
}

// A scanner that exits does not wait for its last lines to be read: all of
// them are heard before its end, however many more than one step takes,
// and in their order.
TEST_F(FullscanTest, AScannerThatExitsIsHeardToItsLastLine)
{
    std::string script;
    const std::string pad(8000, 'x');
    Strings sent;
    for (int i = 0; i < 20; ++i) {
        sent.push_back("Line" + std::to_string(i));
        script += "send {\"status\":\"scanning\",\"format\":\"VST\",\"current\":\"" + sent.back() +
                  "\",\"progress\":0.5,\"pad\":\"" + pad + "\"}\n";
    }
    script += "send {\"status\":\"done\",\"format\":\"\",\"current\":\"\",\"progress\":1}\nexit 0\n";
    set_script(script);
    request_symbol("full");
    ASSERT_TRUE(wait_complete());
    Strings heard;
    for (const Status &st : log()) {
        if (st.status == "scanning")
            heard.push_back(st.current);
    }
    EXPECT_EQ(heard, sent);
    EXPECT_EQ(course(), (Strings{"startup", "scanning", "done", "finished", "shutdown"}));
}

// Where the kernel gives no process handle, the step finds the scanner's end:
// the course is the same.
TEST_F(FullscanTest, WithoutProcessHandlesTheStepFindsTheEnd)
{
    if (!testsupport::refuse_system_call(SYS_pidfd_open, ENOSYS))
        GTEST_SKIP() << "no system call filter here";
    write_known_plugins(folders.prefs);
    set_script(std::string("1: send ") + kScanning + "\n1: signal 11\n"
               "2: send {\"status\":\"done\",\"current\":\"\",\"progress\":1}\nexit 0\n");
    request_symbol("full");
    ASSERT_TRUE(wait_complete());
    host_run_queued();
    EXPECT_EQ(course(), (Strings{"startup", "scanning", "crashed", "startup", "done", "finished", "shutdown"}));
    EXPECT_EQ(launches(), 2);
    EXPECT_TRUE(fs::exists(folders.prefs / "VSTs" / "Foo.vstinfo"));
}

// What a scanner sent just before it crashed or was killed for a skip is not
// heard after its end: the relaunch starts on a clean pipe. The dead one
// leaves more than the host takes in one step (long lines, so that the
// socket holds them all), the last of them a timeout that would raise the
// prompt for its plug-in.
struct DeadLines {
    const char *name;
    std::string launch_one;   // after the stale lines have gone out
    bool skip;
};

void PrintTo(const DeadLines &c, std::ostream *os)
{
    *os << c.name;
}

class FullscanDeadLinesTest : public FullscanTest, public ::testing::WithParamInterface<DeadLines> {};

TEST_P(FullscanDeadLinesTest, AreNotHeardAfterItsEnd)
{
    const DeadLines &c = GetParam();
    std::string stale;
    const std::string pad(8000, 'x');
    for (int i = 0; i < 20; ++i)
        stale += "1: send {\"status\":\"scanning\",\"format\":\"VST\",\"current\":\"Stale\",\"progress\":0.9,"
                 "\"pad\":\"" + pad + "\"}\n";
    stale += "1: send {\"status\":\"timeout\",\"format\":\"VST\",\"current\":\"Stale\",\"progress\":0.9,"
             "\"pad\":\"" + pad + "\"}\n";
    fs::path bytes = tmp / "bytes";
    std::string before = c.skip ? "1: record-bytes " + bytes.string() + "\n1: send " + kScanning +
                                      "\n1: wait-byte t\n"
                                : "";
    set_script(before + stale + c.launch_one + "2: sleep 1200\nexit 0\n");
    void *scanner_object = object_new_imp(gensym("box"), gensym("vstscan"), nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(scanner_object, nullptr);
    request_symbol("full");
    if (c.skip) {
        ASSERT_TRUE(wait_status("scanning"));
        object_sendmessage(scanner_object, gensym("skip"), 0, nullptr);
    }
    ASSERT_TRUE(wait_complete());
    object_free(scanner_object);

    std::vector<Status> heard = log();
    auto relaunch = std::find_if(heard.begin(), heard.end(), [](const Status &s) {
        return s.status == "crashed" || s.status == "killed";
    });
    ASSERT_NE(relaunch, heard.end());
    Strings after;
    for (auto it = relaunch; it != heard.end(); ++it) {
        if (after.empty() || after.back() != it->status)
            after.push_back(it->status);
        EXPECT_NE(it->current, "Stale") << it->status << " of the dead scanner, heard after its end";
    }
    std::erase(after, "crashed");   // a killed scanner may also be seen gone as a crash
    Strings want = c.skip ? Strings{"killed", "startup", "finished", "shutdown"}
                          : Strings{"startup", "finished", "shutdown"};
    EXPECT_EQ(after, want);
    EXPECT_EQ(launches(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Fullscan, FullscanDeadLinesTest,
    ::testing::Values(DeadLines{"crash", "1: signal 11\n", false},
                      DeadLines{"skip", "1: hang\n", true}),
    [](const auto &info) { return std::string(info.param.name); });

// The pipe's path taken from the scan in its course (here the scanner itself
// removes the socket, as any process of the user could): the supervisor
// stops the scan at its next step with one console line, kills the scanner
// although it would have ended well, relaunches nothing, and neither says
// "finished" nor imports.
TEST_F(FullscanTest, APipeWhosePathWasTakenStopsTheScan)
{
    char path[2048] = {0};
    ASSERT_EQ(namedpipe_socketpath(kScannerPipeName, path), 0);
    write_known_plugins(folders.prefs);
    set_script("send " + std::string(kScanning) + "\nremove " + path + "\nsleep 3000\nexit 0\n");
    request_symbol("full");
    ASSERT_TRUE(wait_complete());
    host_run_queued();
    Strings course_heard = course();
    EXPECT_EQ(course_heard.front(), "startup");
    EXPECT_EQ(course_heard.back(), "shutdown");
    for (const char *never : {"finished", "failed", "crashed", "killed"})
        EXPECT_EQ(std::count(course_heard.begin(), course_heard.end(), never), 0) << never;
    EXPECT_EQ(launches(), 1);
    EXPECT_FALSE(has_zombie_or_process(pid(1))) << "the scanner was left running or uncollected";
    EXPECT_FALSE(fs::exists(folders.prefs / "VSTs" / "Foo.vstinfo")) << "the scan was imported";
    Strings lines = console();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("vesper: the scanner pipe ") + path +
                            " was removed by another process; the scan is stopped\n");
}

}  // namespace
}  // namespace fullscantest
