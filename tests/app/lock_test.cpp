// One velkhost per preferences folder. Two at once on one folder used to undo
// each other's work: a start-up beside a scan's import deleted the records of
// the running scan. Now the second waits for the first's lock on
// velkhost.lock, and these tests run real hosts, the real scanner and real
// plug-ins side by side to show that the records come out as if the two had
// run one after the other.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pugixml.hpp>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "contract/scanner_contract.h"
#include "plugin_tree.h"
#include "support/testsupport.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Generous: what is waited for takes well under a second on a quiet machine,
// but two busy cores under a sanitizer are slow.
constexpr auto kDeadline = 30s;
constexpr auto kRunDeadline = 90s;


fs::path lock_file(const fs::path &prefs)
{
    return prefs / "velkhost.lock";
}

// The test process holding the lock as a velkhost holds it: flock on the
// file, this process's pid written in it.
class LockHolder {
public:
    explicit LockHolder(const fs::path &prefs)
    {
        fd_ = open(lock_file(prefs).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << "the lock is already taken";
        std::string pid = std::to_string(getpid()) + "\n";
        EXPECT_EQ(ftruncate(fd_, 0), 0);
        EXPECT_EQ(pwrite(fd_, pid.data(), pid.size(), 0), ssize_t(pid.size()));
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;
    void release()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Whether some process holds the lock: a try of our own fails. (flock locks
// of two open files conflict within one process too.)
bool lock_is_held(const fs::path &prefs)
{
    int fd = open(lock_file(prefs).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// The pid written in the lock file; 0 when there is none.
pid_t lock_pid(const fs::path &prefs)
{
    return pid_t(atol(read_file(lock_file(prefs)).c_str()));
}

bool wait_until(const std::function<bool()> &done, std::chrono::seconds limit = kDeadline)
{
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// velkhost running beside the test, its outputs in files, killed at the end
// when it is still there.
class Background {
public:
    Background(const std::vector<std::string> &args, const fs::path &folder, const std::string &name,
               const std::vector<std::string> &env = {})
        : out_(folder / (name + ".out")), err_(folder / (name + ".err"))
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(spawn(velkhost_command(args), env, &actions, &pid_), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background()
    {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }
    bool running() const { return pid_ > 0 && !ended_; }

    // Whether the standard error shows text before the deadline (and while
    // the process runs, or by its end).
    bool wait_for_err(const std::string &text)
    {
        return wait_until([&] { return err().find(text) != std::string::npos || !poll(); }) &&
               err().find(text) != std::string::npos;
    }
    // The exit code; 1000 + signal for a process that a signal ended, -1 when
    // it has not ended in time.
    int finish()
    {
        wait_until([&] { return !poll(); }, std::chrono::duration_cast<std::chrono::seconds>(kRunDeadline));
        return status_;
    }
    // Whether it still runs; collects its status once it has ended.
    bool poll()
    {
        if (!running())
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_)
            return true;
        ended_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        return false;
    }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
};

// A known-plug-ins file with what legitimately differs between two scans of
// one tree taken out: infoUpdateTime is the time of the probe, and the order
// of the entries is the order in which parallel probes ended.
std::string comparable_known_file(const std::string &text)
{
    pugi::xml_document doc;
    if (!doc.load_string(text.c_str()))
        return text;
    std::vector<std::string> entries;
    for (pugi::xml_node root : doc.children()) {
        for (pugi::xml_node node : root.children()) {
            std::map<std::string, std::string> attrs;
            for (pugi::xml_attribute a : node.attributes())
                if (std::string(a.name()) != "infoUpdateTime")
                    attrs[a.name()] = a.value();
            std::string entry = std::string(root.name()) + "/" + node.name();
            for (const auto &[name, value] : attrs)
                entry += " " + name + "=" + value;
            entries.push_back(entry);
        }
    }
    std::sort(entries.begin(), entries.end());
    std::string joined;
    for (const std::string &entry : entries)
        joined += entry + "\n";
    return joined;
}

// The scanner's bookkeeping with what legitimately differs between two scans
// taken out: how long each probe took. The bundles and their notes stay.
std::string comparable_bookkeeping(const std::string &text)
{
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    if (doc.HasParseError() || !doc.IsObject())
        return text;
    std::string joined;
    for (const auto &bundle : doc.GetObject()) {
        joined += bundle.name.GetString();
        if (bundle.value.IsObject()) {
            for (const auto &note : bundle.value.GetObject())
                joined += std::string(" ") + note.name.GetString();
        }
        joined += "\n";
    }
    return joined;
}

// Every file and folder of the preferences folder, with its contents: the
// records, blacklists and velkhost.json byte for byte, the known-plug-ins
// files and the scanner's bookkeeping as above. The lock file is left out:
// it holds a pid.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const fs::path &prefs)
{
    Snapshot files;
    for (const auto &entry : fs::recursive_directory_iterator(prefs)) {
        std::string name = fs::relative(entry.path(), prefs).string();
        if (name == "velkhost.lock")
            continue;
        if (entry.is_directory()) {
            files[name + "/"] = "";
            continue;
        }
        std::string text = read_file(entry.path());
        if (name.ends_with("_Scanned_64.xml"))
            text = comparable_known_file(text);
        else if (name == kScannerBookkeepingFile)
            text = comparable_bookkeeping(text);
        files[name] = text;
    }
    return files;
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string sorted_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const std::string &line : lines)
        joined += line + "\n";
    return joined;
}

// The file name of the program that the process runs.
std::string program_name(pid_t pid)
{
    std::error_code ec;
    return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec).filename().string();
}

// The descriptors of the process that are open on file.
std::vector<std::string> open_on(pid_t pid, const fs::path &file)
{
    std::vector<std::string> fds;
    std::error_code ec;
    for (const auto &fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(fd.path(), link_ec) == file)
            fds.push_back(fd.path().filename().string());
    }
    return fds;
}

// Whether the descriptor is closed on exec, from the octal flags line of
// /proc/<pid>/fdinfo/<fd>.
bool closed_on_exec(pid_t pid, const std::string &fd)
{
    std::istringstream info(read_file(fs::path("/proc") / std::to_string(pid) / "fdinfo" / fd));
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("flags:", 0) == 0)
            return (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
    }
    return false;
}

// The small plug-in tree; its slow plug-in makes a scan last a second or more.
struct LockTest : SmallPluginTree {
    LockTest() : SmallPluginTree("1000") {}

    std::string waiting_line(pid_t holder) const
    {
        return "velkhost: waiting for velkhost (pid " + std::to_string(holder) +
               "), which is using the preferences folder " + prefs.string() + "\n";
    }
    std::string not_waiting_line(pid_t holder) const
    {
        return "velkhost: the preferences folder " + prefs.string() + " is in use by velkhost (pid " +
               std::to_string(holder) + "); not waiting (--no-wait)\n";
    }
    void fresh_prefs()
    {
        fs::remove_all(prefs);
        fs::create_directories(prefs);
    }
};

// --- Two hosts at once ----------------------------------------------------------

enum class command { startup, list, scan };

std::vector<std::string> args_of(command c)
{
    switch (c) {
    case command::startup:
        return {"--yes", "startup"};
    case command::list:
        return {"--yes", "list", "vst"};
    case command::scan:
        return {"--yes", "scan", "full"};
    }
    return {};
}

struct Pairing {
    const char *name;
    command first, second;
    // The test holds the lock until both wait for it, so that the two surely
    // contend; without, the first is started and the second only once the
    // first holds the lock (a scan, which lasts long enough for that).
    bool test_holds_first;
};

std::ostream &operator<<(std::ostream &out, const Pairing &p)
{
    return out << p.name;
}

struct TwoHosts : LockTest, ::testing::WithParamInterface<Pairing> {};

// What a listing listed, in any order (the order of a folder walk); nothing
// for the other commands, whose statuses come in the order probes end.
std::string listed(command c, const std::string &out)
{
    return c == command::list ? sorted_lines(out) : "";
}

// Both ends as the same two commands run one after the other, in the order in
// which the two got the lock, on a fresh preferences folder over the same
// plug-in tree (the same paths, so the records' bundle paths agree).
TEST_P(TwoHosts, EndAsIfTheyHadRunOneAfterTheOther)
{
    const Pairing &p = GetParam();
    std::optional<LockHolder> held;
    if (p.test_holds_first)
        held.emplace(prefs);
    const Snapshot before = snapshot(prefs);

    // Without the test's hold, the first's scan lasts long enough for the
    // second to start and find the lock taken, however slow the machine.
    std::vector<std::string> a_env;
    if (!p.test_holds_first)
        a_env.push_back("VELK_TEST_SLOW_MS=3000");
    Background a(args_of(p.first), tmp.path(), "a", a_env);
    if (!p.test_holds_first) {
        ASSERT_TRUE(wait_until([&] { return lock_is_held(prefs) && lock_pid(prefs) == a.pid(); }))
            << "the first velkhost never held the lock: " << a.err();
    }
    Background b(args_of(p.second), tmp.path(), "b");
    if (p.test_holds_first) {
        ASSERT_TRUE(a.wait_for_err(waiting_line(getpid()))) << a.err();
        ASSERT_TRUE(b.wait_for_err(waiting_line(getpid()))) << b.err();
        // Neither began before it had the lock.
        EXPECT_EQ(snapshot(prefs), before);
        held->release();
    } else {
        ASSERT_TRUE(b.wait_for_err(waiting_line(a.pid()))) << b.err();
    }
    const int a_status = a.finish();
    const int b_status = b.finish();
    ASSERT_EQ(a_status, 0) << a.err();
    ASSERT_EQ(b_status, 0) << b.err();
    // The last to hold the lock left its pid in the file.
    const pid_t last = lock_pid(prefs);
    ASSERT_TRUE(last == a.pid() || last == b.pid()) << last;
    const bool a_first = last == b.pid();
    if (!p.test_holds_first) {
        EXPECT_TRUE(a_first);
    }
    // One line each, however long the wait.
    EXPECT_EQ(occurrences(b.err(), "velkhost: waiting for"), 1u) << b.err();
    EXPECT_EQ(occurrences(a.err(), "velkhost: waiting for"), p.test_holds_first ? 1u : 0u) << a.err();
    const Snapshot together = snapshot(prefs);
    const std::string a_together = listed(p.first, a.out());
    const std::string b_together = listed(p.second, b.out());

    fresh_prefs();
    auto run_alone = [](command c) {
        RunResult r = run(velkhost_command(args_of(c)));
        EXPECT_EQ(r.status, 0) << r.err;
        return listed(c, r.out);
    };
    std::string a_alone, b_alone;
    if (a_first) {
        a_alone = run_alone(p.first);
        b_alone = run_alone(p.second);
    } else {
        b_alone = run_alone(p.second);
        a_alone = run_alone(p.first);
    }
    const Snapshot one_by_one = snapshot(prefs);
    EXPECT_TRUE(one_by_one.count("VSTs/TestEcho.vstinfo") && one_by_one.count("VSTs/Slow.vstinfo"))
        << "the commands wrote no records";
    EXPECT_EQ(together, one_by_one);
    EXPECT_EQ(a_together, a_alone);
    EXPECT_EQ(b_together, b_alone);
}

INSTANTIATE_TEST_SUITE_P(
    Pairings, TwoHosts,
    ::testing::Values(Pairing{"StartupAndStartup", command::startup, command::startup, true},
                      Pairing{"StartupAndList", command::startup, command::list, true},
                      Pairing{"StartupAndScan", command::startup, command::scan, true},
                      Pairing{"ListAndList", command::list, command::list, true},
                      Pairing{"ListAndScan", command::list, command::scan, true},
                      Pairing{"ScanAndScan", command::scan, command::scan, true},
                      Pairing{"StartupDuringAScan", command::scan, command::startup, false},
                      Pairing{"ListDuringAScan", command::scan, command::list, false},
                      Pairing{"ScanDuringAScan", command::scan, command::scan, false}),
    [](const ::testing::TestParamInfo<Pairing> &info) { return std::string(info.param.name); });

// --- Not waiting, Ctrl-C, commands without the lock -------------------------------

// With --no-wait every command that takes the lock gives up at once with one
// line and status 6, and leaves the folder as it was, although a start-up
// would have had records to write and to delete.
TEST_F(LockTest, NoWaitExitsWithSixAndTouchesNothing)
{
    ASSERT_EQ(run(velkhost_command({"startup"})).status, 0);
    fs::remove_all(folders.local_root / "Library/Audio/Plug-Ins/VST/Velk Tests/TestEcho.vst");
    add_bundle(folders.local_root / "Library/Audio/Plug-Ins/VST/Late.vst", "Late", "TestEcho");
    const Snapshot before = snapshot(prefs);
    LockHolder held(prefs);
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--no-wait", "startup"},
             {"--no-wait", "list", "vst"},
             {"--no-wait", "--yes", "scan", "full"},
             {"--no-wait", "config", "vstscanmode", "1"}}) {
        SCOPED_TRACE(args.back());
        RunResult r = run(velkhost_command(args));
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_EQ(r.err, not_waiting_line(getpid()));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(snapshot(prefs), before);
    }
}

// Showing the settings, --help and --version write nothing and run while
// another host holds the folder; setting a value writes velkhost.json and
// waits for the holder.
TEST_F(LockTest, ShowingTheSettingsTakesNoLockAndSettingOneWaits)
{
    LockHolder held(prefs);
    RunResult shown = run(velkhost_command({"config"}));
    EXPECT_EQ(shown.status, 0) << shown.err;
    // The folders follow, on lines of their own.
    EXPECT_TRUE(shown.out.starts_with("vstscanmode 0\nislib 1\nlocal_root ")) << shown.out;
    EXPECT_EQ(shown.err, "");
    for (const char *flag : {"--help", "--version"}) {
        RunResult r = run(velkhost_command({flag}));
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.err, "") << flag;
    }

