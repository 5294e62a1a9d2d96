// The pipe poll and the one-byte messages, against the host's real pipe and a
// client socket of the test's own in the scanner's place.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "fixture.h"

namespace fullscantest {
namespace {

using Strings = std::vector<std::string>;

// The socket address of path; false when it does not fit.
bool socket_address(const char *path, sockaddr_un *addr)
{
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    size_t length = strlen(path);
    // The terminating NUL must fit too: with the 108 bytes sun_path has on Linux, a path of 107
    // bytes is accepted and one of 108 refused.
    if (length >= sizeof addr->sun_path)
        return false;
    memcpy(addr->sun_path, path, length + 1);
    return true;
}

// The scanner's end of the pipe.
class Client {
public:
    // A failure at any step leaves fd_ at -1, so a test must check ok() before it sends. connect
    // succeeds once the listening socket has queued the connection, so lines may be sent before
    // the first poll accepts it.
    Client()
    {
        char path[2048] = {0};
        if (namedpipe_socketpath(kScannerPipeName, path) != 0)
            return;
        sockaddr_un addr;
        if (!socket_address(path, &addr))
            return;
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void send_lines(const Strings &lines)
    {
        std::string text;
        for (const std::string &l : lines)
            text += l + "\n";
        // MSG_NOSIGNAL turns a closed peer into a failed assertion instead of a SIGPIPE that would
        // end the test process. An empty list sends 0 bytes, which also matches.
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }
    // Every byte that has arrived so far.
    std::string received()
    {
        // Reading consumes the bytes, so a second call returns only what came since. MSG_DONTWAIT
        // ends the loop when nothing is waiting; no delay is needed because the polls write from
        // this same thread before returning.
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.append(buf, size_t(n));
        return out;
    }

private:
    int fd_ = -1;
};

// Owns the server end of the pipe and the last status, and polls by hand on the test's thread, so
// no supervisor or scanner process takes part. A test that gives the pipe to the module must set
// pipe_ to null, or TearDown would free it a second time.
class FullscanPipeTest : public FullscanTest {
protected:
    void SetUp() override
    {
        FullscanTest::SetUp();
        pipe_ = fullscan_getnamedpipe();
        ASSERT_NE(pipe_, nullptr);
    }
    void TearDown() override
    {
        object_free(last_);
        object_free(pipe_);
        FullscanTest::TearDown();
    }
    long poll_pipe() { return fullscan_handleconnection(pipe_, &last_); }
    std::string held_status()
    {
        return last_ ? dictionary_getdefsym(last_, ps_status, gensym(""))->name : "<none>";
    }

