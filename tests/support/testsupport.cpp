#include "support/testsupport.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pty.h>
#include <pwd.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

extern char **environ;

namespace testsupport {

bool under_ci()
{
    const char *ci = std::getenv("CI");
    return ci && *ci && strcmp(ci, "0") != 0 && strcmp(ci, "false") != 0;
}

// Whether folder holds a file whose name starts with prefix and ends with suffix.
static bool has_file(const fs::path &folder, const std::string &prefix, const std::string &suffix)
{
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        // The length test keeps prefix and suffix from sharing characters and the subtraction from
        // wrapping: "Za" and "-vst.so" need 2 + 7 = 9 characters, which "Za-vst.so" just meets.
        if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

// An empty result means nothing to report. Outside CI it is enough that found is true; under CI
// both package checks must pass too.
std::string debian_plugins_missing(bool found)
{
    if (!found)
        return "no Debian VST plug-ins are installed (scripts/deps --plugins installs them as root)";
    if (!under_ci())
        return "";
    std::string missing;
    if (!has_file("/usr/lib/lxvst", "Dragonfly", "-vst.so"))
        missing += " dragonfly-reverb-vst";
    if (!has_file("/usr/lib/vst", "Za", "-vst.so"))
        missing += " zam-plugins";
    return missing.empty() ? "" : "the plug-ins of" + missing + " are not installed (scripts/deps --plugins)";
}

ScopedVariable::ScopedVariable(const char *name, const char *value) : name_(name)
{
    // The old value is copied because setenv may invalidate getenv's pointer. was_set_ tells a
    // variable set to nothing from an unset one, which the destructor must unset.
    if (const char *old = std::getenv(name)) {
        was_set_ = true;
        old_ = old;
    }
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedVariable::~ScopedVariable()
{
    if (was_set_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

// Trees of tens of thousands of folders are made and removed many times
// faster in memory than on a disk.
TempDir TempDir::in_memory()
{
    std::error_code ec;
    const fs::path shm = "/dev/shm";
    return fs::is_directory(shm, ec) && access(shm.c_str(), W_OK) == 0 ? TempDir(shm) : TempDir();
}

TempDir::TempDir(const fs::path &base)
{
    std::string tmpl = (base / "velktest-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = fs::path(buf.data());
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Make read-only folders writable again so that they can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Done before increment descends into the folder, which may need these rights. Symlinks
        // are passed over, since permissions would follow them out of the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void make_dirs(const fs::path &path)
{
    fs::create_directories(path);
}

void write_file(const fs::path &path, const std::string &text)
{
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path &path)
{
    // A missing file gives an empty string, which the /proc readers below take as a process that
    // has ended. Reading by stream suits /proc, whose files report size 0.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

HostFolders use_host_folders(const fs::path &root)
{
    HostFolders f{root / "prefs", root / "local", root / "user", root / "run"};
    fs::create_directories(f.prefs);
    fs::create_directories(f.local_root);
    fs::create_directories(f.user_root);
    setenv("VELK_PREFS", f.prefs.c_str(), 1);
    setenv("VELK_LOCAL_ROOT", f.local_root.c_str(), 1);
    setenv("VELK_USER_ROOT", f.user_root.c_str(), 1);
    setenv("VELK_RUNTIME_DIR", f.runtime.c_str(), 1);
    // A registry set by an earlier test in this process must not carry over; set one after this
    // call.
    unsetenv("VELK_AU_REGISTRY");
    setenv("VELK_APP", app_bundle_path().c_str(), 1);
    return f;
}

// Leaves a child no folder for a socket: one is a plain file, and a path under the 120-character
// name exceeds the 108 bytes of a Linux socket address.
std::vector<std::string> without_pipe_env(const fs::path &root)
{
    fs::path not_a_folder = root / "runtime-is-a-file";
    write_file(not_a_folder, "");
    fs::path deep = root / std::string(120, 't');
    fs::create_directories(deep);
    return {"VELK_RUNTIME_DIR=" + not_a_folder.string(), "XDG_RUNTIME_DIR=", "TMPDIR=" + deep.string()};
}

fs::path build_dir() { return fs::path(VELK_BUILD_DIR); }
fs::path velkhost_path() { return build_dir() / "velkhost"; }
fs::path module_path() { return build_dir() / "vesper.so"; }
fs::path app_bundle_path() { return build_dir() / "Velk.app"; }

static void drain(int fd, std::string *into)
{
    char buf[4096];
    for (;;) {
        // The end comes when the last write end closes, so a grandchild that still holds the pipe
        // delays it too.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        into->append(buf, size_t(n));
    }
}

std::vector<std::string> velkhost_command(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {velkhost_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

fs::path scripted_app_path() { return build_dir() / "tests/ScriptedScanner.app"; }

namespace {

// The copy of the programs that another user may run (see UnprivilegedUser),
// removed by the process that made it (not by a forked child that exits).
class ReadablePrograms {
public:
    ReadablePrograms()
    {
        std::string tmpl = (fs::temp_directory_path() / "velktest-programs-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            why_ = std::string("cannot make a folder for the programs' copy: ") + strerror(errno);
            return;
        }
        top_ = tmpl;
        maker_ = getpid();
        RunResult installed = run({"/bin/sh", "-c", "umask 022 && exec \"$0\" --install \"$1\" --prefix \"$2\"",
                                   VELK_CMAKE, build_dir().string(), top_.string()});
        if (installed.status != 0) {
            why_ = "cmake --install into " + top_.string() + " failed: " + installed.out + installed.err;
            return;
        }
        std::error_code ec;
        if (fs::exists(scripted_app_path(), ec)) {
            fs::create_directories(top_ / "tests", ec);
            fs::copy(scripted_app_path(), top_ / "tests/ScriptedScanner.app", fs::copy_options::recursive, ec);
            if (ec) {
                why_ = "cannot copy " + scripted_app_path().string() + ": " + ec.message();
                return;
            }
        }
        // Everyone may read it, and run what its owner may run, whatever the
        // modes in the build folder.
        fs::permissions(top_, fs::perms(0755), ec);
        for (const auto &entry : fs::recursive_directory_iterator(top_)) {
            if (entry.is_symlink())
                continue;
            fs::perms mode = fs::perms::group_read | fs::perms::others_read;
            if (entry.is_directory() || (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none)
                mode |= fs::perms::group_exec | fs::perms::others_exec;
            fs::permissions(entry.path(), mode, fs::perm_options::add);
        }
    }
    ~ReadablePrograms()
    {
        std::error_code ec;
        if (!top_.empty() && getpid() == maker_)
            fs::remove_all(top_, ec);
    }
    ReadablePrograms(const ReadablePrograms &) = delete;
    ReadablePrograms &operator=(const ReadablePrograms &) = delete;

    const fs::path &top() const { return top_; }
    const std::string &unavailable() const { return why_; }

private:
    fs::path top_;
    pid_t maker_ = 0;
    std::string why_;
};

const ReadablePrograms &readable_programs()
{
    static const ReadablePrograms programs;
    return programs;
}

}  // namespace

fs::path UnprivilegedUser::reachable(const fs::path &built) const
{
    if (programs.empty())
        return built;
    const std::pair<fs::path, fs::path> copies[] = {
        {velkhost_path(), programs / VELK_INSTALL_BINDIR / "velkhost"},
        {module_path(), programs / VELK_INSTALL_BINDIR / "vesper.so"},
        {app_bundle_path(), programs / VELK_INSTALL_BINDIR / "Velk.app"},
        {scripted_app_path(), programs / "tests/ScriptedScanner.app"},
    };
    const std::string path = built.lexically_normal().string();
    for (const auto &[from, to] : copies) {
        const std::string top = from.lexically_normal().string();
        if (path == top)
            return to;
        if (path.starts_with(top + "/"))
            return to / path.substr(top.size() + 1);
    }
    return built;
}

std::vector<std::string> UnprivilegedUser::command(const std::vector<std::string> &argv) const
{
    std::vector<std::string> all = prefix;
    if (!programs.empty()) {
        if (const char *app = std::getenv("VELK_APP"); app && *app && reachable(app) != fs::path(app)) {
            all.push_back("/usr/bin/env");
            all.push_back("VELK_APP=" + reachable(app).string());
        }
        for (const std::string &arg : argv)
            all.push_back(arg.empty() || arg[0] != '/' ? arg : reachable(arg).string());
        return all;
    }
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

UnprivilegedUser unprivileged_user()
{
    UnprivilegedUser user;
    user.uid = geteuid();
    user.gid = getegid();
    if (user.uid != 0)
        return user;
    const passwd *nobody = getpwnam("nobody");
    const std::string setpriv = find_program("setpriv");
    if (!nobody)
        user.missing = "no user nobody to run the program as";
    else if (setpriv.empty())
        user.missing = "setpriv (util-linux), to run the program as nobody, is not installed";
    if (!user.missing.empty())
        return user;
    const ReadablePrograms &programs = readable_programs();
    // No fixture that may be missing: a build that cannot be installed is broken.
    if (!programs.unavailable().empty())
        throw std::runtime_error(programs.unavailable());
    user.programs = programs.top();
    user.uid = nobody->pw_uid;
    user.gid = nobody->pw_gid;
    user.prefix = {setpriv, "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
                   "--clear-groups", "--"};
    return user;
}

void unsavable_settings(const HostFolders &folders, const fs::path &top, const UnprivilegedUser &user)
{
    for (const char *info : {"VSTs", "VST3s", "AudioUnits"})
        fs::create_directories(folders.prefs / info);
    if (!fs::exists(folders.prefs / "velkhost.lock"))
        write_file(folders.prefs / "velkhost.lock", "");
    // The scanner's pipe goes only in a runtime folder of the user's own,
    // closed to others; velkhost.json is read only when the folder's owner
    // owns it.
    fs::create_directories(folders.runtime);
    fs::permissions(folders.runtime, fs::perms::owner_all);
    for (const fs::path &mine : {folders.prefs, folders.runtime}) {
        if (lchown(mine.c_str(), user.uid, user.gid) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot give away " + mine.string());
        for (const auto &entry : fs::recursive_directory_iterator(mine)) {
            if (lchown(entry.path().c_str(), user.uid, user.gid) != 0)
                throw std::system_error(errno, std::generic_category(), "cannot give away " + entry.path().string());
        }
    }
    const fs::path stop = top.parent_path();
    for (fs::path folder = folders.prefs.parent_path(); folder != stop && folder.has_relative_path();
         folder = folder.parent_path())
        fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(folders.prefs, fs::perms(0555));
}

// The caller must close master and reap the pid, which is -1 when the fork fails. argv[0] must be
// a path; a failed exec shows as exit code 127.
int start_on_terminal(const std::vector<std::string> &argv, int *master)
{
    struct winsize ws {};
    ws.ws_col = 100;
    ws.ws_row = 30;
    pid_t pid = forkpty(master, nullptr, nullptr, &ws);
    if (pid == 0) {
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
          const posix_spawn_file_actions_t *actions, pid_t *pid)
{
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e)
        envs.emplace_back(*e);
    for (const auto &extra : env) {
        // The key keeps its '=', so "CI=" does not match "CIRCLE=1"; each entry must have one. The
        // last of two entries wins: "VELK_SCAN_JOBS=4" then "VELK_SCAN_JOBS=1" leaves 1.
        auto key = extra.substr(0, extra.find('=') + 1);
        envs.erase(std::remove_if(envs.begin(), envs.end(),
                                  [&](const std::string &s) { return s.rfind(key, 0) == 0; }),
                   envs.end());
        envs.push_back(extra);
    }
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : envs)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);
    // Gives 0 or an error number, not -1, and does not search PATH for argv[0].
    return posix_spawn(pid, cargv[0], actions, nullptr, cargv.data(), cenv.data());
}

RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              const std::string &input)
{
    RunResult result;
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe(out_pipe) || pipe(err_pipe) || pipe(in_pipe))
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The child must not keep the write end of its own input, or it would never see that input
    // end.
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]})
        posix_spawn_file_actions_addclose(&actions, fd);

    pid_t pid = 0;
    int rc = spawn(argv, env, &actions, &pid);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end itself, drain would never reach the end of the output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(in_pipe[1]);
        result.err = "spawn failed";
        return result;
    }
    // The three streams move at once: in turn, a child blocked on a full pipe nobody reads would
    // hang both sides. Closing fd tells the child that its input is over.
    std::thread writer([fd = in_pipe[1], input] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(fd, input.data() + off, input.size() - off);
            if (n <= 0)
                break;
            off += size_t(n);
        }
        close(fd);
    });
    std::thread err_reader(drain, err_pipe[0], &result.err);
    drain(out_pipe[0], &result.out);
    err_reader.join();
    writer.join();
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // As in a shell, death by signal 11 gives 128 + 11 = 139.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

// Tells how far the child got: 'k' line written, 'u' ids not changed, 'c' no connection, 'w' short
// write, 0 no word. The child holds the connection for 30 seconds, so the caller must kill and
// reap it.
char intrude_as_nobody(const std::string &socket_path, const std::string &line, pid_t *child)
{
    int ready[2];
    if (pipe(ready) != 0)
        return 0;
    const std::string text = line + "\n";
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    *child = fork();
    if (*child == 0) {
        close(ready[0]);
        char verdict = 'k';
        int fd = -1;
        // The group changes first, as setgid would be refused once root is given up.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            verdict = 'u';
        else if ((fd = socket(AF_UNIX, SOCK_STREAM, 0)) < 0 ||
                 connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            verdict = 'c';
        else if (write(fd, text.data(), text.size()) != ssize_t(text.size()))
            verdict = 'w';
        if (write(ready[1], &verdict, 1) != 1)
            _exit(1);
        sleep(30);   // keeps the connection open until killed
        _exit(0);
    }
    // Otherwise a child that died without a word would leave the read below waiting.
    close(ready[1]);
    char verdict = 0;
    if (*child < 0 || read(ready[0], &verdict, 1) != 1)
        verdict = 0;
    close(ready[0]);
    return verdict;
}

std::vector<std::string> list_dir(const fs::path &path)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string find_program(const std::string &name)
{
    const char *path = getenv("PATH");
    std::istringstream folders(path && *path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return "";
}

// On success holder_ is above 0; otherwise why_ holds the reason. The mount exists in the holder's
// namespace alone, so the test reaches it through run or outside, not at dir.
SmallTmpfs::SmallTmpfs(const fs::path &dir, size_t bytes)
{
    unshare_ = find_program("unshare");
    nsenter_ = find_program("nsenter");
    if (unshare_.empty() || nsenter_.empty()) {
        why_ = "no tmpfs for this test: the programs unshare and nsenter (util-linux) are not installed";
        return;
    }
    make_dirs(dir);
    user_namespace_ = geteuid() != 0;
    // The holder mounts, says so, and stays until it is killed.
    const std::string script = "mount -t tmpfs -o size=\"$1\" velktest \"$0\" && echo mounted && exec sleep infinity";
    std::vector<std::string> argv = {unshare_};
    if (user_namespace_)
        argv.push_back("-r");
    for (const char *a : {"-m", "--propagation", "private", "/bin/sh", "-c"})
        argv.push_back(a);
    // sh -c takes dir as $0 and the size as $1, 64 * 1024 as "65536". exec gives sleep the shell's
    // pid, so killing holder_ ends the process that keeps the mount.
    argv.push_back(script);
    argv.push_back(dir.string());
    argv.push_back(std::to_string(bytes));
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) {
        why_ = "no tmpfs for this test: no pipe";
        return;
    }
    holder_ = fork();
    if (holder_ == 0) {
        // Gone with the test, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string said;
    char c = 0;
    // Stops at the newline, since on success sleep keeps the write end open and no end would come.
    while (holder_ > 0 && read(out[0], &c, 1) == 1 && c != '\n')
        said += c;
    close(out[0]);
    if (holder_ > 0 && said == "mounted")
        return;
    why_ = std::string("no tmpfs for this test: ") +
           (user_namespace_ ? "not root, and a user namespace with a mount (unshare -rm) fails: "
                            : "a mount namespace with a mount (unshare -m) fails: ") +
           (said.empty() ? "no word from unshare" : said);
    if (holder_ > 0) {
        kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
    }
    holder_ = -1;
}

SmallTmpfs::~SmallTmpfs()
{
    if (holder_ > 0) {
        kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
    }
}

RunResult SmallTmpfs::run(const std::vector<std::string> &argv, const std::vector<std::string> &env) const
{
    if (holder_ <= 0) {
        RunResult none;
        none.err = why_;
        return none;
    }
    std::vector<std::string> entered = {nsenter_, "-t", std::to_string(holder_), "-m"};
    if (user_namespace_) {
        // Entering the mount namespace takes rights in the user namespace that owns it, so that is
        // joined as well.
        entered.push_back("-U");
        entered.push_back("--preserve-credentials");
    }
    entered.push_back("--");
    entered.insert(entered.end(), argv.begin(), argv.end());
    return testsupport::run(entered, env);
}

fs::path SmallTmpfs::outside(const fs::path &inside) const
{
    // relative_path drops the leading slash; with it, the right side would replace everything
    // before it. For holder 1234, /tmp/t/small/prefs becomes /proc/1234/root/tmp/t/small/prefs.
    return fs::path("/proc") / std::to_string(holder_) / "root" / inside.relative_path();
}

// After success the call fails with error in this process and in children started later. A filter
// cannot be removed, so use a process made for it.
bool refuse_system_call(long number, int error)
{
#if defined(__x86_64__)
    const uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    const uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    (void)number;
    (void)error;
    return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    // Jumps count from the next instruction. The right arch skips 1, past the first allow; another
    // is allowed, as its numbers mean other calls. A matching number skips 0 to the errno return,
    // any other skips 1 to the last allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (uint32_t(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    // TSYNC covers all threads; if one cannot take the filter the call gives its positive id, so
    // success is exactly 0.
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
#endif
}

// The pid of a process that has ended and been reaped.
pid_t dead_pid()
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

std::multimap<pid_t, pid_t> children_by_parent()
{
    std::multimap<pid_t, pid_t> children;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        pid_t child = pid_t(atol(entry.path().filename().c_str()));
        if (child <= 0)
            continue;
        std::string stat = read_file(entry.path() / "stat");
        // The program name stands in parentheses and may hold spaces and ')' itself, so the last
        // ')' counts. In "42 (a) b) S 7" the rest is "S 7": state S, parent 7.
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close_paren + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        children.emplace(parent, child);
    }
    return children;
}

std::vector<pid_t> children(pid_t pid)
{
    std::vector<pid_t> found;
    auto all = children_by_parent();
    auto [begin, end] = all.equal_range(pid);
    for (auto it = begin; it != end; ++it)
        found.push_back(it->second);
    return found;
}

std::vector<pid_t> descendants(pid_t pid)
{
    // One snapshot serves the whole walk, so processes started meanwhile are missed. pid itself is
    // left out; zombies are not.
    auto all = children_by_parent();
    std::vector<pid_t> found;
    std::vector<pid_t> todo = {pid};
    while (!todo.empty()) {
        pid_t next = todo.back();
        todo.pop_back();
        auto [begin, end] = all.equal_range(next);
        for (auto it = begin; it != end; ++it) {
            found.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return found;
}

bool process_running(pid_t pid)
{
    std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    size_t close_paren = stat.rfind(')');
    // A zombie has ended and waits to be reaped, so a test waiting for killed processes need not
    // wait for their new parent to collect them.
    return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] != 'Z';
}

::testing::AssertionResult tells_scan_given_up(const std::string &err)
{
    for (const char *line : {"vesper: the scanner failed 3 times in a row without saving a plug-in; "
                             "the scan is stopped\n",
                             "velkhost: the scan stopped before it finished\n"}) {
        if (err.find(line) == std::string::npos)
            return ::testing::AssertionFailure() << "no line \"" << line << "\" in:\n" << err;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
