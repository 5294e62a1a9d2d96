// The chores that the host layer, velkhost and the scanner share: folders
// made with their parents, files replaced whole, children spawned with a
// checked set-up. Real folders, real files, real children.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/system.h"
#include "support/testsupport.h"

using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the umask for the scope of one test.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
    ~ScopedUmask() { umask(old_); }
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    mode_t old_;
};

struct form_case {
    const char *name;
    int form;
    mode_t mode;   // of the written file under umask 077
};
const form_case kForms[] = {{"of_process", HOST_TEMP_OF_PROCESS, 0600}, {"random", HOST_TEMP_RANDOM, 0644}};

int write_text(const fs::path &path, const std::string &text, int form)
{
    return host_write_file_atomic(path.c_str(), text.data(), text.size(), form);
}

}  // namespace

// Makes what is missing with the mode asked for, leaves what is there as it
// is, and says ENOTDIR when something that is no folder stands in the way.
TEST(HostFolders, MakesWhatIsMissingAndNamesWhatStandsInTheWay)
{
    TempDir dir;
    ScopedUmask mask(022);
    testsupport::write_file(dir / "file", "x");
    testsupport::make_dirs(dir / "open");
    fs::permissions(dir / "open", fs::perms(0755));
    fs::create_directory_symlink(dir / "open", dir / "link");
    fs::create_symlink(dir / "gone", dir / "dangling");
    const struct {
        const char *path;
        int expected;
    } cases[] = {
        {"a/b/c", 0}, {"open", 0}, {"link", 0}, {"open/new", 0},
        {"file", ENOTDIR}, {"file/below", ENOTDIR}, {"dangling", ENOTDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(host_make_folders((dir / c.path).c_str(), 0700), c.expected);
    }
    EXPECT_EQ(host_make_folders("", 0700), ENOENT);
    for (const char *made : {"a", "a/b", "a/b/c", "open/new"})
        EXPECT_EQ(mode_of(dir / made), 0700u) << made;
    EXPECT_EQ(mode_of(dir / "open"), 0755u);
    EXPECT_TRUE(fs::is_regular_file(dir / "file"));
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

// Either form replaces the file whole and leaves nothing beside it. The
// scanner's form keeps its files readable whatever the umask; the other
// takes the umask as any new file does.
TEST(HostAtomicWrite, ReplacesTheFileWholeWithTheModeOfItsForm)
{
    ScopedUmask mask(077);
    for (const form_case &f : kForms) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const fs::path target = dir / "VST_Scanned_64.xml";
        ASSERT_EQ(write_text(target, "old and longer text\n", f.form), 0);
        ASSERT_EQ(write_text(target, "new\n", f.form), 0);
        EXPECT_EQ(testsupport::read_file(target), "new\n");
        EXPECT_EQ(mode_of(target), f.mode);
        ASSERT_EQ(write_text(target, "", f.form), 0);
        EXPECT_EQ(testsupport::read_file(target), "");
        EXPECT_EQ(testsupport::list_dir(dir.path()), (std::vector<std::string>{"VST_Scanned_64.xml"}));
    }
}

// A failure says why, leaves the target as it was and removes its temporary.
TEST(HostAtomicWrite, AFailureLeavesTheTargetAsItWasAndNoTemporary)
{
    for (const form_case &f : kForms) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        testsupport::write_file(dir / "folder" / "inside", "kept");
        EXPECT_EQ(write_text(dir / "folder", "text", f.form), EISDIR);
        EXPECT_EQ(testsupport::read_file(dir / "folder" / "inside"), "kept");
        EXPECT_EQ(write_text(dir / "missing" / "file", "text", f.form), ENOENT);
        EXPECT_EQ(host_write_file_atomic(nullptr, "x", 1, f.form), EINVAL);
        EXPECT_EQ(host_write_file_atomic("", "x", 1, f.form), EINVAL);
        EXPECT_EQ(testsupport::list_dir(dir.path()), (std::vector<std::string>{"folder"}));
        EXPECT_EQ(testsupport::list_dir(dir / "folder"), (std::vector<std::string>{"inside"}));
    }
}

TEST(HostAtomicWrite, AFullFileSystemLeavesTheOldFileWhole)
{
    TempDir dir;
    const fs::path mount = dir / "small";
    testsupport::SmallTmpfs small(mount, 64 * 1024);
    if (!small.unavailable().empty())
        GTEST_SKIP() << small.unavailable();
    const fs::path folder = small.outside(mount);
    const std::string big(1 << 20, 'x');
    for (const form_case &f : kForms) {
        SCOPED_TRACE(f.name);
        const fs::path target = folder / f.name;
        ASSERT_EQ(write_text(target, "old\n", f.form), 0);
        EXPECT_EQ(write_text(target, big, f.form), ENOSPC);
        EXPECT_EQ(testsupport::read_file(target), "old\n");
    }
    EXPECT_EQ(testsupport::list_dir(folder), (std::vector<std::string>{"of_process", "random"}));
}

