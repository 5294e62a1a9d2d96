// velkhost as a user meets it: options, exit codes, output forms.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include "support/testsupport.h"

using namespace testsupport;

namespace {

struct Velkhost : ::testing::Test {
    TempDir tmp;
    HostFolders folders = use_host_folders(tmp.path());

    RunResult velk(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        args.insert(args.begin(), velkhost_path().string());
        return run(args, env);
    }
};

TEST_F(Velkhost, HelpNamesEveryCommandAndOption)
{
    RunResult r = velk({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *word : {"startup", "list", "scan", "config", "--prefs", "--local-root", "--user-root",
                             "--au-registry", "--app", "--module", "--yes", "--on-timeout", "--json", "--no-wait"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST_F(Velkhost, UsageErrorsExitWithOne)
{
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"frobnicate"}, {"list"}, {"list", "lv2"}, {"config", "vstscanmode"},
             {"config", "colour", "1"}, {"config", "islib", "yes"}, {"config", "vstscanmode", "1-"},
             {"config", "vstscanmode", "--"}, {"config", "islib", " 1"},
             {"config", "vstscanmode", "99999999999999999999"}, {"--on-timeout", "later", "startup"}}) {
        RunResult r = velk(args);
        std::string joined;
        for (auto &a : args)
            joined += a + " ";
        EXPECT_EQ(r.status, 1) << joined << r.err;
        EXPECT_FALSE(r.err.empty()) << joined;
    }
}

TEST_F(Velkhost, MissingModuleExitsWithTwo)
{
    RunResult r = velk({"--module", (tmp / "nothing.so").string(), "startup"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("could not load"), std::string::npos) << r.err;
}

TEST_F(Velkhost, ModuleGivenByBareFileNameIsTakenFromTheWorkingFolder)
{
    RunResult r = run({"/bin/sh", "-c",
                       "cd \"$0\" && exec \"$1\" --module vesper.so config",
                       velkhost_path().parent_path().string(), velkhost_path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("vstscanmode 0\n"), std::string::npos) << r.out;
}

// A velkhost.json that cannot be written: the setting applies to this run,
// and the user hears once that it is not kept. (A preferences folder that
// cannot be made at all is refused before anything runs: see the lock's
// tests.)
TEST_F(Velkhost, UnsavableSettingIsReportedOnce)
{
    const UnprivilegedUser user = unprivileged_user();
    if (!user.missing.empty())
        SKIP_FOR_MISSING_FIXTURE(user.missing);
    unsavable_settings(folders, tmp.path(), user);
    RunResult r = run(user.command(velkhost_command({"config", "vstscanmode", "1"})));
    EXPECT_NE(r.status, 0);
    const std::string message = "could not save velkhost.json";
    size_t first = r.err.find(message);
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(message, first + 1), std::string::npos) << r.err;
}

TEST_F(Velkhost, ConfigKeepsAttributesAcrossRuns)
{
    RunResult set = velk({"config", "vstscanmode", "1"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.out.find("vstscanmode 1"), std::string::npos) << set.out;

    RunResult shown = velk({"config"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find("vstscanmode 1\n"), std::string::npos) << shown.out;
    // Dialogs may be shown until islib is set to 0, terminal or not.
    EXPECT_NE(shown.out.find("islib 1\n"), std::string::npos) << shown.out;

    RunResult json = velk({"--json", "config", "islib", "0"});
    EXPECT_TRUE(json.out.starts_with("{\"vstscanmode\":1,\"islib\":0,\"local_root\":")) << json.out;
    EXPECT_TRUE(fs::exists(folders.prefs / "velkhost.json"));
}

TEST_F(Velkhost, PrefsOptionWinsOverEnvironment)
{
    fs::path other = tmp / "other-prefs";
    ASSERT_EQ(velk({"--prefs", other.string(), "config", "vstscanmode", "1"}).status, 0);
    EXPECT_TRUE(fs::exists(other / "velkhost.json"));
    EXPECT_FALSE(fs::exists(folders.prefs / "velkhost.json"));
}

TEST_F(Velkhost, SecondStartupWritesNothing)
{
    make_dirs(folders.local_root / "Library/Audio/Plug-Ins/VST/Acme/Echo.vst");
    make_dirs(folders.user_root / "Library/Audio/Plug-Ins/VST3/Delay.vst3");
    RunResult first = velk({"startup"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(fs::exists(folders.prefs / "VSTs/Echo.vstinfo"));
    EXPECT_TRUE(fs::exists(folders.prefs / "VST3s/Delay.vst3info"));

    // The lock file takes each host's pid: it is no record.
    const fs::path lock = folders.prefs / "velkhost.lock";
    std::map<std::string, struct timespec> before;
    for (auto &e : fs::recursive_directory_iterator(folders.prefs)) {
        if (e.path() == lock)
            continue;
        struct stat st {};
        stat(e.path().c_str(), &st);
        before[e.path().string()] = st.st_mtim;
    }
    RunResult second = velk({"startup"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "");
    size_t count = 0;
    for (auto &e : fs::recursive_directory_iterator(folders.prefs)) {
        if (e.path() == lock)
            continue;
        struct stat st {};
        stat(e.path().c_str(), &st);
        ASSERT_TRUE(before.count(e.path().string())) << "new file " << e.path();
        EXPECT_EQ(before[e.path().string()].tv_sec, st.st_mtim.tv_sec) << e.path();
        EXPECT_EQ(before[e.path().string()].tv_nsec, st.st_mtim.tv_nsec) << e.path();
        ++count;
    }
    EXPECT_EQ(count, before.size());
}

TEST_F(Velkhost, ListPrintsPlainAndJsonLines)
{
    make_dirs(folders.local_root / "Library/Audio/Plug-Ins/VST/Acme/Echo.vst");
    RunResult plain = velk({"list", "vst"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "plug_vst Echo\n");
    RunResult json = velk({"--json", "list", "vst"});
    const std::string bundle = (folders.local_root / "Library/Audio/Plug-Ins/VST/Acme/Echo.vst").string();
    EXPECT_EQ(json.out, "{\"selector\":\"plug_vst\",\"args\":[\"Echo\"],\"path\":\"" + bundle + "\",\"real_path\":\"" +
                            bundle + "\"}\n");
}

// JSON is UTF-8 whatever bytes a record's file name holds: a byte that
// begins no character becomes U+FFFD, characters pass whole. (Complete
// scanning keeps a record that no scan claims.) A record that names no
// bundle gives no paths.
TEST_F(Velkhost, JsonNamesAreAlwaysUtf8)
{
    make_dirs(folders.prefs / "VSTs");
    write_file(folders.prefs / "VSTs/Z\xc3\xa9\xff\xe2\x82.vstinfo", R"({"plug_name":"Z","manu_name":"Acme"})");
    ASSERT_EQ(velk({"config", "vstscanmode", "1"}).status, 0);
    RunResult json = velk({"--json", "list", "vst"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "{\"selector\":\"plug_vst\",\"args\":[\"Z\xc3\xa9\\ufffd\\ufffd\\ufffd\"],\"path\":null,"
                        "\"real_path\":null}\n");
}

// A record write that a killed host left half done stays in its info folder
// only until the next command that may touch records: config leaves it, and
// list and startup remove it. A live writer's file and other names stay.
TEST_F(Velkhost, CommandsThatTouchRecordsRemoveDeadWritersTemporaries)
{
    const std::string dead = std::to_string(testsupport::dead_pid());
    const std::string live = std::to_string(getpid());
    const std::vector<fs::path> kept = {folders.prefs / "VSTs" / ("Echo.vstinfo." + live + "-0.tmp"),
                                        folders.prefs / "VST3s/Echo.vst3info.tmp"};
    for (const char *command : {"config", "list", "startup"}) {
        SCOPED_TRACE(command);
        const std::vector<fs::path> stale = {
            folders.prefs / "VSTs" / ("Echo.vstinfo." + dead + "-3.tmp"),
            folders.prefs / "VST3s" / ("_Blacklisted.json." + dead + "-0.tmp"),
            folders.prefs / "AudioUnits" / ("Delay.auinfo." + dead + "-12.tmp"),
        };
        for (const fs::path &file : stale)
            write_file(file, "{\"plug_name\":");
        for (const fs::path &file : kept)
            write_file(file, "{}");
        std::vector<std::string> args = {command};
        if (args[0] == "list")
            args.push_back("vst");
        RunResult r = velk(args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const fs::path &file : stale)
            EXPECT_EQ(fs::exists(file), args[0] == "config") << file;
        for (const fs::path &file : kept)
            EXPECT_TRUE(fs::exists(file)) << file;
    }
}

// A start-up on a file system too small for its records: exit status 4, and
// what it wrote is whole. Every record file reads back as one JSON object,
// and no temporary file is left.
TEST_F(Velkhost, StartupOnAFullFileSystemExitsWithFourAndLeavesOnlyWholeRecords)
{
    // Sixteen pages; each record takes one.
    const fs::path mount = tmp / "small";
    SmallTmpfs small(mount, 64 * 1024);
    SKIP_WITHOUT_TMPFS(small);
    constexpr int kBundles = 60;
    for (int i = 0; i < kBundles; ++i)
        make_dirs(folders.local_root / "Library/Audio/Plug-Ins/VST" / ("Plugin" + std::to_string(i) + ".vst"));
    const fs::path prefs = mount / "prefs";

    RunResult r = small.run({velkhost_path().string(), "--prefs", prefs.string(), "startup"});
    EXPECT_EQ(r.status, 4) << r.err;
    int records = 0;
    for (const auto &entry : fs::recursive_directory_iterator(small.outside(prefs))) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.ends_with(".tmp")) << name;
        // The lock file holds a pid, no dictionary.
        if (!entry.is_regular_file() || name == "velkhost.lock")
            continue;
        const std::string text = read_file(entry.path());
        rapidjson::Document doc;
        doc.Parse(text.c_str(), text.size());
        EXPECT_TRUE(!doc.HasParseError() && doc.IsObject()) << name << ": " << text;
        if (name.ends_with(".vstinfo"))
            ++records;
    }
    EXPECT_GT(records, 0);
    EXPECT_LT(records, kBundles);
    // One line for the format tells how many and why, beside the line per record.
    EXPECT_NE(r.err.find("vesper: " + std::to_string(kBundles - records) +
                         " VST records could not be written (No space left on device)\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
