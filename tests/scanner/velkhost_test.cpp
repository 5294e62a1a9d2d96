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
