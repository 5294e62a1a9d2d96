// unblacklist over the Linux plug-in folders: a user names the plug-in by the
// path it is installed at, and the bundle of velkhost's view that stands for
// it is what the scanner is told to take off its blacklist.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/testsupport.h"

using namespace testsupport;

namespace {

TEST(LinuxUnblacklist, TakesTheInstalledPathOfABlacklistedPlugin)
{
    TempDir tmp;
    HostFolders folders = use_host_folders(tmp / "host");
    unsetenv("VELK_LOCAL_ROOT");
    unsetenv("VELK_USER_ROOT");
    const fs::path vst = tmp / "linux/vst";
    fs::create_directories(vst / "maker");
    fs::create_directories(tmp / "home");
    const fs::path fixtures = VELK_LOCK_FIXTURES;
    fs::copy_file(fixtures / "fixture_CrashEntry.so", vst / "maker/Crashy.so");
    fs::copy_file(fixtures / "fixture_TestEcho.so", vst / "Echo.so");
    fs::create_symlink(vst / "Echo.so", vst / "Echo-link.so");
    const std::vector<std::string> env = {"LXVST_PATH=" + vst.string(), "VST_PATH=", "VST3_PATH=" + (tmp / "none").string(),
                                          "HOME=" + (tmp / "home").string(), "VELK_SCAN_JOBS=2"};

    RunResult scan = run(velkhost_command({"--yes", "--on-timeout", "skip", "scan", "full"}), env);
    ASSERT_EQ(scan.status, 0) << scan.err;
    const std::string bundle = (folders.prefs / "LinuxPlugIns/local/Library/Audio/Plug-Ins/VST/maker/Crashy.vst").string();
    ASSERT_NE(read_file(folders.prefs / "VST_Scanned_64.xml").find(bundle), std::string::npos)
        << read_file(folders.prefs / "VST_Scanned_64.xml");

    // Not blacklisted: the link's library is described, and nothing else is named.
    RunResult other = run(velkhost_command({"unblacklist", (vst / "Echo-link.so").string()}), env);
    EXPECT_EQ(other.status, 1) << other.err;
    EXPECT_NE(other.err.find("nothing blacklisted is named"), std::string::npos) << other.err;

    RunResult r = run(velkhost_command({"unblacklist", (vst / "maker/Crashy.so").string()}), env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("unblacklisted " + bundle + " (VST)"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(folders.prefs / "VST_Scanned_64.xml").find(bundle), std::string::npos);
}

}  // namespace
