// The host's end of the scanner pipe for the scanner's tests: a real
// listening socket where the host would have it, and the scanner spawned as
// the host launches it.
#pragma once

#include "scanner_tree.h"

#include "host/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstring>

extern char **environ;

namespace scannertest {

struct StatusLine {
    std::string status, format, current;
    std::string bundle;   // empty when the line names none
    double progress = -1;
};

// The host's end: a listening socket, one connection, lines in, bytes out.
class HostEnd {
public:
    HostEnd()
    {
        char path[2048] = {0};
        EXPECT_EQ(namedpipe_socketpath("__VelkPlugInScanner__", path), 0);
        fs::create_directories(fs::path(path).parent_path());
        chmod(fs::path(path).parent_path().c_str(), 0700);
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        EXPECT_LT(strlen(path), sizeof addr.sun_path);
        memcpy(addr.sun_path, path, std::min(strlen(path), sizeof addr.sun_path - 1));
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
    }
    ~HostEnd()
    {
        if (conn_ >= 0)
            close(conn_);
        close(listener_);
    }
    // The next status line, or false when none comes within the deadline.
    bool next(StatusLine *line, int timeout_ms = 30000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string text = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return parse(text, line);
            }
            int fd = conn_ >= 0 ? conn_ : listener_;
            pollfd p {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            if (conn_ < 0) {
                conn_ = accept(listener_, nullptr, nullptr);
                continue;
            }
            char bytes[4096];
            ssize_t n = read(conn_, bytes, sizeof bytes);
            if (n <= 0)
                return false;
            buffer_.append(bytes, size_t(n));
            send('.');   // as the host acknowledges every read
        }
        return false;
    }
    // Every status line up to and including "done", or up to the first
    // deadline missed.
    std::vector<StatusLine> until_done()
    {
        std::vector<StatusLine> lines;
        StatusLine line;
        while (next(&line)) {
            lines.push_back(line);
            if (line.status == "done")
                break;
        }
        return lines;
    }
    // Lets the connection of a scanner that is gone go, for the next one.
    void drop_connection()
    {
        if (conn_ >= 0)
            close(conn_);
        conn_ = -1;
        buffer_.clear();
    }
    // The scanner may already have gone when an acknowledgement is sent.
    bool send(char byte)
    {
        return conn_ >= 0 && ::send(conn_, &byte, 1, MSG_NOSIGNAL) == 1;
    }

private:
    static bool parse(const std::string &text, StatusLine *line)
    {
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        EXPECT_TRUE(!doc.HasParseError() && doc.IsObject()) << text;
        if (doc.HasParseError() || !doc.IsObject())
            return false;
        for (const char *key : {"status", "format", "current"})
            EXPECT_TRUE(doc.HasMember(key) && doc[key].IsString()) << text;
        EXPECT_TRUE(doc.HasMember("progress") && doc["progress"].IsNumber()) << text;
        line->status = doc["status"].GetString();
        line->format = doc["format"].GetString();
        line->current = doc["current"].GetString();
        line->progress = doc["progress"].GetDouble();
        line->bundle = doc.HasMember("bundle") && doc["bundle"].IsString() ? doc["bundle"].GetString() : "";
        return true;
    }

    int listener_ = -1;
    int conn_ = -1;
    std::string buffer_;
};

// The scanner over the tree with option (none when empty), as the host
// launches it.
inline pid_t spawn_scanner(const ScanTree &tree, const std::vector<std::string> &extra_env,
                    const std::string &option = "--full")
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    std::vector<std::string> settings = tree.scan_env();
    settings.insert(settings.end(), extra_env.begin(), extra_env.end());
    // A later setting replaces an earlier one of the same name.
    for (const std::string &setting : settings) {
        std::string key = setting.substr(0, setting.find('=') + 1);
        std::erase_if(env, [&](const std::string &e) { return e.rfind(key, 0) == 0; });
        env.push_back(setting);
    }
    std::vector<std::string> args = {scanner_path().string(), tree.folders.prefs.string()};
    if (!option.empty())
        args.push_back(option);
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return pid;
}

inline int wait_exit(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A process of the same user that takes the pipe's path over: it removes the
// host's socket, listens on the path itself, and answers whoever connects
// with skips, noting each connection (its peer and the bytes that came) in
// a file. Stopped and collected at the end.
class Impostor {
public:
    Impostor(const fs::path &path, const fs::path &report)
    {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            unlink(path.c_str());
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr {};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.c_str(), std::min(path.string().size(), sizeof addr.sun_path - 1));
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0)
                _exit(2);
            char c = 1;
            if (write(ready[1], &c, 1) != 1)
                _exit(3);
            std::string noted;
            for (;;) {
                int conn = accept(fd, nullptr, nullptr);
                if (conn < 0)
                    continue;
                ucred cred {};
                socklen_t len = sizeof cred;
                getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len);
                // A skip every 200 ms, as a host whose user skips every plug-in
                // that was shown for a while, for ten seconds at the most.
                size_t got = 0;
                char bytes[4096];
                for (int round = 0; round < 50; ++round) {
                    send(conn, "t", 1, MSG_NOSIGNAL);
                    pollfd p {conn, POLLIN, 0};
                    if (poll(&p, 1, 200) != 1)
                        continue;
                    ssize_t n = recv(conn, bytes, sizeof bytes, 0);
                    if (n <= 0)
                        break;
                    got += size_t(n);
                }
                close(conn);
                noted += "connection from " + std::to_string(cred.pid) + ", " + std::to_string(got) + " bytes\n";
                testsupport::write_file(report, noted);
            }
        }
        close(ready[1]);
        char c = 0;
        listening_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~Impostor()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool listening() const { return listening_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

}  // namespace scannertest
