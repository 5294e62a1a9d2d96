// The named pipe over a real socket, with real client connections, threads
// and (as root) a real process of another user.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/embed.h"
#include "host/host.h"
#include "host/pipeclient.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;
using testsupport::ScopedVariable;
using testsupport::TempDir;

namespace {

const char *const kName = "__TestPipe__";

class PipeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_init();
        runtime_ = tmp_ / "run";
        setenv("VELK_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override
    {
        object_free(pipe_);
        for (int fd : clients_)
            close(fd);
    }

    object *make_pipe()
    {
        pipe_ = static_cast<object *>(object_new_imp(gensym("nobox"), gensym("namedpipewrapper"), nullptr,
                                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr));
        return pipe_;
    }
    long create(const char *name = kName)
    {
        if (!pipe_ && !make_pipe())
            return -100;
        return long(intptr_t(object_method_imp(pipe_, gensym("createnewpipe"), gensym(name), nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr)));
    }
    // The text and length as readline hands them over, or false when no
    // line is waiting; the caller releases the text.
    bool readline_text(char **text, long long *length)
    {
        return long(intptr_t(object_method_imp(pipe_, gensym("readline"), text, length,
                                               reinterpret_cast<void *>(1), nullptr, nullptr, nullptr, nullptr,
                                               nullptr))) == 0;
    }
    // One line, or false when none is waiting.
    bool readline(std::string *line)
    {
        char *text = nullptr;
        long long length = -1;
        if (!readline_text(&text, &length))
            return false;
        EXPECT_NE(text, nullptr);
        EXPECT_EQ(static_cast<long long>(std::strlen(text)), length);
        line->assign(text, size_t(length));
        sysmem_freeptr(text);
        return true;
    }
    long write(const std::string &bytes)
    {
        return long(intptr_t(object_method_imp(pipe_, common_symbols_gettable()->write,
                                               const_cast<char *>(bytes.data()),
                                               reinterpret_cast<void *>(intptr_t(bytes.size())),
                                               reinterpret_cast<void *>(1), nullptr, nullptr, nullptr, nullptr,
                                               nullptr)));
    }
    int connect_client()
    {
        int fd = pipeclient_connect(kName);
        if (fd >= 0)
            clients_.push_back(fd);
        return fd;
    }
    // Reads lines until want lines came or about 20 s passed.
    std::vector<std::string> read_lines(size_t want)
    {
        std::vector<std::string> lines;
        std::string line;
        for (int i = 0; i < 20000 && lines.size() < want; ++i) {
            if (readline(&line))
                lines.push_back(line);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return lines;
    }
    fs::path socket_path() const { return runtime_ / kName; }

    TempDir tmp_;
    fs::path runtime_;
    object *pipe_ = nullptr;
    std::vector<int> clients_;
};

void send_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "send failed";
        done += size_t(n);
    }
}

// Bytes the client received within about 10 s; "" at the peer's end.
std::string receive(int fd, size_t want)
{
    std::string got;
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            break;
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    return got;
}

sockaddr_un address_of(const fs::path &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string text = path.string();
    EXPECT_LT(text.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, text.c_str(), std::min(text.size(), sizeof addr.sun_path - 1));
    return addr;
}

// The other end was closed: end of stream, or a reset when it closed with
// our bytes unread.
bool peer_closed(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char c;
    if (poll(&p, 1, 10000) != 1)
        return false;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Console lines go to lines until host_set_console(nullptr, nullptr).
void capture_console(std::vector<std::string> *lines)
{
    host_set_console([](void *ctx, const char *line) { static_cast<std::vector<std::string> *>(ctx)->push_back(line); },
                     lines);
}

// Every entry under root with what it is: the text of a file, the target of a
// link, or its kind.
std::map<std::string, std::string> listing(const fs::path &root)
{
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(e.path(), root).string();
        if (e.is_symlink())
            entries[name] = "link to " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            entries[name] = "file " + testsupport::read_file(e.path());
        else
            entries[name] = e.is_directory() ? "folder" : "other";
    }
    return entries;
}

}  // namespace