// A record's file name may take nearly all of the 255 bytes a name has: the
// temporary of a process cuts it to make room for its own suffix.
TEST(HostAtomicWrite, ANameNearTheLimitIsWrittenInTheFormOfAProcess)
{
    TempDir dir;
    const std::string name = std::string(240, 'n') + ".vstinfo";
    ASSERT_EQ(write_text(dir / name, "{}\n", HOST_TEMP_OF_PROCESS), 0);
    EXPECT_EQ(testsupport::read_file(dir / name), "{}\n");
    EXPECT_EQ(testsupport::list_dir(dir.path()), (std::vector<std::string>{name}));
}

// A link at the target is replaced by the new file, never written through:
// what it points at stays as it was, in either form.
TEST(HostAtomicWrite, ALinkAtTheTargetIsReplacedNotFollowed)
{
    for (const form_case &f : kForms) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        testsupport::write_file(dir / "victim", "the victim's bytes\n");
        fs::create_symlink(dir / "victim", dir / "target");
        ASSERT_EQ(write_text(dir / "target", "new\n", f.form), 0);
        EXPECT_EQ(testsupport::read_file(dir / "victim"), "the victim's bytes\n");
        EXPECT_FALSE(fs::is_symlink(dir / "target"));
        EXPECT_EQ(testsupport::read_file(dir / "target"), "new\n");
        EXPECT_EQ(testsupport::list_dir(dir.path()), (std::vector<std::string>{"target", "victim"}));
    }
}

// Nothing already at the name is opened: a file, a folder, a link to a file
// and a dangling link, whose target is not made either.
TEST(HostCreateExclusive, TakesNothingThatIsThere)
{
    TempDir dir;
    testsupport::write_file(dir / "victim", "the victim's bytes\n");
    testsupport::write_file(dir / "file", "a file\n");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "victim", dir / "link");
    fs::create_symlink(dir / "nothing", dir / "dangling");
    for (const char *name : {"file", "folder", "link", "dangling"}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(host_create_exclusive((dir / name).c_str(), 0644), -1);
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(testsupport::read_file(dir / "victim"), "the victim's bytes\n");
    EXPECT_EQ(testsupport::read_file(dir / "file"), "a file\n");
    EXPECT_FALSE(fs::exists(dir / "nothing"));
    int fd = host_create_exclusive((dir / "new").c_str(), 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);
    EXPECT_EQ(mode_of(dir / "new"), 0600u);
    EXPECT_EQ(host_create_exclusive(nullptr, 0644), -1);
}