    object *pipe_ = nullptr;
    dictionary *last_ = nullptr;
};

struct PollCase {
    const char *name;
    Strings lines;
    // 0 when the poll heard at least one status, even after bad lines, and -1 when it heard none.
    long result;
    Strings heard;
};

// One '.' after each line read and one after the read that finds none; only
// JSON objects become statuses.
TEST_F(FullscanPipeTest, AcknowledgesEveryReadAndNotifiesOnlyObjects)
{
    const PollCase cases[] = {
        {"no line", {}, -1, {}},
        {"three lines",
         {R"({"status":"a"})", R"({"status":"b","progress":0.5})", R"({"status":"c"})"},
         0,
         {"a", "b", "c"}},
        {"no objects", {"[1,2]", "42", "not json", "", "\"text\"", "{\"status\":"}, -1, {}},
        {"bad then good", {"[\"x\"]", R"({"status":"good"})"}, 0, {"good"}},
    };
    // One connection serves all the cases, so the received() check in each round also drains its
    // dots; left unread, they would be added to the next case's count.
    Client client;
    ASSERT_TRUE(client.ok());
    for (const PollCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The log is never cleared, so only entries from this index on belong to the current case.
        size_t heard_before = log().size();
        // A marker that shows whether the poll wrote to the broadcaster: it must survive a case in
        // which no status is heard.
        s_vstglobal_instance->current = gensym("Before");
        client.send_lines(c.lines);
        EXPECT_EQ(poll_pipe(), c.result);
        // The empty string in the third case is a line as well, so its six lines give seven dots,
        // while the case without lines gives one.
        EXPECT_EQ(client.received(), std::string(c.lines.size() + 1, '.'));
        Strings heard;
        for (size_t i = heard_before; i < log().size(); i++)
            heard.push_back(log()[i].status);
        EXPECT_EQ(heard, c.heard);
        if (c.heard.empty()) {
            EXPECT_EQ(s_vstglobal_instance->current.load(), gensym("Before"));
        } else {
            EXPECT_EQ(held_status(), c.heard.back());
        }
    }
}

TEST_F(FullscanPipeTest, StatusLineSetsTheBroadcasterBeforeTheListenersHearIt)
{
    Client client;
    ASSERT_TRUE(client.ok());
    client.send_lines({R"({"status":"scanning","format":"VST3","current":"Foo","progress":0.75,"extra":"kept"})"});
    ASSERT_EQ(poll_pipe(), 0);
    ASSERT_EQ(log().size(), 1u);
    Status s = log()[0];
    EXPECT_EQ(s.status, "scanning");
    EXPECT_EQ(s.format, "VST3");
    EXPECT_EQ(s.current, "Foo");
    EXPECT_EQ(s.progress, 0.75);
    // The log shows what the dictionary carried to the listener; these loads check the
    // broadcaster's own fields, which are set from the same line.
    EXPECT_EQ(s_vstglobal_instance->progress.load(), 0.75);
    EXPECT_EQ(s_vstglobal_instance->current.load(), gensym("Foo"));
    EXPECT_EQ(s_vstglobal_instance->format.load(), gensym("VST3"));
    ASSERT_NE(last_, nullptr);
    // A key the module has no field for must stay in the held dictionary.
    EXPECT_EQ(dictionary_getdefsym(last_, gensym("extra"), gensym(""))->name, std::string("kept"));

    // Missing keys are written as their defaults.
    client.send_lines({R"({"status":"bare"})"});
    ASSERT_EQ(poll_pipe(), 0);
    EXPECT_EQ(s_vstglobal_instance->progress.load(), -1.0);
    EXPECT_EQ(s_vstglobal_instance->current.load(), gensym(""));
    EXPECT_EQ(s_vstglobal_instance->format.load(), gensym(""));
    EXPECT_EQ(vstscan_percent(), -1);

    // Entries of the wrong kind are missing ones; a whole number is a progress.
    s_vstglobal_instance->format = gensym("Before");
    // The bare status left both fields empty, so without these markers the checks below would pass
    // even if nothing were written.
    s_vstglobal_instance->current = gensym("Before");
    client.send_lines({R"({"status":"odd","format":7,"current":["Foo"],"progress":"high"})"});
    ASSERT_EQ(poll_pipe(), 0);
    EXPECT_EQ(s_vstglobal_instance->progress.load(), -1.0);
    EXPECT_EQ(s_vstglobal_instance->current.load(), gensym(""));
    EXPECT_EQ(s_vstglobal_instance->format.load(), gensym(""));
    client.send_lines({R"({"status":"whole","format":"VST","progress":1})"});
    ASSERT_EQ(poll_pipe(), 0);
    EXPECT_EQ(s_vstglobal_instance->progress.load(), 1.0);
    EXPECT_EQ(s_vstglobal_instance->format.load(), gensym("VST"));
}

TEST_F(FullscanPipeTest, TimeoutIsHeardAsTimeoutAndHeldAsLastStatus)
{
    Client client;
    ASSERT_TRUE(client.ok());
    client.send_lines({R"({"status":"timeout","current":"Slow","progress":0.5})"});
    ASSERT_EQ(poll_pipe(), 0);
    ASSERT_EQ(log().size(), 1u);
    // on_notify copied the name during the notification, so the log keeps "timeout" although the
    // held dictionary reads "timeout_laststatus" once the poll has returned.
    EXPECT_EQ(log()[0].status, "timeout");
    EXPECT_EQ(held_status(), "timeout_laststatus");
}

TEST_F(FullscanPipeTest, WithoutAPipeNothingIsReadOrWritten)
{
    Client client;
    ASSERT_TRUE(client.ok());
    client.send_lines({R"({"status":"a"})"});
    // A null pipe gives the same -1 as a pipe without a line, and last_ stays untouched.
    EXPECT_EQ(fullscan_handleconnection(nullptr, &last_), -1);
    EXPECT_EQ(last_, nullptr);
    EXPECT_TRUE(log().empty());
    fullscan_writebyte('t');   // g_namedpipe is none
    EXPECT_EQ(poll_pipe(), 0);       // the line is still there for the real pipe
    // Both dots come from the poll of the real pipe, one for the line and one for the empty read.
    // The null poll added none, and the 't' went nowhere.
    EXPECT_EQ(client.received(), "..");
}

TEST_F(FullscanPipeTest, CommandByteGoesToTheScannerUntilThePipeIsReleased)
{
    Client client;
    ASSERT_TRUE(client.ok());
    g_namedpipe = pipe_;
    pipe_ = nullptr;   // the module owns it now
    ASSERT_EQ(fullscan_handleconnection(g_namedpipe, &last_), -1);   // accepts the client
    fullscan_writebyte('t');
    // The dot answers the empty read of the poll that accepted the client; the command byte
    // follows it on the same connection.
    EXPECT_EQ(client.received(), ".t");
    fullscan_releasepipe();
    EXPECT_EQ(g_namedpipe.load(), nullptr);
    fullscan_writebyte('t');
    EXPECT_EQ(client.received(), "");
}

// A connection from another user is refused: its lines are never heard.
TEST_F(FullscanPipeTest, ConnectionOfAnotherUserIsNotHeard)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    char path[2048] = {0};
    ASSERT_EQ(namedpipe_socketpath(kScannerPipeName, path), 0);
    // Let the other user reach the socket, so that only the peer check stands in the way.
    chmod(tmp.path().c_str(), 0711);
    // 0711 lets the other user pass through the folders without listing them, and connecting to a
    // Unix socket needs write permission on the socket file itself.
    chmod(fs::path(path).parent_path().c_str(), 0711);
    chmod(path, 0777);
    pid_t child = -1;
    char verdict = testsupport::intrude_as_nobody(path, R"({"status":"intruder"})", &child);
    // 'k' shows that the child connected and wrote its line. Without this check, the silence below
    // could just mean that it never reached the socket.
    ASSERT_EQ(verdict, 'k') << "u: setuid, c: connect, w: write failed in the child";
    // Polled twice, so that the line is heard neither by the poll that meets the connection nor by
    // the one after it.
    EXPECT_EQ(poll_pipe(), -1);
    EXPECT_EQ(poll_pipe(), -1);
    EXPECT_TRUE(log().empty());
    kill(child, SIGKILL);
    // Reaps the killed child, which would otherwise stay a zombie for the rest of the test
    // process.
    waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace fullscantest