TEST_F(PipeTest, HandsOverCompleteLinesInOrder)
{
    ASSERT_EQ(create(), 0);
    std::string line;
    EXPECT_FALSE(readline(&line)) << "no connection yet";
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readline(&line)) << "connected, nothing sent";

    send_all(fd, "one\ntw");
    ASSERT_TRUE(readline(&line));
    EXPECT_EQ(line, "one");
    EXPECT_FALSE(readline(&line)) << "half a line is not handed over";

    send_all(fd, "o\n\nthree\nlast\n");
    close(fd);
    clients_.clear();
    // The peer is gone, but what it sent before going is still read.
    std::vector<std::string> expected{"two", "", "three", "last"};
    for (const std::string &want : expected) {
        ASSERT_TRUE(readline(&line));
        EXPECT_EQ(line, want);
    }
    EXPECT_FALSE(readline(&line));
}

// The length counts every byte of the line, a zero byte too, and the text
// is terminated just past it, however many pieces the line came in.
TEST_F(PipeTest, HandsOverTheWholeLineTerminatedPastItsLength)
{
    ASSERT_EQ(create(), 0);
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    const std::string zero("a\0b", 3);
    const std::string pieces = std::string(40 * 1024, 'p') + "end";
    send_all(fd, zero + "\n" + pieces.substr(0, 20000));
    char *text = nullptr;
    long long length = 0;
    ASSERT_TRUE(readline_text(&text, &length));
    ASSERT_EQ(length, 3);
    EXPECT_EQ(std::string(text, 3), zero);
    EXPECT_EQ(text[3], '\0');
    sysmem_freeptr(text);

    EXPECT_FALSE(readline_text(&text, &length));
    send_all(fd, pieces.substr(20000, 10000));
    EXPECT_FALSE(readline_text(&text, &length));
    send_all(fd, pieces.substr(30000) + "\n");
    ASSERT_TRUE(readline_text(&text, &length));
    ASSERT_EQ(length, (long long)pieces.size());
    EXPECT_EQ(std::string(text, pieces.size()), pieces);
    EXPECT_EQ(text[pieces.size()], '\0');
    sysmem_freeptr(text);
}

TEST_F(PipeTest, OverlongLineIsDiscardedWholeAndTheNextLineSurvives)
{
    ASSERT_EQ(create(), 0);
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    struct long_case {
        size_t length;
        bool kept;
    } cases[] = {{64 * 1024, true}, {64 * 1024 + 1, false}, {300 * 1024, false}};
    for (const long_case &c : cases) {
        SCOPED_TRACE(c.length);
        std::string big(c.length, 'x');
        big[0] = 'a';   // a line that is cut would lose its first or last byte
        big.back() = 'z';
        // Sent from a thread: the line does not fit the socket buffer at once.
        std::thread writer([&] {
            send_all(fd, "before\n");
            send_all(fd, big + "\n");
            send_all(fd, "after\n");
        });
        std::vector<std::string> lines = read_lines(c.kept ? 3 : 2);
        writer.join();
        std::string extra;
        EXPECT_FALSE(readline(&extra));
        std::vector<std::string> expected = c.kept ? std::vector<std::string>{"before", big, "after"}
                                                   : std::vector<std::string>{"before", "after"};
        ASSERT_EQ(lines.size(), expected.size());
        EXPECT_TRUE(lines == expected);
    }
}

TEST_F(PipeTest, NewerConnectionReplacesTheOlder)
{
    ASSERT_EQ(create(), 0);
    int old_fd = connect_client();
    ASSERT_GE(old_fd, 0);
    send_all(old_fd, "a1\n");
    std::string line;
    ASSERT_TRUE(readline(&line));
    EXPECT_EQ(line, "a1");

    send_all(old_fd, "a2 never read\npartial");
    int new_fd = connect_client();
    ASSERT_GE(new_fd, 0);
    send_all(new_fd, "b1\n");
    ASSERT_TRUE(readline(&line));
    EXPECT_EQ(line, "b1");
    EXPECT_FALSE(readline(&line));

    EXPECT_EQ(write("."), 1);
    EXPECT_EQ(receive(new_fd, 1), ".");
    EXPECT_TRUE(peer_closed(old_fd));
}