// A file kept in a folder is used only as a regular file of the folder's
// owner, never through a link, never a pipe (which is not even opened, so
// nothing waits for a writer), and when written only with one name.
TEST(HostOwnFile, OpensOnlyARegularFileOfTheFoldersOwner)
{
    TempDir dir;
    const fs::path folder = dir / "prefs";
    fs::create_directory(folder);
    testsupport::write_file(dir / "victim", "the victim's bytes\n");
    int folder_fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_fd, 0);
    fs::create_symlink(dir / "victim", folder / "link");
    fs::create_symlink(dir / "nothing", folder / "dangling");
    fs::create_directory(folder / "folder");
    ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0644), 0);
    fs::create_hard_link(dir / "victim", folder / "second-name");
    testsupport::write_file(folder / "mine", "mine\n");
    struct refused {
        const char *name;
        int flags;
        int fault;
    };
    std::vector<refused> cases = {
        {"link", O_RDWR | O_CREAT, HOST_OWN_LINK},         {"link", O_RDONLY, HOST_OWN_LINK},
        {"dangling", O_RDWR | O_CREAT, HOST_OWN_LINK},     {"folder", O_RDWR | O_CREAT, HOST_OWN_FOLDER},
        {"folder", O_RDONLY, HOST_OWN_FOLDER},             {"pipe", O_RDWR | O_CREAT, HOST_OWN_NOT_REGULAR},
        {"pipe", O_RDONLY, HOST_OWN_NOT_REGULAR},          {"second-name", O_RDWR, HOST_OWN_MORE_NAMES},
        {"missing", O_RDWR, HOST_OWN_ERROR},
    };
    if (geteuid() == 0) {
        testsupport::write_file(folder / "others", "others\n");
        ASSERT_EQ(chown((folder / "others").c_str(), 65534, 65534), 0);
        cases.push_back({"others", O_RDONLY, HOST_OWN_OTHER_OWNER});
        cases.push_back({"others", O_RDWR | O_CREAT, HOST_OWN_OTHER_OWNER});
    }
    for (const refused &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
        host_own_file own;
        EXPECT_EQ(host_open_own_file(folder_fd, c.name, c.flags, 0644, &own), -1);
        EXPECT_EQ(own.fd, -1);
        EXPECT_EQ(own.fault, c.fault);
        if (c.fault == HOST_OWN_NOT_REGULAR) {
            EXPECT_STREQ(own.kind, "a named pipe (FIFO)");
        }
        if (c.fault == HOST_OWN_MORE_NAMES) {
            EXPECT_EQ(own.links, 2u);
        }
        if (c.fault == HOST_OWN_OTHER_OWNER) {
            EXPECT_EQ(own.owner, 65534u);
            EXPECT_EQ(own.folder_owner, geteuid());
        }
    }
    EXPECT_EQ(testsupport::read_file(dir / "victim"), "the victim's bytes\n");
    EXPECT_FALSE(fs::exists(dir / "nothing"));
    EXPECT_FALSE(fs::exists(folder / "missing"));
    // A second name is fine to read; what is the owner's opens, and a
    // missing one is made and said to be new.
    host_own_file own;
    int fd = host_open_own_file(folder_fd, "second-name", O_RDONLY, 0, &own);
    EXPECT_GE(fd, 0);
    close(fd);
    fd = host_open_own_file(folder_fd, "mine", O_RDWR | O_CREAT | O_TRUNC, 0644, &own);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(own.created);
    close(fd);
    EXPECT_EQ(testsupport::read_file(folder / "mine"), "mine\n") << "O_TRUNC is not taken";
    fd = host_open_own_file(folder_fd, "new", O_RDWR | O_CREAT, 0640, &own);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(own.created);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    EXPECT_EQ(mode_of(folder / "new") & 0700, 0600u);
    close(folder_fd);
}