    Background set({"config", "vstscanmode", "1"}, tmp.path(), "set");
    ASSERT_TRUE(set.wait_for_err(waiting_line(getpid()))) << set.err();
    EXPECT_FALSE(fs::exists(prefs / "velkhost.json"));
    held.release();
    EXPECT_EQ(set.finish(), 0) << set.err();
    EXPECT_TRUE(set.out().starts_with("vstscanmode 1\nislib 1\nlocal_root ")) << set.out();
    const std::string after = run(velkhost_command({"config"})).out;
    EXPECT_TRUE(after.starts_with("vstscanmode 1\nislib 1\nlocal_root ")) << after;
}

// Ctrl-C while a host waits for the lock ends it with 130, as elsewhere in
// velkhost, and it has done nothing.
TEST_F(LockTest, CtrlCWhileWaitingExitsWith130)
{
    LockHolder held(prefs);
    const Snapshot before = snapshot(prefs);
    Background waiting({"startup"}, tmp.path(), "waiting");
    ASSERT_TRUE(waiting.wait_for_err(waiting_line(getpid()))) << waiting.err();
    kill(waiting.pid(), SIGINT);
    EXPECT_EQ(waiting.finish(), 130) << waiting.err();
    EXPECT_EQ(snapshot(prefs), before);
}

