// Shared helpers of the test suites: temporary folders, files, processes.
#pragma once

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Leaves a test whose installed fixture (Debian plug-ins, a program) is not
// there: a skip on a developer's machine, a failure under CI, where it means
// a broken set-up that would otherwise pass without running the test.
#define SKIP_FOR_MISSING_FIXTURE(why)                                               \
    do {                                                                            \
        if (::testsupport::under_ci())                                              \
            GTEST_FAIL() << "a fixture that CI requires is missing: " << (why);     \
        GTEST_SKIP() << (why);                                                      \
    } while (0)

// Leaves a test that got no SmallTmpfs (below): a missing fixture when
// util-linux's programs are not installed, else a skip, since it is the
// system that allows no such mount.
#define SKIP_WITHOUT_TMPFS(small)                                                   \
    do {                                                                            \
        if (!(small).unavailable().empty()) {                                       \
            if ((small).programs_missing())                                         \
                SKIP_FOR_MISSING_FIXTURE((small).unavailable());                    \
            GTEST_SKIP() << (small).unavailable();                                  \
        }                                                                           \
    } while (0)

namespace testsupport {

namespace fs = std::filesystem;

// Under CI: the variable CI is set to anything but "", "0" or "false"
// (.ci/run sets CI=true).
bool under_ci();

// Why the Debian plug-in tests cannot run here, or empty when they can:
// found tells whether any Debian VST plug-in is installed. Under CI the
// packages that every CI machine has (dragonfly-reverb-vst, zam-plugins,
// from scripts/deps --plugins) must each have their plug-ins installed too.
std::string debian_plugins_missing(bool found);

// The program's path in PATH (else /usr/bin:/bin), or empty.
std::string find_program(const std::string &name);

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    // In a memory file system (/dev/shm) where there is one, else as above.
    static TempDir in_memory();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return path_; }
    fs::path operator/(const std::string &rel) const { return path_ / rel; }

private:
    explicit TempDir(const fs::path &base);
    fs::path path_;
};

// Sets (or, given no value, clears) an environment variable for the scope of
// one test, so that the next test run in the same process sees it as it was.
class ScopedVariable {
public:
    ScopedVariable(const char *name, const char *value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable &) = delete;
    ScopedVariable &operator=(const ScopedVariable &) = delete;

private:
    std::string name_;
    bool was_set_ = false;
    std::string old_;
};

// Writes text to path, making the parent folders.
void write_file(const fs::path &path, const std::string &text);
std::string read_file(const fs::path &path);
// Makes a folder and its parents.
void make_dirs(const fs::path &path);

// Points the host settings (environment) at folders inside root:
// root/prefs, root/local, root/user; no AudioUnit registry; runtime dir root/run.
struct HostFolders {
    fs::path prefs, local_root, user_root, runtime;
};
HostFolders use_host_folders(const fs::path &root);

// Settings under which no scanner pipe can be made, as VAR=value entries for
// a child: the runtime folder is a file, and the private folder that takes
// its place would hold a socket path too long for an address. The temporary
// folder stays usable for the scanner's probes.
std::vector<std::string> without_pipe_env(const fs::path &root);

// Paths of the built programs.
fs::path build_dir();
fs::path velkhost_path();
// velkhost's path followed by args, ready for run or spawn.
std::vector<std::string> velkhost_command(const std::vector<std::string> &args);
fs::path module_path();
fs::path app_bundle_path();
// The scripted scanner's application bundle (tests/fullscan/scripted).
fs::path scripted_app_path();
// A user whom file modes bind, to run a program as: nobody, through
// util-linux's setpriv, when the test is root, since root writes anywhere;
// else the test's own user, as it is.
//
// The build folder lies in the checkout, which another user may not be let
// into (a home folder of mode 0700), so nobody runs a copy of the programs
// instead: the installed tree (cmake --install, whose programs find
// libvelkhost.so through their RPATH) and the scripted scanner's bundle, in
// a folder of /tmp that everyone may read, made once per test process, at
// the first unprivileged_user(), and removed at its end; one that cannot be
// made throws.
struct UnprivilegedUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<std::string> prefix;   // goes before a command; empty for the test's own user
    std::string missing;               // the missing fixture (nobody, setpriv), for SKIP_FOR_MISSING_FIXTURE
    fs::path programs;                 // the copy of the programs; empty for the test's own user
    // argv run as the user. For nobody, every built program or bundle that
    // argv names (velkhost_path(), module_path(), app_bundle_path(),
    // scripted_app_path(), or a path inside one) is the copy's, and so is
    // VELK_APP of this process's environment, through env(1).
    std::vector<std::string> command(const std::vector<std::string> &argv) const;
    // A built program's or bundle's path as the user reaches it: the copy's
    // for nobody, else the same path.
    fs::path reachable(const fs::path &built) const;
};
UnprivilegedUser unprivileged_user();

