// A preferences folder and a small real plug-in tree for velkhost's tests of
// whole runs: two VST 2 plug-ins, a slow one (whose probe lasts as long as
// VELK_TEST_SLOW_MS says), one that crashes (for a blacklist), and a VST3
// bundle of two plug-ins.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/testsupport.h"

namespace testsupport {

struct SmallPluginTree : ::testing::Test {
    TempDir tmp;
    HostFolders folders = use_host_folders(tmp / "host");
    fs::path prefs = folders.prefs.lexically_normal();

    explicit SmallPluginTree(const char *slow_ms)
    {
        const fs::path vst = folders.local_root / "Library/Audio/Plug-Ins/VST";
        const fs::path vst3 = folders.local_root / "Library/Audio/Plug-Ins/VST3";
        add_bundle(vst / "Velk Tests/TestEcho.vst", "TestEcho", "TestEcho");
        add_bundle(vst / "Velk Tests/TestSynth.vst", "TestSynth", "TestSynth");
        add_bundle(vst / "Slow.vst", "Slow", "Slow");
        add_bundle(vst / "Crashy.vst", "Crashy", "CrashEntry");
        add_bundle(vst3 / "Twin Maker/Twin.vst3", "Twin", "Twin");
        setenv("VELK_SCAN_JOBS", "2", 1);
        setenv("VELK_SCAN_TIMEOUT", "30", 1);
        setenv("VELK_TEST_SLOW_MS", slow_ms, 1);
    }

    static void add_bundle(const fs::path &bundle, const std::string &name, const std::string &fixture)
    {
        fs::path bin = bundle / "Contents/x86_64-linux";
        fs::create_directories(bin);
        fs::copy_file(fs::path(VELK_LOCK_FIXTURES) / ("fixture_" + fixture + ".so"), bin / (name + ".so"));
    }
};

}  // namespace testsupport