// --- A killed holder, the scanner, an unusable folder ---------------------------------

// A host killed in the middle of a scan frees the folder at once, even while
// the scanner it launched is still there: the scanner and its probes never
// had the lock file open.
TEST_F(LockTest, AKilledHostLeavesNoStaleLockAndItsScannerNeverHeldIt)
{
    Background scan({"--yes", "scan", "full"}, tmp.path(), "scan", {"VELK_TEST_SLOW_MS=20000"});
    ASSERT_TRUE(wait_until([&] { return lock_is_held(prefs) && lock_pid(prefs) == scan.pid(); })) << scan.err();
    pid_t scanner = 0;
    ASSERT_TRUE(wait_until([&] {
        // Its probes run the same program, one level further down.
        for (pid_t child : children(scan.pid()))
            if (program_name(child) == "VelkPlugInScanner")
                scanner = child;
        return scanner != 0 && !descendants(scanner).empty();
    })) << "the scanner and its probes never ran: " << scan.err();
    // Close-on-exec whatever a launcher does about other descriptors.
    std::vector<std::string> fds = open_on(scan.pid(), lock_file(prefs));
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_TRUE(closed_on_exec(scan.pid(), fds[0]));
    std::vector<pid_t> below = descendants(scan.pid());
    for (pid_t child : below)
        EXPECT_TRUE(open_on(child, lock_file(prefs)).empty()) << program_name(child) << " " << child;

    kill(scan.pid(), SIGKILL);
    EXPECT_EQ(scan.finish(), 1000 + SIGKILL);
    EXPECT_FALSE(lock_is_held(prefs));
    RunResult next = run(velkhost_command({"--no-wait", "startup"}));
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err.find("in use"), std::string::npos) << next.err;
    // What the scan left running goes with the test.
    for (pid_t child : descendants(scanner))
        below.push_back(child);
    for (pid_t child : below)
        kill(child, SIGKILL);
}

