// The scanner under the stand-in host: a full scan over faulty plug-ins
// completes through skip, kill and relaunch, and the host lists the result.
#include "scanner_tree.h"

using namespace scannertest;
namespace fs = std::filesystem;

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
