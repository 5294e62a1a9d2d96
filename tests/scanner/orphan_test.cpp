// A scanner killed outright takes its probes with it, and whatever a plug-in
// started: the host kills the scanner with SIGKILL on cancel and on quit.
#include "scanner_tree.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace scannertest;
using Clock = std::chrono::steady_clock;

namespace {

// Alive and not a zombie waiting for its parent.
bool process_alive(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    stat >> pid_field >> name >> state;
    return state != "Z";
}

bool wait_until(const std::function<bool()> &done, int seconds)
{
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!done() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
}

}  // namespace

TEST(ScannerKilled, NothingAPlugInStartedOutlivesIt)
{
    ScanTree tree;
    tree.add_vst("HangOpen", fixture("HangOpen"));
    fs::path pid_file = tree.tmp / "plugin-child.pid";

    pid_t scanner = fork();
    ASSERT_GE(scanner, 0);
    if (scanner == 0) {
        for (const std::string &e : tree.scan_env())
            putenv(strdup(e.c_str()));
        setenv("VELK_SCAN_TIMEOUT", "60", 1);
        setenv("VELK_TEST_PID_FILE", pid_file.c_str(), 1);
        execl(scanner_path().c_str(), scanner_path().c_str(), tree.folders.prefs.c_str(), "--full",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    // The plug-in hangs in open after starting a child of its own.
    ASSERT_TRUE(wait_until([&] { return !testsupport::read_file(pid_file).empty(); }, 30));
    pid_t plugin_child = pid_t(std::stol(testsupport::read_file(pid_file)));
    ASSERT_TRUE(process_alive(plugin_child));

    kill(scanner, SIGKILL);
    int status = 0;
    waitpid(scanner, &status, 0);
    EXPECT_TRUE(wait_until([&] { return !process_alive(plugin_child); }, 10))
        << "the plug-in's child outlived the scanner";
    kill(plugin_child, SIGKILL);   // no stray process if the test failed
}
