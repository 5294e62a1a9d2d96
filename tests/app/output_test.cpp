// What velkhost shows, on a real pseudo-terminal and in a pipe: the quiet
// terminal's lines, the summary at the end, the listing's order, names that
// hold control characters, JSON lines, a dumb terminal and the timeout
// question.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "ptyrun.h"
#include "scripted_host.h"
#include "support/testsupport.h"

using namespace testsupport;

namespace {

const fs::path kFixtures = VELK_LOCK_FIXTURES;

const char *kScanning = R"({"status":"scanning","format":"VST","current":"Slow","bundle":"Slow","progress":0.25})";
const char *kTimeout = R"({"status":"timeout","format":"VST","current":"Slow","bundle":"Slow","progress":0.25})";
const char *kNext = R"({"status":"scanning","format":"VST","current":"Next","bundle":"Next","progress":0.75})";
const char *kOtherBlacklisted =
    R"({"status":"blacklisted","format":"VST","current":"Other.vst","bundle":"Other.vst","progress":0.5})";

const std::string kQuestion = "Scan Timeout: 'Slow' is taking a long time to scan. Would you like to skip this "
                              "plugin? [y: skip this plug-in, n: stop the whole scan] ";

enum class mode { quiet, verbose, pipe, json };

const char *name_of(mode m)
{
    switch (m) {
    case mode::quiet:
        return "quiet terminal";
    case mode::verbose:
        return "verbose terminal";
    case mode::pipe:
        return "pipe";
    case mode::json:
        return "json";
    }
    return "";
}

struct Shown {
    int status = -1;
    std::string text;   // standard output, then standard error (one stream on a terminal)
};

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct Output : ScriptedHost {
    void new_script(const std::string &text)
    {
        for (const char *leftover : {"script.txt.count", "script.txt.pid.1", "script.txt.pid.2"})
            fs::remove(tmp / leftover);
        write_file(script, text);
    }
    // Runs velkhost with args as the mode asks: on a pseudo-terminal or with pipes.
    static Shown shown(mode m, std::vector<std::string> args)
    {
        if (m == mode::verbose)
            args.insert(args.begin(), "--verbose");
        if (m == mode::json)
            args.insert(args.begin(), "--json");
        Shown s;
        if (m == mode::quiet || m == mode::verbose) {
            PtyRun run(velkhost_command(args));
            s.status = run.finish(90);
            s.text = run.output();
        } else {
            RunResult r = run(velkhost_command(args));
            s.status = r.status;
            s.text = r.out + r.err;
        }
        return s;
    }
    // A bundle of a real fixture plug-in.
    static void add_bundle(const fs::path &bundle, const std::string &name, const std::string &fixture)
    {
        fs::path bin = bundle / "Contents/x86_64-linux";
        fs::create_directories(bin);
        fs::copy_file(kFixtures / ("fixture_" + fixture + ".so"), bin / (name + ".so"));
    }
    fs::path vst_folder() const { return folders.local_root / "Library/Audio/Plug-Ins/VST"; }
    fs::path vst3_folder() const { return folders.local_root / "Library/Audio/Plug-Ins/VST3"; }
};

// --- The course of a scan as each mode shows it ------------------------------------------

struct Course {
    const char *name;
    std::string script;
    std::vector<std::string> args;
    std::vector<std::string> quiet_lines;   // in this order on a quiet terminal
    int skipped;
};

std::ostream &operator<<(std::ostream &out, const Course &c)
{
    return out << c.name;
}

struct Courses : Output, ::testing::WithParamInterface<Course> {};

// A quiet terminal tells the course in human lines and hides the statuses
// (the module's "killed" and the "crashed" a kill causes among them); a
// verbose terminal, a pipe and JSON show every status and no human line.
// Every mode ends with the summary.
TEST_P(Courses, EachModeShowsWhatItShould)
{
    const Course &c = GetParam();
    for (mode m : {mode::quiet, mode::verbose, mode::pipe, mode::json}) {
        SCOPED_TRACE(name_of(m));
        new_script(c.script);
        Shown s = shown(m, c.args);
        EXPECT_EQ(s.status, 0) << s.text;
        EXPECT_EQ(launches(), 2);
        const bool quiet = m == mode::quiet;
        const std::string scanning = m == mode::json ? R"({"status":[0.25,"scanning","VST","Slow"]})"
                                                     : "status 0.25 scanning VST Slow";
        EXPECT_EQ(s.text.find(scanning) != std::string::npos, !quiet) << s.text;
        EXPECT_EQ(s.text.find("scanner relaunched") != std::string::npos, quiet) << s.text;
        if (quiet) {
            size_t at = 0;
            for (const std::string &line : c.quiet_lines)
                at = position(s.text, line + "\r\n", at) + 1;
            for (const char *hidden : {"status ", "killed"})
                EXPECT_EQ(s.text.find(hidden), std::string::npos) << hidden << "\n" << s.text;
            EXPECT_EQ(occurrences(s.text, "skipped "), size_t(c.skipped)) << s.text;
        }
        position(s.text, "velkhost: scan finished: 0 plug-ins described, 0 blacklisted, " +
                             std::to_string(c.skipped) + " skipped; records: 0 written, 0 kept, 0 deleted");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripted, Courses,
    ::testing::Values(
        // The scanner hangs past its timeout and never says "skipped": the
        // line names the plug-in the question asked about.
        Course{"SkipUnreported",
               std::string("1: send ") + kScanning + "\n1: sleep 300\n1: send " + kTimeout + "\n1: hang\n" +
                   "2: send " + kNext + "\n2: sleep 300\n2: exit 0\n",
               {"--on-timeout", "skip", "scan"},
               {"skipped Slow (VST)", "scanner relaunched"},
               1},
        Course{"Crash",
               std::string("1: send ") + kScanning + "\n1: sleep 300\n1: signal 11\n" + "2: send " + kNext +
                   "\n2: sleep 300\n2: exit 0\n",
               {"scan"},
               {"scanner crashed", "scanner relaunched"},
               0},
        Course{"Failure",
               std::string("1: send ") + kScanning + "\n1: sleep 300\n1: exit 3\n" + "2: send " + kNext +
                   "\n2: sleep 300\n2: exit 0\n",
               {"scan"},
               {"scanner failed", "scanner relaunched"},
               0},
        // A blacklisting repeated while the scanner is quiet is told once.
        Course{"Blacklisted",
               std::string("1: send ") + kScanning + "\n1: send " + kOtherBlacklisted +
                   "\n1: sleep 1400\n1: exit 1\n2: send " + kNext + "\n2: exit 0\n",
               {"scan"},
               {"blacklisted Other.vst (VST)", "scanner failed", "scanner relaunched"},
               0}),
    [](const ::testing::TestParamInfo<Course> &info) { return std::string(info.param.name); });

// --- The summary over real plug-ins -------------------------------------------------------

// Two VST 2 plug-ins, one that crashes (blacklisted), and a VST3 bundle of two.
struct RealTree : Output {
    void SetUp() override
    {
        setenv("TERM", "xterm", 1);
        setenv("VELK_SCAN_JOBS", "2", 1);
        setenv("VELK_SCAN_TIMEOUT", "30", 1);
        add_bundle(vst_folder() / "Velk Tests/TestEcho.vst", "TestEcho", "TestEcho");
        add_bundle(vst_folder() / "Velk Tests/TestSynth.vst", "TestSynth", "TestSynth");
        add_bundle(vst_folder() / "Crashy.vst", "Crashy", "CrashEntry");
        add_bundle(vst3_folder() / "Twin Maker/Twin.vst3", "Twin", "Twin");
    }
    static std::string last_line(const std::string &text)
    {
        std::string line;
        std::istringstream in(text);
        for (std::string next; std::getline(in, next);)
            line = next;
        return line;
    }
};

// A full scan writes a record each; a start-up under complete scanning runs
// a default scan that keeps them; a bundle gone deletes its record; a
// start-up with fast scanning tells the counts on a terminal only.
TEST_F(RealTree, TheSummaryCountsWhatTheScanDidToTheRecords)
{
    RunResult full = run(velkhost_command({"--yes", "scan", "full"}));
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(last_line(full.err), "velkhost: scan finished: 4 plug-ins described, 1 blacklisted, 0 skipped; "
                                   "records: 4 written, 0 kept, 0 deleted")
        << full.err;
    EXPECT_EQ(list_dir(folders.prefs / "VSTs").size() + list_dir(folders.prefs / "VST3s").size(), 5u)
        << "four records and the VST blacklist";

    // Complete scanning is on now: the start-up scans.
    RunResult again = run(velkhost_command({"startup"}));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(last_line(again.err), "velkhost: scan finished: 4 plug-ins described, 1 blacklisted, 0 skipped; "
                                    "records: 0 written, 4 kept, 0 deleted")
        << again.err;

    fs::remove_all(vst_folder() / "Velk Tests/TestSynth.vst");
    RunResult json = run(velkhost_command({"--json", "startup"}));
    ASSERT_EQ(json.status, 0) << json.err;
    rapidjson::Document doc;
    const std::string summary = last_line(json.out);
    doc.Parse(summary.c_str());
    ASSERT_TRUE(!doc.HasParseError() && doc.IsObject() && doc.HasMember("summary")) << json.out;
    const auto &sum = doc["summary"];
    EXPECT_STREQ(sum["outcome"].GetString(), "finished");
    EXPECT_EQ(sum["described"].GetInt(), 3);
    EXPECT_EQ(sum["blacklisted"].GetInt(), 1);
    EXPECT_EQ(sum["skipped"].GetInt(), 0);
    EXPECT_EQ(sum["records"]["written"].GetInt(), 0);
    EXPECT_EQ(sum["records"]["kept"].GetInt(), 3);
    EXPECT_EQ(sum["records"]["deleted"].GetInt(), 1);
    EXPECT_NE(json.err.find("velkhost: scan finished: 3 plug-ins described"), std::string::npos) << json.err;

    // Fast scanning: a start-up with nothing new writes nothing, and says so
    // on a terminal only.
    ASSERT_EQ(run(velkhost_command({"config", "vstscanmode", "0"})).status, 0);
    ASSERT_EQ(run(velkhost_command({"startup"})).status, 0);
    Shown terminal = shown(mode::quiet, {"startup"});
    EXPECT_EQ(terminal.status, 0);
    const size_t records = list_dir(folders.prefs / "VSTs").size() + list_dir(folders.prefs / "VST3s").size() - 1;
    EXPECT_NE(terminal.text.find("velkhost: records: 0 written, " + std::to_string(records) + " kept, 0 deleted\r\n"),
              std::string::npos)
        << terminal.text;
    RunResult piped = run(velkhost_command({"startup"}));
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err, "");
    RunResult piped_json = run(velkhost_command({"--json", "startup"}));
    EXPECT_EQ(piped_json.out, "{\"summary\":{\"records\":{\"written\":0,\"kept\":" + std::to_string(records) +
                                  ",\"deleted\":0}}}\n");
}

// A real plug-in past its timeout, skipped: the quiet terminal tells the
// skip once, whether the scanner had time to report it or not, then the
// relaunch; the summary counts it.
TEST_F(RealTree, ARealSkipIsToldOnceThenTheRelaunch)
{
    add_bundle(vst_folder() / "Slow.vst", "Slow", "Slow");
    setenv("VELK_SCAN_TIMEOUT", "3", 1);
    setenv("VELK_TEST_SLOW_MS", "60000", 1);
    Shown s = shown(mode::quiet, {"--yes", "--on-timeout", "skip", "scan", "full"});
    EXPECT_EQ(s.status, 0) << s.text;
    EXPECT_EQ(occurrences(s.text, "skipped "), 1u) << s.text;
    size_t skipped = position(s.text, "skipped Slow");
    position(s.text, "scanner relaunched", skipped);
    EXPECT_EQ(s.text.find("killed"), std::string::npos) << s.text;
    position(s.text, "blacklisted Crashy.vst (VST)");
    position(s.text, "velkhost: scan finished: 4 plug-ins described, 2 blacklisted, 1 skipped; ");
}

// --- Listing --------------------------------------------------------------------------------

// Records first, then the blacklist, each sorted without case and then by
// bytes; a name with a newline stays on its line in every mode.
TEST_F(Output, ListingIsSortedAndANewlineInANameMakesNoLine)
{
    for (const char *name : {"beta", "Gamma", "alpha", "Evil\nName", "Alpha"})
        make_dirs(vst_folder() / (std::string(name) + ".vst"));
    write_file(folders.prefs / "VST_Scanned_64.xml",
               "<KNOWNPLUGINS><BLACKLISTED id=\"/x/Zed.vst\"/><BLACKLISTED id=\"/x/apple.vst\"/>"
               "<BLACKLISTED id=\"/x/Beta.vst\"/></KNOWNPLUGINS>\n");
    const std::vector<std::string> records = {"Alpha", "alpha", "beta", "Evil\nName", "Gamma"};
    // Entries outside the plug-in folders keep their whole path.
    const std::vector<std::string> blacklist = {"/x/apple.vst", "/x/Beta.vst", "/x/Zed.vst"};
    struct Case {
        mode m;
        std::string newline;   // how the name's newline shows
        const char *line_end;
    };
    const Case cases[] = {{mode::quiet, "?", "\r\n"}, {mode::pipe, "\\x0a", "\n"}, {mode::json, "\\n", "\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(name_of(c.m));
        Shown s = shown(c.m, {"list", "vst"});
        ASSERT_EQ(s.status, 0) << s.text;
        std::string expected;
        auto add = [&](const std::string &selector, std::string name) {
            for (size_t at = name.find('\n'); at != std::string::npos; at = name.find('\n'))
                name.replace(at, 1, c.newline);
            const bool blacklisted = selector.ends_with("_blacklisted");
            // A record's line carries its bundle, here in a root of its own.
            const std::string bundle = "\"" + vst_folder().string() + "/" + name + ".vst\"";
            expected += c.m == mode::json ? "{\"selector\":\"" + selector + "\",\"args\":[\"" + name + "\"]" +
                                                (blacklisted ? ",\"reason\":null}"
                                                             : ",\"path\":" + bundle + ",\"real_path\":" + bundle + "}")
                                          : selector + " " + name;
            // Without the scanner's bookkeeping no entry has a reason: a
            // terminal says so, a pipe's lines stay as they were.
            if (blacklisted && c.m == mode::quiet)
                expected += "  (no reason kept)";
            expected += c.line_end;
        };
        for (const std::string &name : records)
            add("plug_vst", name);
        for (const std::string &name : blacklist)
            add("plug_vst_blacklisted", name);
        EXPECT_EQ(s.text, expected);
    }
}

// --- JSON -------------------------------------------------------------------------------------

// Every status line is an object whose progress is a number with a fraction
// and whose missing fields are null, never "<none>".
TEST_F(Output, JsonStatusesHaveFractionsAndNulls)
{
    new_script(R"(send {"status":"scanning","current":"X","progress":0.5})"
               "\nsleep 200\nexit 0\n");
    RunResult r = run(velkhost_command({"--json", "scan"}));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line : {R"({"status":[0.0,"startup",null,null]})", R"({"status":[0.5,"scanning",null,"X"]})",
                             R"({"status":[1.0,"finished",null,null]})", R"({"status":[1.0,"shutdown",null,null]})"})
        EXPECT_NE(r.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("<none>"), std::string::npos) << r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        ASSERT_TRUE(!doc.HasParseError() && doc.IsObject()) << line;
        if (doc.HasMember("status")) {
            EXPECT_TRUE(doc["status"][0].IsDouble()) << line;
        }
    }
    RunResult missing = run(velkhost_command({"--json", "--app", (tmp / "Nothing.app").string(), "scan"}));
    EXPECT_EQ(missing.out, "{\"status\":[-1.0,\"shutdown\",null,null]}\n");
}