TEST_F(PipeTest, WriteWithoutAPeerFailsQuietly)
{
    ASSERT_NE(make_pipe(), nullptr);
    EXPECT_EQ(write("t"), -1) << "no pipe made";
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(write("t"), -1) << "no connection";
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    std::string line;
    EXPECT_FALSE(readline(&line));   // takes the connection
    EXPECT_EQ(write("t"), 1);
    EXPECT_EQ(receive(fd, 1), "t");

    // A peer that went away must not raise SIGPIPE (which would end this test).
    close(fd);
    clients_.clear();
    EXPECT_EQ(write("t"), -1);
}

TEST_F(PipeTest, WriteFromAnotherThreadWhileReading)
{
    ASSERT_EQ(create(), 0);
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    constexpr int kLines = 2000;
    std::atomic<bool> stop{false};
    std::string received;

    std::thread client_sender([&] {
        for (int i = 0; i < kLines; ++i)
            send_all(fd, "line " + std::to_string(i) + "\n");
    });
    std::thread client_reader([&] { received = receive(fd, SIZE_MAX); });   // until the pipe closes
    std::string line;
    ASSERT_TRUE([&] {
        for (int i = 0; i < 20000; ++i) {
            if (readline(&line))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }());
    std::atomic<long> written{0};
    std::thread byte_writer([&] {
        while (!stop) {
            if (write("t") == 1)
                ++written;
        }
    });
    std::vector<std::string> rest = read_lines(kLines - 1);
    stop = true;
    byte_writer.join();
    client_sender.join();

    ASSERT_EQ(rest.size(), size_t(kLines - 1));
    EXPECT_EQ(line, "line 0");
    for (int i = 1; i < kLines; ++i)
        ASSERT_EQ(rest[size_t(i - 1)], "line " + std::to_string(i));

    // Freeing the pipe closes the connection, which ends the client's read.
    object_free(pipe_);
    pipe_ = nullptr;
    client_reader.join();
    EXPECT_GT(written.load(), 0);
    EXPECT_EQ(received, std::string(size_t(written.load()), 't'));
}

TEST_F(PipeTest, FreeingClosesAndUnlinksOnlyItsOwnSocket)
{
    ASSERT_EQ(create(), 0);
    struct stat st{};
    ASSERT_EQ(lstat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    object_free(pipe_);
    pipe_ = nullptr;
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
    EXPECT_EQ(pipeclient_connect(kName), -1);

    // Something else put at the path after the pipe was made is left alone.
    ASSERT_EQ(create(), 0);
    fs::remove(socket_path());
    testsupport::write_file(socket_path(), "not ours");
    object_free(pipe_);
    pipe_ = nullptr;
    EXPECT_EQ(testsupport::read_file(socket_path()), "not ours");
}

TEST_F(PipeTest, MakesAPrivateRuntimeFolderAndReplacesAStaleSocket)
{
    runtime_ = tmp_ / "deeper" / "run";
    setenv("VELK_RUNTIME_DIR", runtime_.c_str(), 1);
    ASSERT_EQ(create(), 0);
    struct stat st{};
    ASSERT_EQ(lstat(runtime_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    object_free(pipe_);
    pipe_ = nullptr;

    // What a host that died leaves behind: a bound socket nobody listens on.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address_of(socket_path());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(stale);
    ASSERT_TRUE(fs::is_socket(socket_path()));

    ASSERT_EQ(create(), 0);
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    send_all(fd, "fresh\n");
    std::string line;
    ASSERT_TRUE(readline(&line));
    EXPECT_EQ(line, "fresh");
}

// A runtime folder that cannot hold the pipe safely is left as it is: the
// pipe goes into a private folder of the host's own, which it says in one
// line, which a launched child finds, and which goes with the pipe.
TEST_F(PipeTest, UsesAPrivateFolderOfItsOwnWhenTheRuntimeFolderCannotServe)
{
    struct unsafe_case {
        const char *what;
        const char *told;   // in the console line
        bool needs_root;
        void (*plant)(const fs::path &runtime, const fs::path &socket, const fs::path &scratch);
    } cases[] = {
        {"symlink at the socket path", "in the way", false,
         [](const fs::path &, const fs::path &socket, const fs::path &scratch) {
             testsupport::write_file(scratch / "target", "keep");
             fs::create_symlink(scratch / "target", socket);
         }},
        {"dangling symlink at the socket path", "in the way", false,
         [](const fs::path &, const fs::path &socket, const fs::path &scratch) {
             fs::create_symlink(scratch / "nowhere", socket);
         }},
        {"regular file at the socket path", "in the way", false,
         [](const fs::path &, const fs::path &socket, const fs::path &) {
             testsupport::write_file(socket, "keep");
         }},
        {"folder at the socket path", "in the way", false,
         [](const fs::path &, const fs::path &socket, const fs::path &) { fs::create_directory(socket); }},
        {"group-writable runtime folder", "open to others (mode 0770)", false,
         [](const fs::path &runtime, const fs::path &, const fs::path &) { chmod(runtime.c_str(), 0770); }},
        {"world-readable runtime folder", "open to others (mode 0704)", false,
         [](const fs::path &runtime, const fs::path &, const fs::path &) { chmod(runtime.c_str(), 0704); }},
        {"runtime folder is a symlink", "is not a folder", false,
         [](const fs::path &runtime, const fs::path &, const fs::path &scratch) {
             fs::create_directory(scratch / "private");
             chmod((scratch / "private").c_str(), 0700);
             fs::remove(runtime);
             fs::create_directory_symlink(scratch / "private", runtime);
         }},
        {"runtime folder made by another user first", "belongs to another user", true,
         [](const fs::path &runtime, const fs::path &, const fs::path &) {
             EXPECT_EQ(chown(runtime.c_str(), 65534, 65534), 0);
         }},
    };
    std::vector<std::string> console;
    capture_console(&console);
    TempDir base;   // where the private folders go
    ScopedVariable tmpdir("TMPDIR", base.path().c_str());
    ScopedVariable xdg("XDG_RUNTIME_DIR", nullptr);
    for (const unsafe_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0)
            continue;   // only root can make a folder of another user
        TempDir root;
        fs::path runtime = root / "run";
        fs::create_directory(runtime);
        chmod(runtime.c_str(), 0700);
        fs::path scratch = root / "scratch";
        fs::create_directory(scratch);
        c.plant(runtime, runtime / kName, scratch);
        setenv("VELK_RUNTIME_DIR", runtime.c_str(), 1);
        std::map<std::string, std::string> before = listing(root.path());

        object_free(pipe_);
        pipe_ = nullptr;
        console.clear();
        ASSERT_EQ(create(), 0);
        ASSERT_EQ(console.size(), 1u);
        EXPECT_NE(console[0].find(c.told), std::string::npos) << console[0];

        char path[PATH_SIZE];
        ASSERT_EQ(namedpipe_socketpath(kName, path), 0);
        fs::path own = fs::path(path).parent_path();
        EXPECT_EQ(own.parent_path(), base.path()) << path;
        EXPECT_NE(console[0].find(own.string()), std::string::npos) << console[0];
        struct stat st{};
        ASSERT_EQ(lstat(own.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());

        // A child the host launches is handed the folder and is heard.
        fs::path out = scratch / "speaker";
        long pid = sysprocess_launch_withflags(PIPE_SPEAKER, (std::string(kName) + " \"" + out.string() +
                                                              "\" hello").c_str(), 1);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(read_lines(1), (std::vector<std::string>{"hello"}));
        object_free(pipe_);
        pipe_ = nullptr;
        int status = 0;
        EXPECT_EQ(waitpid(pid_t(pid), &status, 0), pid_t(pid));

        EXPECT_FALSE(fs::exists(own)) << "the private folder outlived its pipe";
        ASSERT_EQ(namedpipe_socketpath(kName, path), 0);
        EXPECT_EQ(fs::path(path), runtime / kName) << "the configured folder is not back";
        fs::remove(out);
        fs::remove(fs::path(out.string() + ".got"));
        fs::remove(fs::path(out.string() + ".end"));
        EXPECT_EQ(listing(root.path()), before) << "what was planted was touched";
    }
    host_set_console(nullptr, nullptr);
}

// The live pipe of another host under the same name is left to it: the
// second goes into a private folder, and the first still hears its peers.
TEST_F(PipeTest, ALivePipeUnderTheSameNameIsNotTakenOver)
{
    TempDir base;
    ScopedVariable tmpdir("TMPDIR", base.path().c_str());
    ScopedVariable xdg("XDG_RUNTIME_DIR", nullptr);
    ASSERT_EQ(create(), 0);
    object *first = pipe_;
    pipe_ = nullptr;
    std::vector<std::string> console;
    capture_console(&console);
    ASSERT_EQ(create(), 0);
    host_set_console(nullptr, nullptr);
    ASSERT_EQ(console.size(), 1u);
    EXPECT_NE(console[0].find("is in use by another process"), std::string::npos) << console[0];
    char path[PATH_SIZE];
    ASSERT_EQ(namedpipe_socketpath(kName, path), 0);
    EXPECT_EQ(fs::path(path).parent_path().parent_path(), base.path()) << path;

    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address_of(socket_path());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    clients_.push_back(fd);
    send_all(fd, "to the first\n");
    std::swap(first, pipe_);
    EXPECT_EQ(read_lines(1), (std::vector<std::string>{"to the first"}));
    std::swap(first, pipe_);
    object_free(first);
}

// When neither the runtime folder nor a private folder can hold it, no pipe
// is made, and the console says so.
TEST_F(PipeTest, WithNowhereToGoNoPipeIsMadeAndTheConsoleSaysSo)
{
    chmod(tmp_.path().c_str(), 0700);
    fs::create_directory(runtime_);
    chmod(runtime_.c_str(), 0755);
    ScopedVariable tmpdir("TMPDIR", (tmp_ / "missing").c_str());
    ScopedVariable xdg("XDG_RUNTIME_DIR", nullptr);
    std::vector<std::string> console;
    capture_console(&console);
    EXPECT_NE(create(), 0);
    host_set_console(nullptr, nullptr);
    ASSERT_EQ(console.size(), 1u);
    EXPECT_NE(console[0].find("no scanner pipe"), std::string::npos) << console[0];
    EXPECT_NE(console[0].find("open to others"), std::string::npos) << console[0];
    EXPECT_FALSE(fs::exists(socket_path()));
}

// A peer of the pipe in a process of its own: started by the host's launch
// call (as the scanner is) or behind its back (as a plug-in or a shell of the
// same user would).
class Speaker {
public:
    Speaker(const fs::path &folder, const std::string &name, std::vector<std::string> lines, bool by_host)
        : out_(folder / name)
    {
        if (by_host) {
            std::string args = std::string(kName) + " \"" + out_.string() + "\"";
            for (const std::string &line : lines)
                args += " " + line;
            pid_ = pid_t(sysprocess_launch_withflags(PIPE_SPEAKER, args.c_str(), 1));
        } else {
            std::vector<std::string> argv = {PIPE_SPEAKER, kName, out_.string()};
            argv.insert(argv.end(), lines.begin(), lines.end());
            std::vector<char *> args;
            for (std::string &a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            extern char **environ;
            if (posix_spawn(&pid_, PIPE_SPEAKER, nullptr, nullptr, args.data(), environ) != 0)
                pid_ = 0;
        }
        started_ = pid_;
    }
    ~Speaker()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Speaker(const Speaker &) = delete;
    Speaker &operator=(const Speaker &) = delete;

    pid_t pid() const { return started_; }
    // Its lines are in the socket.
    bool sent() const { return wait_for_file(out_); }
    // Waits for its end and gives what it received and how it ended.
    std::string received()
    {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_)
            return "not collected";
        pid_ = 0;
        if (!fs::exists(end_file()))
            return "no end";
        return testsupport::read_file(got_file()) + "|" + testsupport::read_file(end_file());
    }

private:
    static bool wait_for_file(const fs::path &path)
    {
        for (int i = 0; i < 3000 && !fs::exists(path); ++i)   // up to about 30 s
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(path);
    }
    fs::path got_file() const { return out_.string() + ".got"; }
    fs::path end_file() const { return out_.string() + ".end"; }

    fs::path out_;
    pid_t pid_ = 0;       // until collected
    pid_t started_ = 0;
};

// Only the process that the host launched last may speak: another process of
// the same user, before the launch or after it, is refused with one line, is
// never heard, never hears the host, and never replaces the launched one.
TEST_F(PipeTest, HearsOnlyTheProcessTheHostLaunchedLast)
{
    std::vector<std::string> console;
    capture_console(&console);
    ASSERT_EQ(create(), 0);
    std::string line;

    Speaker early(tmp_.path(), "early", {"{\"status\":\"timeout\",\"current\":\"INJECTED\"}"}, false);
    ASSERT_TRUE(early.sent());
    EXPECT_FALSE(readline(&line)) << "heard a process the host did not launch: " << line;

    Speaker scanner(tmp_.path(), "scanner", {"scanning"}, true);
    ASSERT_GT(scanner.pid(), 0);
    EXPECT_EQ(read_lines(1), (std::vector<std::string>{"scanning"}));

    Speaker late(tmp_.path(), "late", {"forged"}, false);
    ASSERT_TRUE(late.sent());
    EXPECT_FALSE(readline(&line)) << "heard a process the host did not launch: " << line;
    EXPECT_EQ(write("t"), 1) << "the launched process lost its connection";
    EXPECT_EQ(early.received(), "|eof");
    EXPECT_EQ(late.received(), "|eof") << "the host's answer reached another process";

    object_free(pipe_);
    pipe_ = nullptr;
    EXPECT_EQ(scanner.received(), "t|eof");
    host_set_console(nullptr, nullptr);
    ASSERT_EQ(console.size(), 2u);
    EXPECT_NE(console[0].find("process " + std::to_string(early.pid())), std::string::npos) << console[0];
    EXPECT_NE(console[0].find("pipe_speaker"), std::string::npos) << console[0];
    EXPECT_NE(console[1].find("process " + std::to_string(late.pid())), std::string::npos) << console[1];
}

// What a launched process left unread is dropped once it is killed or a newer
// launch replaces it: it speaks for a step of the scan that is over. Neither
// is refused aloud: both are the host's own.
TEST_F(PipeTest, DropsWhatAKilledOrReplacedProcessLeftUnread)
{
    std::vector<std::string> console;
    capture_console(&console);
    ASSERT_EQ(create(), 0);
    std::string line;

    Speaker killed(tmp_.path(), "killed", {"k1", "k2", "k3"}, true);
    ASSERT_TRUE(killed.sent());
    EXPECT_EQ(read_lines(1), (std::vector<std::string>{"k1"}));
    ASSERT_EQ(sysprocess_kill(killed.pid()), 0);
    EXPECT_FALSE(readline(&line)) << "a killed process was still heard: " << line;

    Speaker replaced(tmp_.path(), "replaced", {"r1", "r2", "r3"}, true);
    ASSERT_TRUE(replaced.sent());
    EXPECT_EQ(read_lines(1), (std::vector<std::string>{"r1"}));
    Speaker relaunch(tmp_.path(), "relaunch", {"n1"}, true);
    ASSERT_TRUE(relaunch.sent());
    EXPECT_EQ(read_lines(1), (std::vector<std::string>{"n1"}));
    EXPECT_FALSE(readline(&line)) << "heard " << line;
    EXPECT_EQ(replaced.received(), "|eof");

    object_free(pipe_);
    pipe_ = nullptr;
    host_set_console(nullptr, nullptr);
    EXPECT_TRUE(console.empty()) << console.front();
}

TEST_F(PipeTest, RefusesNamesThatLeaveTheFolderOrDoNotFit)
{
    std::string too_long(200, 'n');
    const char *names[] = {"", "a/b", "..", ".", "../escape", too_long.c_str()};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        object_free(pipe_);
        pipe_ = nullptr;
        EXPECT_NE(create(name), 0);
    }
    EXPECT_FALSE(fs::exists(tmp_ / "escape"));
    char path[PATH_SIZE];
    EXPECT_NE(namedpipe_socketpath("../escape", path), 0);
    ASSERT_EQ(namedpipe_socketpath(kName, path), 0);
    EXPECT_EQ(std::string(path), socket_path().string());
}

TEST_F(PipeTest, RefusesAPeerOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    ASSERT_EQ(create(), 0);
    int ours = connect_client();
    ASSERT_GE(ours, 0);
    std::string line;
    EXPECT_FALSE(readline(&line));   // ours is now the current connection

    // Let the other user reach the socket; the pipe's own check must refuse it.
    chmod(tmp_.path().c_str(), 0755);
    chmod(runtime_.c_str(), 0755);
    chmod(socket_path().c_str(), 0777);
    sockaddr_un addr = address_of(socket_path());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            _exit(3);
        const char evil[] = "{\"status\":\"evil\"}\n";
        if (send(fd, evil, sizeof evil - 1, MSG_NOSIGNAL) != ssize_t(sizeof evil - 1))
            _exit(4);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1)
            _exit(5);
        // The host closes us: end of stream or a reset, never a byte and
        // never silence (bounded, so a pipe that kept us cannot hang the test).
        timeval wait{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ssize_t n = recv(fd, &c, 1, 0);
        _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 6);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other user could not connect";
    close(ready[0]);

    EXPECT_FALSE(readline(&line)) << "a line of the other user was handed over: " << line;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    // Our own connection is still the current one.
    send_all(ours, "ours\n");
    ASSERT_TRUE(readline(&line));
    EXPECT_EQ(line, "ours");
    EXPECT_EQ(write("."), 1);
    EXPECT_EQ(receive(ours, 1), ".");
}

long pathstate(object *pipe, std::string *path = nullptr)
{
    char text[PATH_SIZE] = {0};
    long state = long(intptr_t(object_method_imp(pipe, gensym("pathstate"), text, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr)));
    if (path)
        *path = text;
    return state;
}

// A socket of another process at path, listening; gives its descriptor.
int listen_at(const fs::path &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address_of(path);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
}

// The pipe tells when its path no longer names its own socket: removed, or
// another socket (or anything else) in its place. Renamed away and back it
// is its own again, and a change of its mode changes nothing.
TEST_F(PipeTest, TellsWhenItsPathNoLongerNamesItsSocket)
{
    ASSERT_EQ(create(), 0);
    std::string path;
    EXPECT_EQ(pathstate(pipe_, &path), PIPE_PATH_OURS);
    EXPECT_EQ(path, socket_path().string());
    chmod(socket_path().c_str(), 0600);
    EXPECT_EQ(pathstate(pipe_), PIPE_PATH_OURS);
    fs::path aside = runtime_ / "aside";
    ASSERT_EQ(rename(socket_path().c_str(), aside.c_str()), 0);
    EXPECT_EQ(pathstate(pipe_, &path), PIPE_PATH_GONE);
    EXPECT_EQ(path, socket_path().string());
    ASSERT_EQ(rename(aside.c_str(), socket_path().c_str()), 0);
    EXPECT_EQ(pathstate(pipe_), PIPE_PATH_OURS);

    // Removed, and an impostor's socket bound in its place.
    ASSERT_EQ(unlink(socket_path().c_str()), 0);
    EXPECT_EQ(pathstate(pipe_), PIPE_PATH_GONE);
    int impostor = listen_at(socket_path());
    EXPECT_EQ(pathstate(pipe_, &path), PIPE_PATH_REPLACED);
    EXPECT_EQ(path, socket_path().string());
    // Released, the pipe leaves the impostor's socket alone.
    object_free(pipe_);
    pipe_ = nullptr;
    struct stat st{};
    EXPECT_EQ(lstat(socket_path().c_str(), &st), 0) << "the pipe removed another process's socket";
    close(impostor);
    unlink(socket_path().c_str());

    // A link, or a plain file, is not the pipe's socket either.
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(rename(socket_path().c_str(), aside.c_str()), 0);
    fs::create_symlink(aside, socket_path());
    EXPECT_EQ(pathstate(pipe_), PIPE_PATH_REPLACED);
    fs::remove(socket_path());
    testsupport::write_file(socket_path(), "");
    EXPECT_EQ(pathstate(pipe_), PIPE_PATH_REPLACED);
    fs::remove(socket_path());
    // The whole folder swapped for another.
    ASSERT_EQ(rename(aside.c_str(), socket_path().c_str()), 0);
    fs::path old_folder = tmp_ / "run-old";
    ASSERT_EQ(rename(runtime_.c_str(), old_folder.c_str()), 0);
    fs::create_directories(runtime_);
    chmod(runtime_.c_str(), 0700);
    int other = listen_at(socket_path());
    EXPECT_EQ(pathstate(pipe_), PIPE_PATH_REPLACED);
    close(other);
}

// The client speaks only with a listener that is its own process or the one
// that launched it: a process of the same user that listens at the path, not
// being its parent, is refused before a byte goes either way.
TEST_F(PipeTest, TheClientSpeaksOnlyWithItsParent)
{
    fs::create_directories(runtime_);
    chmod(runtime_.c_str(), 0700);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    // A child listens at the pipe's path and notes what reaches it.
    pid_t listener = fork();
    ASSERT_GE(listener, 0);
    if (listener == 0) {
        close(ready[0]);
        close(done[1]);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = address_of(socket_path());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0)
            _exit(2);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1)
            _exit(3);
        int conn = accept(fd, nullptr, nullptr);
        if (conn < 0)
            _exit(4);
        const char skips[] = "tttt";
        send(conn, skips, sizeof skips - 1, MSG_NOSIGNAL);
        // Nothing may come from the client: its end closes without a byte.
        timeval wait{10, 0};
        setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ssize_t n = recv(conn, &c, 1, 0);
        _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 5);
    }
    close(ready[1]);
    close(done[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child could not listen";
    close(ready[0]);

    long refused = 0;
    EXPECT_EQ(pipeclient_connect_checked(kName, &refused), -1) << "the client spoke with its own child";
    EXPECT_EQ(refused, long(listener));
    EXPECT_EQ(pipeclient_connect(kName), -1);
    int status = 0;
    ASSERT_EQ(waitpid(listener, &status, 0), listener);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "listener status " << status;
    close(done[1]);
    unlink(socket_path().c_str());

    // The host's own pipe: its child may speak on it, the child's child not.
    ASSERT_EQ(create(), 0);
    EXPECT_GE(connect_client(), 0) << "the host could not reach its own pipe";
    const pid_t host = getpid();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = pipeclient_connect(kName);
        if (fd < 0)
            _exit(2);
        close(fd);
        pid_t grandchild = fork();
        if (grandchild == 0) {
            long stranger = 0;
            int gfd = pipeclient_connect_checked(kName, &stranger);
            _exit(gfd < 0 && stranger == long(host) ? 3 : 4);
        }
        int gstatus = 0;
        waitpid(grandchild, &gstatus, 0);
        _exit(WIFEXITED(gstatus) ? WEXITSTATUS(gstatus) : 5);
    }
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "2: the child was refused; 4: the grandchild was let through";
}
