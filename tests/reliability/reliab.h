// Helpers of the fault tests: child processes watched while they run,
// resource counts, private mounts, and the module loaded in the test process
// with the misbehaving scanner as its scanner program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "entry/entry.h"
#include "fullscan/fullscan.h"
#include "host/embed.h"
#include "host/host.h"
#include "objects/objects.h"
#include "support/testsupport.h"

namespace reliab {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: what the tests wait for takes well under a second on a quiet
// machine, but a loaded one under a sanitizer may be slow.
constexpr auto kWait = 60s;

// A program started directly (no shell), standard input from /dev/null,
// standard output and error collected while it runs.
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    void signal(int sig);
    // Exit code, or 128 + signal; none when it has not ended within timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = kWait);
    std::string out();
    std::string err();
    // Waits until the standard output satisfies pred; false on time-out or end.
    bool wait_out(const std::function<bool(const std::string &)> &pred,
                  std::chrono::milliseconds timeout = kWait);

private:
    void read_into(int fd, std::string *into);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string out_, err_;
    int open_readers_ = 0;
    std::thread out_reader_, err_reader_;
};

// Makes this process the reaper of its orphaned descendants, so that a
// process left behind by a child becomes visible here.
void become_subreaper();
// Every descendant that is left: collected zombies and living processes
// (these are killed and collected). Empty when nothing was left behind.
std::vector<pid_t> collect_leftovers();
// The process exists, a zombie included.
bool process_exists(pid_t pid);
// Process IDs written one per line into a file.
std::vector<pid_t> read_pids(const fs::path &file);

// Open descriptors of this process.
int open_fd_count();
// Bytes of heap in use in this process (live allocations only).
size_t live_heap_bytes();
// Resident set of a process in KiB, 0 when unknown.
long rss_kib(pid_t pid);

// Mounts made for one test in a mount namespace of this process's own, so
// that nothing outlives the test; undone in reverse order at the end.
class PrivateMounts {
public:
    PrivateMounts();
    ~PrivateMounts();
    PrivateMounts(const PrivateMounts &) = delete;
    PrivateMounts &operator=(const PrivateMounts &) = delete;
    // Empty when mounts can be made here; otherwise why not.
    const std::string &unavailable() const { return why_; }
    bool tmpfs(const fs::path &at, size_t bytes);
    // Makes the folder read-only in place (a read-only bind mount).
    bool read_only(const fs::path &folder);

private:
    std::string why_;
    std::vector<fs::path> mounted_;
};

// Fills the file system holding folder until it refuses more data.
void fill_file_system(const fs::path &folder);

// Regular files under root by path relative to root, with their contents.
std::map<std::string, std::string> snapshot(const fs::path &root);

// Reads a record with the host's reader; nullopt when it does not parse.
// Gives the record as JSON text (entry order kept).
std::optional<std::string> read_record(const fs::path &file);

// The module loaded in this process, its host folders in a temporary folder,
// the misbehaving scanner as the application bundle's scanner, and a count of
// what the application object hears.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void set_script(const std::string &text);
    std::vector<pid_t> scanner_pids() { return read_pids(script.string() + ".pids"); }
    // Asks for a scan through the published entry and runs the queued request.
    void request(long mode);
    // Runs the main thread's queued work until pred holds; false on time-out.
    bool pump_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout = kWait);
    bool wait_complete();

    std::vector<std::string> statuses();
    int completes();
    std::vector<std::string> console();

    testsupport::TempDir tmp;
    testsupport::HostFolders folders;
    fs::path script;

private:
    static void on_notify(void *ctx, symbol *message, void *sender, void *data);
    static void on_console(void *ctx, const char *line);

    std::mutex mu_;
    std::vector<std::string> statuses_;
    int completes_ = 0;
    int completes_before_ = 0;
    std::vector<std::string> console_;
};

}  // namespace reliab
