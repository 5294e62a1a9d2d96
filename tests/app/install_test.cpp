// The installed tree works on its own: `cmake --install` of this build into a
// temporary folder gives a velkhost that finds its module beside it, the host
// library through its RPATH, and the scanner in its application bundle, with
// nothing of the build folder in reach.
#include <gtest/gtest.h>

#include <sstream>

#include "support/testsupport.h"

using namespace testsupport;

namespace {

const fs::path kFixtures = VELK_LOCK_FIXTURES;

// Where the dynamic loader finds libvelkhost.so for program (as ldd says it),
// or empty.
fs::path host_library_of(const fs::path &program)
{
    RunResult r = run({program.string()}, {"LD_TRACE_LOADED_OBJECTS=1"});
    std::istringstream lines(r.out);
    const std::string key = "libvelkhost.so => ";
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(key);
        if (at != std::string::npos) {
            std::string path = line.substr(at + key.size());
            return fs::weakly_canonical(path.substr(0, path.find(" (")));
        }
    }
    return {};
}

TEST(Installed, VelkhostStartsScansAndListsFromTheInstalledTreeAlone)
{
    TempDir tmp;
    HostFolders folders = use_host_folders(tmp / "host");
    // Nothing points the installed programs at the build folder.
    ScopedVariable no_app("VELK_APP", nullptr), no_module("VELK_MODULE", nullptr),
        no_libraries("LD_LIBRARY_PATH", nullptr);
    const fs::path prefix = tmp / "prefix";
    RunResult install = run({VELK_CMAKE, "--install", build_dir().string(), "--prefix", prefix.string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    const fs::path bin = prefix / VELK_INSTALL_BINDIR;
    const fs::path velkhost = bin / "velkhost";
    const fs::path app = bin / "Velk.app";
    const fs::path library = fs::canonical(prefix / VELK_INSTALL_LIBDIR / "libvelkhost.so");
    EXPECT_EQ(host_library_of(velkhost), library);
    EXPECT_EQ(host_library_of(app / "Contents/Resources/VelkPlugInScanner"), library);

    const fs::path binary = folders.local_root / "Library/Audio/Plug-Ins/VST/Echo.vst/Contents/x86_64-linux";
    fs::create_directories(binary);
    fs::copy_file(kFixtures / "fixture_TestEcho.so", binary / "Echo.so");

    RunResult startup = run({velkhost, "startup"});
    ASSERT_EQ(startup.status, 0) << startup.err;
    EXPECT_EQ(run({velkhost, "list", "vst"}).out, "plug_vst Echo\n") << "the fast scan's record";

    RunResult scan = run({velkhost, "--yes", "scan", "full"});
    ASSERT_EQ(scan.status, 0) << scan.out << scan.err;
    EXPECT_NE(scan.err.find("scan finished: 1 plug-ins described, 0 blacklisted"), std::string::npos) << scan.err;
    EXPECT_EQ(run({velkhost, "list", "vst", "effects"}).out, "plug_vst TestEcho\n") << "the scanner's name";
    // The scanner was the installed one: velkhost's application bundle is.
    EXPECT_NE(run({velkhost, "config"}).out.find("app " + app.string() + "\n"), std::string::npos);
}

}  // namespace
