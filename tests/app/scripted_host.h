// velkhost over host folders in a temporary folder, with the scripted
// scanner (tests/fullscan/scripted) as its scanner program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/testsupport.h"

namespace testsupport {

struct ScriptedHost : ::testing::Test {
    TempDir tmp;
    HostFolders folders = use_host_folders(tmp.path());
    fs::path script = tmp / "script.txt";

    void SetUp() override
    {
        setenv("VELK_APP", SCRIPTED_APP, 1);
        setenv("SCRIPTED_SCANNER_SCRIPT", script.c_str(), 1);
        // A terminal that takes escapes, whatever the runner's is.
        setenv("TERM", "xterm", 1);
    }
    // How many times the scanner was launched.
    int launches()
    {
        std::string count = read_file(tmp / "script.txt.count");
        return int(std::count(count.begin(), count.end(), '\n'));
    }
};

}  // namespace testsupport