// Sets folders up so that velkhost, run as user, reads its settings, takes
// its lock and writes its records but cannot save velkhost.json: the
// preferences folder is the user's and has mode 0555, and what a run writes
// in it (the lock file, the record folders) is made first and, with
// everything else in it, given to the user, as is the runtime folder. The
// folders from the preferences folder's parent up to top let the user
// through.
void unsavable_settings(const HostFolders &folders, const fs::path &top, const UnprivilegedUser &user);

struct RunResult {
    int status = -1;        // exit code, or 128 + signal
    std::string out, err;
};
// Runs a program directly (no shell) with extra environment entries
// ("KEY=value"), standard input from /dev/null.
RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
              const std::string &input = "");
// Starts a program directly with posix_spawn and the given file actions; env
// entries ("KEY=value") replace or add to this process's environment. Gives
// posix_spawn's result.
int spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
          const posix_spawn_file_actions_t *actions, pid_t *pid);

// Starts a program on a pseudo-terminal of its own, 100 columns by 30 rows;
// gives its pid (-1 on failure) and the terminal's master side in *master.
int start_on_terminal(const std::vector<std::string> &argv, int *master);

// A process of another user (nobody) at a Unix socket: it connects, writes
// line and a line end, and stays until killed; *child is its pid. Gives what
// it managed: 'k' connected and wrote, 'u' could not become nobody, 'c' could
// not connect, 'w' could not write, 0 no word from it.
char intrude_as_nobody(const std::string &socket_path, const std::string &line, pid_t *child);

// The pid of a process that has ended and been reaped.
pid_t dead_pid();

// Makes the system call number fail with error in every thread of this
// process and in every process it starts from now on, as on a kernel that
// lacks it; for the test of a fallback. Irreversible: meant for a test case
// in a process of its own. False when the kernel allows no such filter.
bool refuse_system_call(long number, int error);

// The process table, from /proc/<pid>/stat: every process under its parent.
std::multimap<pid_t, pid_t> children_by_parent();
std::vector<pid_t> children(pid_t pid);
// Every process below pid.
std::vector<pid_t> descendants(pid_t pid);
// Alive, and not a zombie waiting to be collected.
bool process_running(pid_t pid);

// Sorted file names of a folder (empty when it does not exist).
std::vector<std::string> list_dir(const fs::path &path);

// A tmpfs of a few pages at dir, for a test that needs a file system that
// fills up. It is mounted in a mount namespace of its own (inside a user
// namespace when the test is not root), which a child process holds, so
// that nothing of it shows to other processes or outlives the test. The
// test's programs run in that namespace through run().
class SmallTmpfs {
public:
    SmallTmpfs(const fs::path &dir, size_t bytes);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs &) = delete;
    SmallTmpfs &operator=(const SmallTmpfs &) = delete;

    // Empty when the tmpfs is mounted; else why it is not, for GTEST_SKIP.
    const std::string &unavailable() const { return why_; }
    // Not mounted because util-linux's programs are missing (a missing
    // fixture), rather than because the system allows no such mount.
    bool programs_missing() const { return unshare_.empty() || nsenter_.empty(); }
    // Runs a program as testsupport::run does, with the tmpfs at dir.
    RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) const;
    // An absolute path of the namespace as this process reaches it, for the
    // test to look at what is on the tmpfs.
    fs::path outside(const fs::path &inside) const;

private:
    pid_t holder_ = -1;
    bool user_namespace_ = false;
    std::string unshare_, nsenter_;
    std::string why_;
};

// Whether a velkhost scan's standard error tells that the module gave the
// scan up after three launches that saved nothing, and that the scan stopped.
::testing::AssertionResult tells_scan_given_up(const std::string &err);

}  // namespace testsupport