// A preferences folder that cannot be made (a file stands in its path, which
// stops root too): status 7 and one line that names it and says why.
TEST_F(LockTest, APreferencesFolderThatCannotBeMadeExitsWithSeven)
{
    write_file(tmp / "file", "");
    const fs::path unusable = tmp / "file/prefs";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"startup"}, {"list", "vst"}, {"--yes", "scan", "full"}, {"config", "islib", "1"}}) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> all = {"--prefs", unusable.string()};
        all.insert(all.end(), args.begin(), args.end());
        RunResult r = run(velkhost_command(all));
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_EQ(r.err, "velkhost: cannot use the preferences folder " + unusable.string() +
                             ": cannot make it: Not a directory\n");
        EXPECT_EQ(r.out, "");
    }
}

// A read-only preferences folder: the lock file cannot be made there. File
// modes do not stop root, so as root the velkhost under test runs as nobody,
// on a preferences folder of nobody's that nobody can reach.
TEST_F(LockTest, AReadOnlyPreferencesFolderExitsWithSeven)
{
    const UnprivilegedUser user = unprivileged_user();
    if (!user.missing.empty())
        SKIP_FOR_MISSING_FIXTURE(user.missing);
    for (fs::path folder = prefs.parent_path(); folder != tmp.path().parent_path(); folder = folder.parent_path())
        ASSERT_EQ(chmod(folder.c_str(), 0711), 0) << folder;
    ASSERT_EQ(chown(prefs.c_str(), user.uid, user.gid), 0);
    ASSERT_EQ(chmod(prefs.c_str(), 0555), 0);
    RunResult r = run(user.command(velkhost_command({"startup"})));
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.err, "velkhost: cannot use the preferences folder " + prefs.string() +
                         ": cannot open velkhost.lock: Permission denied\n");
    EXPECT_TRUE(fs::is_empty(prefs));
}

}  // namespace