// --- Escapes --------------------------------------------------------------------------------

// A dumb terminal, or one that is not named, gets no escape at all from
// velkhost and the scanner, though the bar is drawn and a name holds one;
// another terminal gets the bar's line clearing.
TEST_F(RealTree, ADumbTerminalGetsNoEscape)
{
    add_bundle(vst_folder() / "Slow.vst", "Slow", "Slow");
    add_bundle(vst_folder() / "Evil\x1b[2J.vst", "Evil", "TestEcho");
    setenv("VELK_TEST_SLOW_MS", "1500", 1);
    struct Case {
        const char *term;   // nullptr: unset
        bool escapes;
    };
    for (const Case &c : {Case{"dumb", false}, Case{nullptr, false}, Case{"xterm", true}}) {
        SCOPED_TRACE(c.term ? c.term : "unset");
        ScopedVariable term("TERM", c.term);
        fs::remove_all(folders.prefs);
        Shown s = shown(mode::quiet, {"--yes", "scan", "full"});
        EXPECT_EQ(s.status, 0) << s.text;
        EXPECT_NE(s.text.find(c.escapes ? "\r\033[K[" : "\r["), std::string::npos) << "no bar:\n" << s.text;
        EXPECT_NE(s.text.find("blacklisted Crashy.vst (VST)"), std::string::npos) << s.text;
        EXPECT_EQ(s.text.find('\x1b') != std::string::npos, c.escapes) << s.text;
    }
}