namespace {

// What the launch probe (tests/host_runtime/probe) reported, and what /proc
// shows of it while it waits to be killed.
struct spawned_child {
    std::string report;
    pid_t group = 0;
    fs::path folder;
    std::vector<std::string> fd_targets;   // what descriptors 0 to 3 lead to
    std::vector<int> fd_access;            // and their O_ACCMODE, -1 for none
};

std::string link_of(const fs::path &link)
{
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    return ec ? "" : target.string();
}

// The access mode of a descriptor of a process, from its "flags:" line.
int access_of(const fs::path &fdinfo)
{
    std::istringstream in(testsupport::read_file(fdinfo));
    std::string word;
    while (in >> word) {
        if (word == "flags:") {
            int flags = 0;
            in >> std::oct >> flags;
            return flags & O_ACCMODE;
        }
    }
    return -1;
}

bool spawn_and_look(const host_spawn_plan &plan, const fs::path &report, spawned_child *child)
{
    std::string out = "LAUNCH_PROBE_OUT=" + report.string(), wait = "LAUNCH_PROBE_WAIT=1";
    char *argv[] = {const_cast<char *>(LAUNCH_PROBE), nullptr};
    char *envp[] = {out.data(), wait.data(), nullptr};
    pid_t pid = 0;
    int step = 0;
    EXPECT_EQ(host_spawn(LAUNCH_PROBE, argv, envp, &plan, &pid, &step), 0) << "step " << step;
    if (pid <= 0)
        return false;
    for (int i = 0; i < 3000 && !fs::exists(report); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const fs::path proc = "/proc/" + std::to_string(pid);
    child->report = testsupport::read_file(report);
    child->group = getpgid(pid);
    child->folder = link_of(proc / "cwd");
    for (int fd = 0; fd <= 3; ++fd) {
        child->fd_targets.push_back(link_of(proc / "fd" / std::to_string(fd)));
        child->fd_access.push_back(child->fd_targets.back().empty() ? -1
                                                                    : access_of(proc / "fdinfo" / std::to_string(fd)));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return true;
}

bool said(const spawned_child &child, const std::string &line)
{
    return child.report.find(line + "\n") != std::string::npos;
}

// The descriptors above 2 that the child found open.
std::vector<int> open_above_standard(const spawned_child &child)
{
    std::vector<int> fds;
    std::istringstream in(child.report);
    std::string word;
    while (in >> word) {
        int fd = -1;
        if (word == "fd" && in >> fd)
            fds.push_back(fd);
    }
    return fds;
}

}  // namespace

// The two plans in use: a probe's (every standard descriptor on /dev/null,
// a report pipe at 3, a folder and a process group of its own, SIGPIPE at
// its default) and a launched scanner's (standard error into a pipe, the
// rest inherited, no signal blocked, SIGPIPE and SIGINT at their default).
// What the caller has set up otherwise reaches neither.
TEST(HostSpawn, AChildStartsAsItsPlanSays)
{
    TempDir dir;
    struct sigaction ignore {}, old_pipe {}, old_int {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigaction(SIGINT, &ignore, &old_int);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    int leaked[2], report[2];
    ASSERT_EQ(pipe(leaked), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const std::string report_pipe = link_of("/proc/self/fd/" + std::to_string(report[1]));
    const std::string own_output = link_of("/proc/self/fd/1");

    static const int kProbeDefaults[] = {SIGPIPE, 0}, kLaunchDefaults[] = {SIGPIPE, SIGINT, 0};
    const std::string folder = (dir / "home").string();
    testsupport::make_dirs(folder);
    host_spawn_plan probe {{HOST_SPAWN_DEVNULL, HOST_SPAWN_DEVNULL, HOST_SPAWN_DEVNULL},
                           report[1], 3, folder.c_str(), 1, 0, kProbeDefaults};
    host_spawn_plan launch {{HOST_SPAWN_DEVNULL, HOST_SPAWN_INHERIT, report[1]}, -1, 0, nullptr, 0, 1,
                            kLaunchDefaults};
    spawned_child p, l;
    bool started = spawn_and_look(probe, dir / "probe-report", &p) &&
                   spawn_and_look(launch, dir / "launch-report", &l);

    close(leaked[0]);
    close(leaked[1]);
    close(report[0]);
    close(report[1]);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(started);

    EXPECT_EQ(p.fd_targets, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null", report_pipe}));
    EXPECT_EQ(p.fd_access, (std::vector<int>{O_RDONLY, O_WRONLY, O_WRONLY, O_WRONLY}));
    EXPECT_EQ(open_above_standard(p), (std::vector<int>{3})) << p.report;
    EXPECT_EQ(p.folder, folder);
    EXPECT_NE(p.group, getpgrp());
    EXPECT_TRUE(said(p, "sigpipe_default 1") && said(p, "sigint_default 0") && said(p, "mask_empty 0"))
        << p.report;

    EXPECT_EQ(l.fd_targets, (std::vector<std::string>{"/dev/null", own_output, report_pipe, ""}));
    EXPECT_EQ(open_above_standard(l), (std::vector<int>{})) << l.report;
    EXPECT_EQ(l.folder, fs::current_path());
    EXPECT_EQ(l.group, getpgrp());
    EXPECT_TRUE(said(l, "sigpipe_default 1") && said(l, "sigint_default 1") && said(l, "mask_empty 1"))
        << l.report;
}

// Nothing starts on a failure, and the step that failed is named: a set-up
// call (a descriptor no process can have, a signal that does not exist, no
// plan) or the start itself (no program, no working folder).
TEST(HostSpawn, AFailureNamesItsStepAndStartsNothing)
{
    TempDir dir;
    static const int kNoSuchSignal[] = {1000, 0};
    const std::string missing_folder = (dir / "missing").string();
    const host_spawn_plan plain {{HOST_SPAWN_INHERIT, HOST_SPAWN_INHERIT, HOST_SPAWN_INHERIT}, -1, 0, nullptr, 0, 0,
                                 nullptr};
    host_spawn_plan bad_fd = plain, bad_signal = plain, no_folder = plain;
    bad_fd.extra_fd = INT_MAX;
    bad_fd.extra_target = 3;
    bad_signal.default_signals = kNoSuchSignal;
    no_folder.folder = missing_folder.c_str();
    const std::string missing_program = (dir / "no-program").string();
    const struct {
        const char *name;
        const char *path;
        const host_spawn_plan *plan;
        int error, step;
    } cases[] = {
        {"descriptor", LAUNCH_PROBE, &bad_fd, EBADF, HOST_SPAWN_SETUP_FAILED},
        {"signal", LAUNCH_PROBE, &bad_signal, EINVAL, HOST_SPAWN_SETUP_FAILED},
        {"no plan", LAUNCH_PROBE, nullptr, EINVAL, HOST_SPAWN_SETUP_FAILED},
        {"program", missing_program.c_str(), &plain, ENOENT, HOST_SPAWN_START_FAILED},
        {"folder", LAUNCH_PROBE, &no_folder, ENOENT, HOST_SPAWN_START_FAILED},
    };
    char *argv[] = {const_cast<char *>(LAUNCH_PROBE), nullptr};
    char *envp[] = {nullptr};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = -7;
        int step = 0;
        EXPECT_EQ(host_spawn(c.path, argv, envp, c.plan, &pid, &step), c.error);
        EXPECT_EQ(step, c.step);
        EXPECT_EQ(pid, -7);
    }
}
