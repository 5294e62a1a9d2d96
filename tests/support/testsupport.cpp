#include "support/testsupport.h"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

extern char **environ;

namespace testsupport {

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
    unsetenv("VELK_AU_REGISTRY");
    setenv("VELK_APP", app_bundle_path().c_str(), 1);
    return f;
}

fs::path build_dir() { return fs::path(VELK_BUILD_DIR); }
fs::path velkhost_path() { return build_dir() / "velkhost"; }
fs::path module_path() { return build_dir() / "vesper.so"; }
fs::path app_bundle_path() { return build_dir() / "Velk.app"; }

static void drain(int fd, std::string *into)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        into->append(buf, size_t(n));
    }
}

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
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]})
        posix_spawn_file_actions_addclose(&actions, fd);

    pid_t pid = 0;
    int rc = spawn(argv, env, &actions, &pid);
    posix_spawn_file_actions_destroy(&actions);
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
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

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

}  // namespace testsupport
