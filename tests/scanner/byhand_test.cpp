// The scanner run by hand, as a user runs it to see what it makes of the
// plug-ins: it walks the plug-in folders of the preferences folder it is
// given, whatever VELK_PREFS says.
#include "scanner_tree.h"

using namespace scannertest;

namespace {

TEST(ScannerByHand, WalksTheViewOfThePreferencesFolderItIsGiven)
{
    testsupport::TempDir tmp;
    const fs::path prefs = tmp / "prefs", other = tmp / "other", vst = tmp / "linux/vst", home = tmp / "home";
    fs::create_directories(vst);
    fs::create_directories(home);
    fs::create_directories(other);
    fs::copy_file(fixture("TestEcho"), vst / "Echo.so");
    const std::vector<std::string> linux_env = {"LXVST_PATH=" + vst.string(), "VST3_PATH=" + (tmp / "none").string(),
                                                "HOME=" + home.string(), "VELK_LOCAL_ROOT=", "VELK_USER_ROOT=",
                                                "VELK_RUNTIME_DIR=" + (tmp / "run").string()};
    std::vector<std::string> env = linux_env;
    env.push_back("VELK_PREFS=" + prefs.string());
    testsupport::RunResult startup = testsupport::run(testsupport::velkhost_command({"startup"}), env);
    ASSERT_EQ(startup.status, 0) << startup.err;

    for (const std::string &prefs_variable : {std::string("VELK_PREFS="), "VELK_PREFS=" + other.string()}) {
        SCOPED_TRACE(prefs_variable);
        env = linux_env;
        env.push_back(prefs_variable);
        env.push_back("VELK_SCAN_TIMEOUT=10");
        testsupport::RunResult scan = testsupport::run({scanner_path().string(), prefs.string(), "--full"}, env);
        EXPECT_EQ(scan.status, 0) << scan.err;
        const std::string known = testsupport::read_file(prefs / "VST_Scanned_64.xml");
        EXPECT_NE(known.find("LinuxPlugIns/local/Library/Audio/Plug-Ins/VST/Echo.vst"), std::string::npos) << known;
        EXPECT_FALSE(fs::exists(other / "VST_Scanned_64.xml"));
    }
}

}  // namespace
