// velkhost's command line as a user meets it: typos, help, the question
// before a scan that forgets, and the exit status of each way a scan ends.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ptyrun.h"
#include "scripted_host.h"
#include "support/testsupport.h"

using namespace testsupport;

namespace {

// Each test starts with a scanner script that ends cleanly at once, so a run fails only for the
// reason the test sets up. A test that needs another ending overwrites the script before it calls
// velk.
struct VelkhostCli : ScriptedHost {
    void SetUp() override
    {
        // This override hides the base fixture's SetUp, which gtest then no longer calls by
        // itself.
        ScriptedHost::SetUp();
        write_file(script, "exit 0\n");
    }
    RunResult velk(const std::vector<std::string> &args) { return run(velkhost_command(args)); }
    // The evidence is a file on disk, so the answer covers every run since the file was last
    // removed, not just the latest one. A test that expects both answers in turn has to remove it
    // in between.
    bool scanner_launched() { return fs::exists(tmp / "script.txt.count"); }
};

TEST_F(VelkhostCli, TyposAreUsageErrorsThatNameTheValidWordsAndTouchNothing)
{
    struct Case {
        std::vector<std::string> args;
        const char *said;
    };
    // A suggestion depends on the position of the word: 'fulll' as a command gets the list of
    // commands, but after scan it is close to the mode 'full'. The numbers 99 and -1 lie outside
    // the modes 0 to 3 and are refused like unknown words.
    const Case cases[] = {
        {{"fulll"}, "velkhost: unknown command 'fulll' (startup, list, scan, config, why, unblacklist)"},
        {{"lsit", "vst"}, "unknown command 'lsit'; did you mean 'list'?"},
        {{}, "a command is required (startup, list, scan, config, why, unblacklist)"},
        {{"scan", "fulll"}, "unknown mode 'fulll'; did you mean 'full'? (default, partial, full, reset, or 0 to 3)"},
        {{"scan", "99"}, "velkhost scan: unknown mode '99'"},
        {{"scan", "-1"}, "velkhost scan: unknown mode '-1'"},
        {{"list", "vst", "instrumnets"}, "unknown keyword 'instrumnets'; did you mean 'instruments'?"},
        {{"list", "vst", "instruments", "7"}, "velkhost list: unknown keyword '7'"},
        {{"list", "vst2"}, "vst2"},
        {{"startup", "--bogus"}, "unexpected argument '--bogus'"},
        {{"startup", "now"}, "unexpected argument 'now'"},
        {{"config", "islb", "1"}, "unknown key 'islb'; did you mean 'islib'?"},
        {{"config", "islib", "yes"}, "islib takes an integer"},
        {{"why"}, "name-or-path is required"},
        {{"unblacklist"}, "name-or-path is required"},
        {{"wyh", "Foo"}, "unknown command 'wyh'; did you mean 'why'?"},
        {{"--local-root", "no/such/root", "list", "vst"}, "velkhost: --local-root no/such/root: no such folder\n"},
        {{"startup", "--user-root", "no/such/root"}, "velkhost: --user-root no/such/root: no such folder\n"},
        {{"--au-registry", "no-such-registry.json", "startup"},
         "velkhost: --au-registry no-such-registry.json: no such file\n"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        RunResult r = velk(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // The complaint belongs on the standard error alone, so that a script reading the output
        // never takes it for a result.
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(scanner_launched());
    // Checked once, after all the cases, so it covers them together. It holds only while the
    // fixture leaves this folder empty: a file written there in SetUp would break it.
    EXPECT_EQ(list_dir(folders.prefs), std::vector<std::string>{}) << "a typo touched the preferences folder";
}

TEST_F(VelkhostCli, HostOptionsMayFollowTheCommand)
{
    fs::path other = tmp / "other-prefs";
    RunResult startup = velk({"startup", "--prefs", other.string()});
    EXPECT_EQ(startup.status, 0) << startup.err;
    EXPECT_TRUE(fs::is_directory(other / "VSTs"));
    // The fixture's own folder must stay without VSTs, which shows that the late option replaced
    // it rather than being ignored.
    EXPECT_FALSE(fs::exists(folders.prefs / "VSTs"));

    RunResult config = velk({"config", "--json"});
    EXPECT_EQ(config.status, 0) << config.err;
    // rfind with position 0 can match only at the start, so this asks that the output begins with
    // these words.
    EXPECT_EQ(config.out.rfind("{\"vstscanmode\":0,", 0), 0u) << config.out;

    // Without a terminal a full scan ends with 3 unless --yes is seen, so a launch proves that the
    // option was taken from behind the mode.
    RunResult scan = velk({"scan", "full", "--yes"});
    EXPECT_EQ(scan.status, 0) << scan.err;
    EXPECT_TRUE(scanner_launched());
}

TEST_F(VelkhostCli, HelpExplainsEachCommandAndEveryVariable)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> words;
    };
    // Only the presence of each word is checked, not its order or the sentence around it. The text
    // for status 8 includes its four spaces, so realigning that table in the help breaks the test.
    const Case cases[] = {
        {{"--help"},
         {"VELK_PREFS", "VELK_LOCAL_ROOT", "VELK_USER_ROOT", "VELK_AU_REGISTRY", "VELK_APP", "VELK_MODULE",
          "VELK_RUNTIME_DIR", "VELK_TRANSLATIONS", "VELK_SCAN_JOBS", "VELK_SCAN_TIMEOUT", "VELK_SCAN_MEMORY",
          "VELK_SCAN_TOTAL_MEMORY",
          "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TMPDIR", "LXVST_PATH", "VST_PATH", "VST3_PATH", "colon-separated",
          "LinuxPlugIns", "8    the scan was cancelled", "130"}},
        {{"scan", "--help"}, {"default", "partial", "full", "reset", "blacklist", "deleted", "--yes", "Ctrl-C"}},
        {{"list", "--help"}, {"instruments", "effects", "blacklisted", "category", "vst3", "real_path"}},
        {{"config", "--help"}, {"vstscanmode", "islib", "velkhost.json", "_source", "linux_folder"}},
        {{"why", "--help"}, {"Linux plug-in folder", "/usr/lib/vst/"}},
        {{"startup", "--help"}, {"complete scanning"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.front());
        RunResult r = velk(c.args);
        EXPECT_EQ(r.status, 0);
        for (const std::string &word : c.words)
            EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
    }
    // The example runs on the machine's own plug-ins: no folder option.
    const std::string help = velk({"--help"}).out;
    const size_t example = help.find("Example:");
    ASSERT_NE(example, std::string::npos) << help;
    // The block runs from "Example:" to the first blank line. Should no blank line follow, the
    // length becomes huge and substr stops at the end of the text.
    const std::string commands = help.substr(example, help.find("\n\n", example) - example);
    EXPECT_EQ(commands.find("--local-root"), std::string::npos) << commands;
    EXPECT_EQ(commands.find("--prefs"), std::string::npos) << commands;
    // The first two end in a line end and so fix the whole command; the third is left open, so
    // more may follow it on its line.
    for (const char *command : {"  velkhost startup\n", "  velkhost --yes scan full\n", "  velkhost list vst effects"})
        EXPECT_NE(commands.find(command), std::string::npos) << command << "\n" << commands;
}

// A partial, full or reset scan runs only after a yes: the module's question
// while islib is on, velkhost's own while it is off (the module would not
// ask), and none is answered without a terminal unless --yes is given.
TEST_F(VelkhostCli, NoScanThatForgetsRunsWithoutAYes)
{
    struct Case {
        const char *name;
        std::vector<std::string> config;   // set first
        std::vector<std::string> args;
        int status;
        bool launched;
    };
    const Case cases[] = {
        {"full, dialogs on, no yes", {}, {"scan", "full"}, 3, false},
        {"full, dialogs on, --yes", {}, {"--yes", "scan", "full"}, 0, true},
        {"full, dialogs off, no yes", {"islib", "0"}, {"scan", "full"}, 3, false},
        {"partial by number, dialogs off, no yes", {"islib", "0"}, {"scan", "1"}, 3, false},
        {"reset under fast scanning, no yes", {}, {"scan", "reset"}, 3, false},
        {"reset under complete scanning, dialogs off", {"islib", "0", "vstscanmode", "1"}, {"scan", "3"}, 3, false},
        {"full, dialogs off, --yes", {"islib", "0"}, {"--yes", "scan", "full"}, 0, true},
        {"default asks nothing", {}, {"scan", "default"}, 0, true},
        {"no mode asks nothing", {"islib", "0"}, {"scan"}, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from default settings and no recorded launch. Otherwise islib 0 would
        // carry over into the next case, and the launch of the second case would make the third
        // look launched. Removing a file that does not exist is no error.
        fs::remove(folders.prefs / "velkhost.json");
        fs::remove(tmp / "script.txt.count");
        if (!c.config.empty()) {
            // The pairs go into one call: the reset case becomes "config islib 0 vstscanmode 1".
            std::vector<std::string> set = {"config"};
            set.insert(set.end(), c.config.begin(), c.config.end());
            ASSERT_EQ(velk(set).status, 0);
        }
        RunResult r = velk(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(scanner_launched(), c.launched) << r.err;
        // Status 3 is also what a missing scanner gives, so the question's text is needed to show
        // that the scan stopped for want of a yes.
        if (!c.launched) {
            EXPECT_NE(r.err.find("Proceed with scan? (no terminal to ask; run with --yes to proceed)"),
                      std::string::npos)
                << r.err;
        }
    }
}

// With islib off the module asks nothing; on a terminal velkhost asks the
// same question itself, and y proceeds.
TEST_F(VelkhostCli, WithDialogsOffATerminalIsStillAsked)
{
    ASSERT_EQ(velk({"config", "islib", "0"}).status, 0);
    std::vector<std::string> args = velkhost_command({"scan", "full"});
    PtyRun run(args);
    // The answer is typed only once the question is on the screen. The launch check below relies
    // on this too: velkhost is then waiting for the answer, so a scanner already started would be
    // one started without a yes.
    ASSERT_TRUE(run.wait_for("Enable complete scanning, reset all plugins and perform a full rescan. "
                             "Proceed with scan? [y/N]"))
        << run.output();
    EXPECT_FALSE(scanner_launched());
    run.type("y\n");
    // Waiting for the end comes before the last check, since the scanner starts only some time
    // after the y.
    EXPECT_EQ(run.finish(), 0) << run.output();
    EXPECT_TRUE(scanner_launched());
}

TEST_F(VelkhostCli, EachEndOfAScanHasItsExitStatus)
{
    fs::path not_executable = tmp / "NotExecutable.app";
    write_file(not_executable / "Contents" / "Resources" / "VelkPlugInScanner", "#!/bin/sh\nexit 0\n");
    fs::path prefs_file = tmp / "prefs-is-a-file";
    // A regular file in the folder's place makes it unusable whoever runs the test; removed
    // permissions would not stop root.
    write_file(prefs_file, "");
    struct Case {
        const char *name;
        const char *script;
        std::vector<std::string> args;
        int status;
        const char *said;   // on standard error
    };
    // Two cases share status 3, and only their messages tell a scanner that is not found from one
    // that is found but does not start. In the timeout case the script reports the timeout and
    // then hangs, so the run ends only because --on-timeout answers the question with cancel.
    const Case cases[] = {
        {"clean end", "exit 0\n", {"scan"}, 0, ""},
        {"the scanner keeps failing", "exit 1\n", {"scan"}, 5, "the scan stopped before it finished"},
        {"cancelled at the Scan Timeout question",
         "send {\"status\":\"timeout\",\"format\":\"VST\",\"current\":\"Slow\",\"progress\":0.25}\nhang\n",
         {"--on-timeout", "cancel", "scan"},
         8,
         "the scan was cancelled; nothing was imported"},
        {"no scanner", "exit 0\n", {"--app", (tmp / "Nothing.app").string(), "scan"}, 3,
         "could not locate VelkPlugInScanner. Aborting."},
        {"a scanner that cannot be run", "exit 0\n", {"--app", not_executable.string(), "scan"}, 3,
         "velkhost: could not start"},
        {"an unusable preferences folder", "exit 0\n", {"--prefs", prefs_file.string(), "startup"}, 7,
         "velkhost: cannot use the preferences folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so the hanging script does not reach the cases after it. The
        // preferences folder is not reset between them.
        write_file(script, c.script);
        RunResult r = velk(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

}  // namespace
