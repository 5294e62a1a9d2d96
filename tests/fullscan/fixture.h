// Shared set-up of the full-scan tests: the host and the module loaded, host
// folders in a temporary folder, the scripted scanner as the application
// bundle's scanner, and a record of every status the application object hears.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "fullscan/fullscan.h"
#include "host/embed.h"
#include "host/host.h"
#include "objects/objects.h"
#include "support/testsupport.h"

namespace fullscantest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Status {
    std::string status;
    double progress = 0;
    std::string format, current;
    Clock::time_point at;
};

struct Dialog {
    std::string text, question;
    long flags = 0;
};

class FullscanTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The script of the scripted scanner (see scripted/scripted_scanner.cpp).
    void set_script(const std::string &text);
    // Points the host at an application bundle without a scanner.
    void use_missing_scanner();

    void set_attr(const char *name, long long value);
    long long attr(const char *name);
    // Answers every confirmation dialog with this code and records it.
    void answer_dialogs(long answer);

    // Makes wait_complete wait for the end of a scan asked for from now on.
    void mark_request();
    // Asks for a scan through the published entry and runs the queued request.
    void request(const atom *mode);
    void request_symbol(const char *mode);
    void request_long(long long mode);

    // Waits for the end of the scan last requested ("scanstatus_complete");
    // false on time-out.
    bool wait_complete();
    // Waits until the status has been heard count times.
    bool wait_status(const std::string &status, int count = 1);

    std::vector<Status> log();
    std::vector<std::string> statuses();
    // Statuses without the repeats of a held status (consecutive equal ones).
    std::vector<std::string> course();
    int completes();
    std::vector<Dialog> dialogs();
    std::vector<std::string> console();

    // What the scripted scanner left behind.
    int launches();
    std::vector<std::string> args(int launch);
    long pid(int launch);

    testsupport::TempDir tmp;
    testsupport::HostFolders folders;
    fs::path script;

private:
    static void on_notify(void *ctx, symbol *message, void *sender, void *data);
    static void on_console(void *ctx, const char *line);
    static long on_showtext(void *ctx, const char *text, const char *question, long flags);

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Status> log_;
    int completes_ = 0;
    int completes_before_request_ = 0;
    std::vector<Dialog> dialogs_;
    std::vector<std::string> console_;
    long answer_ = 1;
    host_dialogs dialog_provider_{};
};

// Known-plug-ins file that makes the post-scan import write "Foo.vstinfo".
void write_known_plugins(const fs::path &prefs);

}  // namespace fullscantest
