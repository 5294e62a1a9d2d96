// The scanner's side of the pipe: status lines and the skip byte, against a
// real listening socket where the host would have it.
#include "scanner_tree.h"

#include "host/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <chrono>
#include <cstring>

extern char **environ;

using namespace scannertest;
namespace fs = std::filesystem;

namespace {

struct StatusLine {
    std::string status, format, current;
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
        return true;
    }

    int listener_ = -1;
    int conn_ = -1;
    std::string buffer_;
};

pid_t spawn_scanner(const ScanTree &tree, const std::vector<std::string> &extra_env)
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
    std::vector<std::string> args = {scanner_path().string(), tree.folders.prefs.string(), "--full"};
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

int wait_exit(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool has(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

TEST(ScannerPipe, StatusLinesFollowTheScanToItsEnd)
{
    ScanTree tree;
    tree.add_vst("TestEcho", fixture("TestEcho"));
    tree.add_vst3("Twin", fixture("Twin"));
    HostEnd host;
    pid_t pid = spawn_scanner(tree, {});

    std::vector<StatusLine> lines;
    StatusLine line;
    while (host.next(&line)) {
        lines.push_back(line);
        if (line.status == "done")
            break;
    }
    EXPECT_EQ(wait_exit(pid), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().status, "done");
    EXPECT_DOUBLE_EQ(lines.back().progress, 1.0);
    double last = 0;
    std::set<std::string> currents;
    for (const StatusLine &l : lines) {
        EXPECT_GE(l.progress, last) << l.current;
        EXPECT_LE(l.progress, 1.0);
        last = l.progress;
        if (l.status == "scanning")
            currents.insert(l.format + ":" + l.current);
    }
    // The file name while the probe runs, the plug-in's name once known.
    for (const char *expected : {"VST:TestEcho.vst", "VST:TestEcho", "VST3:Twin.vst3", "VST3:Twin Synth"})
        EXPECT_TRUE(currents.count(expected)) << expected;
}

// Two skip bytes in one step (two answers before the host's kill) skip one
// plug-in, not a second that nobody was asked about.
TEST(ScannerPipe, TwoSkipBytesAtOnceSkipOnePlugin)
{
    ScanTree tree;
    tree.add_vst("HangOpen", fixture("HangOpen"));
    tree.add_vst("HangToo", fixture("HangOpen"));
    HostEnd host;
    // Both hang from the start; the scanner would end them itself only after
    // three times the timeout, long after the host's kill below.
    pid_t pid = spawn_scanner(tree, {"VELK_SCAN_JOBS=2", "VELK_SCAN_TIMEOUT=2"});

    StatusLine line;
    bool sent = false;
    while (!sent && host.next(&line)) {
        if (line.status == "timeout") {
            EXPECT_TRUE(host.send('t'));
            EXPECT_TRUE(host.send('t'));
            sent = true;
        }
    }
    ASSERT_TRUE(sent);
    // What the scanner does with the bytes is saved before the host would kill it.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < until && host.next(&line, 200)) {
    }
    kill(pid, SIGKILL);
    wait_exit(pid);
    EXPECT_EQ(tree.known("VST_Scanned_64.xml").blacklist.size(), 1u);
}

TEST(ScannerPipe, SkipBlacklistsTheTimedOutPluginAndSavesBeforeAKill)
{
    ScanTree tree;
    fs::path hang = tree.add_vst("HangOpen", fixture("HangOpen"));
    tree.add_vst("TestEcho", fixture("TestEcho"));
    HostEnd host;
    // One probe at a time: HangOpen comes first by name.
    pid_t pid = spawn_scanner(tree, {"VELK_SCAN_JOBS=1"});

    StatusLine line;
    bool timed_out = false, skipped = false;
    while (!skipped && host.next(&line)) {
        if (line.status == "timeout" && !timed_out) {
            EXPECT_EQ(line.current, "HangOpen.vst");
            EXPECT_EQ(line.format, "VST");
            timed_out = true;
            EXPECT_TRUE(host.send('t'));
        }
        skipped = line.status == "skipped";
    }
    ASSERT_TRUE(timed_out);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(line.current, "HangOpen.vst");
    // What the host does on a skip: kill the scanner at once.
    kill(pid, SIGKILL);
    wait_exit(pid);

    KnownFile vst = tree.known("VST_Scanned_64.xml");
    EXPECT_TRUE(has(vst.blacklist, hang.string()));
    EXPECT_FALSE(fs::exists(tree.folders.prefs / "VST_Dead_64.txt"));

    // The relaunch form finishes the scan and leaves the skipped one alone.
    tree.new_loads();
    auto result = tree.scan();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(tree.new_loads(), (std::multiset<std::string> {"TestEcho"}));
    vst = tree.known("VST_Scanned_64.xml");
    EXPECT_EQ(vst.names(), (std::set<std::string> {"TestEcho"}));
    EXPECT_EQ(vst.blacklist, (std::vector<std::string> {hang.string()}));
}