// --- The timeout question -----------------------------------------------------------------

// Enter alone and an answer that is neither asks again; a line printed
// while the question is open goes below it, and the question follows.
TEST_F(Output, TheQuestionAsksAgainAndStaysBelowPrintedLines)
{
    new_script(std::string("1: send ") + kScanning + "\n1: send " + kTimeout + "\n1: sleep 600\n1: send " +
               kOtherBlacklisted + "\n1: send " + kTimeout + "\n1: hang\n2: exit 0\n");
    PtyRun run(velkhost_command({"scan"}));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for("blacklisted Other.vst (VST)")) << run.output();
    ASSERT_TRUE(run.wait_for("blacklisted Other.vst (VST)\r\n" + kQuestion)) << run.output();
    run.type("\n");
    ASSERT_TRUE(run.wait_for("\r\n" + kQuestion + "\r\n" + kQuestion)) << run.output();
    run.type("maybe\n");
    ASSERT_TRUE(run.wait_for("maybe\r\n" + kQuestion)) << run.output();
    run.type("y\n");
    EXPECT_EQ(run.finish(), 0) << run.output();
    EXPECT_EQ(launches(), 2);

    const std::string &out = run.output();
    size_t asked = position(out, kQuestion);
    size_t line = position(out, "blacklisted Other.vst (VST)", asked);
    // The question's line is ended, not cleared or written over.
    const std::string between = out.substr(asked + kQuestion.size(), line - asked - kQuestion.size());
    EXPECT_EQ(between, "\r\n") << out;
    position(out, "skipped Slow (VST)", line);
    position(out, "velkhost: scan finished: 0 plug-ins described, 0 blacklisted, 1 skipped;", line);
}

// The scanner's own messages reach the terminal through velkhost, which puts
// them below an open question and asks again; written straight to the
// terminal they would clear the question's line.
TEST_F(Output, TheScannersMessagesNeverEraseTheQuestion)
{
    new_script(std::string("1: send ") + kScanning + "\n1: send " + kTimeout +
               "\n1: sleep 600\n1: warn blacklisted /x/Other.vst: crashed (signal 11)\n1: hang\n2: exit 0\n");
    setenv("TERM", "xterm", 1);
    PtyRun run(velkhost_command({"scan"}));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for("Scripted: blacklisted /x/Other.vst: crashed (signal 11)\r\n" + kQuestion))
        << run.output();
    run.type("y\n");
    EXPECT_EQ(run.finish(), 0) << run.output();
    const std::string &out = run.output();
    size_t asked = position(out, kQuestion);
    size_t answered = position(out, kQuestion + "y", asked);
    EXPECT_EQ(out.substr(asked, answered - asked).find("\033["), std::string::npos)
        << "an escape while the question was open:\n" << out;
}

}  // namespace
