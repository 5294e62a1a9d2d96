// The timeout prompt's states, as the host raises, withdraws and answers it.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "fullscan/fullscan.h"
#include "host/pipeclient.h"

using namespace objtest;

namespace {

struct shown_prompt {
    void *owner;
    std::string title, message, yes, no;
};

// A dialog provider that records what the module shows and withdraws.
struct dialog_recorder {
    std::mutex lock;
    std::vector<shown_prompt> shown;
    std::vector<void *> cancelled;
};

class PromptTest : public ModuleTest {
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        g_restart = 0;
        g_kill = 0;
        g_timeoutmodal = 0;
        owner = host_application();
        host_dialogs &d = dialogs;
        d.show_prompt = [](void *ctx, void *who, const char *title, const char *message,
                           const char *b1, const char *b2) {
            auto *r = static_cast<dialog_recorder *>(ctx);
            std::lock_guard<std::mutex> hold(r->lock);
            r->shown.push_back({who, title, message, b1, b2});
        };
        d.cancel_prompt = [](void *ctx, void *who) {
            auto *r = static_cast<dialog_recorder *>(ctx);
            std::lock_guard<std::mutex> hold(r->lock);
            r->cancelled.push_back(who);
        };
        d.ctx = &rec;
        host_set_dialogs(&d);
    }
    void TearDown() override { host_set_dialogs(nullptr); }

    size_t shown() { std::lock_guard<std::mutex> hold(rec.lock); return rec.shown.size(); }
    size_t cancelled() { std::lock_guard<std::mutex> hold(rec.lock); return rec.cancelled.size(); }

    // Raises the prompt and lets the main thread show it.
    void raise_and_show(const char *plugin)
    {
        vstscan_timeout_modal(owner, gensym(plugin));
        host_run_queued();
    }

    void answer(long code)
    {
        host_dialog_answer(owner, code);
        host_run_queued();
    }

    void *owner = nullptr;
    dialog_recorder rec;
    host_dialogs dialogs{};
};

const char *kSentence = "is taking a long time to scan. Would you like to skip this plugin?";

}  // namespace

TEST_F(PromptTest, RaiseShowsOnMainThread)
{
    vstscan_timeout_modal(owner, gensym("Slow Synth"));
    EXPECT_EQ(g_timeoutmodal.load(), -1);
    EXPECT_EQ(shown(), 0u);
    host_run_queued();
    ASSERT_EQ(shown(), 1u);
    EXPECT_EQ(g_timeoutmodal.load(), 1);
    const shown_prompt &p = rec.shown[0];
    EXPECT_EQ(p.owner, owner);
    EXPECT_EQ(p.title, "Scan Timeout");
    EXPECT_EQ(p.message, std::string("'Slow Synth' ") + kSentence);
    EXPECT_EQ(p.yes, "Yes");
    EXPECT_EQ(p.no, "No");
    EXPECT_EQ(host_dialog_isshown(owner), 1);
}

TEST_F(PromptTest, OnePromptAtATime)
{
    vstscan_timeout_modal(owner, gensym("First"));
    vstscan_timeout_modal(owner, gensym("Second"));   // while requested
    host_run_queued();
    raise_and_show("Third");                          // while shown
    ASSERT_EQ(shown(), 1u);
    EXPECT_EQ(rec.shown[0].message, std::string("'First' ") + kSentence);
    EXPECT_EQ(g_timeoutmodal.load(), 1);
}

// Raises from two threads at once, as the host may: one prompt shows.
TEST_F(PromptTest, RacingRaisesShowOnePrompt)
{
    std::thread a([&] { vstscan_timeout_modal(owner, gensym("A")); });
    std::thread b([&] { vstscan_timeout_modal(owner, gensym("B")); });
    a.join();
    b.join();
    host_run_queued();
    EXPECT_EQ(shown(), 1u);
    EXPECT_EQ(g_timeoutmodal.load(), 1);
}

TEST_F(PromptTest, WithdrawBeforeShowingMeansNeverShown)
{
    vstscan_timeout_modal(owner, gensym("Slow"));
    vstscan_timeout_exitmodal(owner);
    EXPECT_EQ(g_timeoutmodal.load(), 0);
    host_run_queued();
    EXPECT_EQ(shown(), 0u);
    EXPECT_EQ(g_timeoutmodal.load(), 0);
}

TEST_F(PromptTest, WithdrawClosesShownPromptAndAllowsNext)
{
    vstscan_timeout_exitmodal(owner);   // nothing to withdraw
    EXPECT_EQ(cancelled(), 0u);

    raise_and_show("One");
    vstscan_timeout_exitmodal(owner);
    EXPECT_EQ(cancelled(), 1u);
    EXPECT_EQ(g_timeoutmodal.load(), 0);
    EXPECT_EQ(host_dialog_isshown(owner), 0);

    raise_and_show("Two");
    ASSERT_EQ(shown(), 2u);
    EXPECT_EQ(rec.shown[1].message, std::string("'Two' ") + kSentence);
}

// A withdraw on the supervisor's thread that overlaps the showing of a new
// prompt: here it is held inside the host's closing of an older prompt,
// left open by a "skip", while the main thread shows the new one. No order
// of the two may leave a prompt open that the state says is not there.
TEST_F(PromptTest, WithdrawDuringShowingNeverLeavesAPromptOpen)
{
    static std::atomic<int> s_entered;
    static std::atomic<bool> s_release;
    s_entered = 0;
    s_release = false;
    dialogs.cancel_prompt = [](void *ctx, void *who) {
        auto *r = static_cast<dialog_recorder *>(ctx);
        {
            std::lock_guard<std::mutex> hold(r->lock);
            r->cancelled.push_back(who);
        }
        if (s_entered.fetch_add(1) == 0)
            while (!s_release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    host_set_dialogs(&dialogs);

    raise_and_show("Older");
    g_timeoutmodal = 0;   // what a "skip" leaves: the older prompt still open
    vstscan_timeout_modal(owner, gensym("Newer"));
    std::thread withdraw([&] { vstscan_timeout_exitmodal(owner); });
    while (s_entered.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    host_run_queued();   // the main thread shows, or passes over, the newer prompt
    s_release = true;
    withdraw.join();
    host_run_queued();

    EXPECT_EQ(g_timeoutmodal.load(), 0);
    EXPECT_EQ(host_dialog_isshown(owner), 0) << "a prompt stayed open with no way to withdraw it";
}

TEST_F(PromptTest, NamelessPluginShowsUnknown)
{
    raise_and_show("");
    vstscan_timeout_exitmodal(owner);
    vstscan_timeout_modal(owner, nullptr);
    host_run_queued();
    ASSERT_EQ(shown(), 2u);
    EXPECT_EQ(rec.shown[0].message, std::string("'<unknown plugin>' ") + kSentence);
    EXPECT_EQ(rec.shown[1].message, std::string("'<unknown plugin>' ") + kSentence);
}

TEST_F(PromptTest, LongNameCutToWholeCharacters)
{
    std::string name = "a";
    while (name.size() < 4000)
        name += "\xC3\xA9";
    raise_and_show(name.c_str());
    ASSERT_EQ(shown(), 1u);
    const std::string &message = rec.shown[0].message;
    EXPECT_EQ(message.size(), 2046u);   // 2047 would split the last character
    EXPECT_TRUE(valid_utf8(message));
    EXPECT_EQ(message.compare(0, 2, "'a"), 0);
}

// Without a running scan (no pipe) an answer sets its flag and the state
// returns to none; skip and cancel change nothing.
TEST_F(PromptTest, AnswersSetFlagsByCode)
{
    struct {
        long code;
        uint8_t restart, kill;
    } cases[] = {{1, 1, 0}, {2, 0, 1}, {0, 0, 0}, {3, 0, 0}, {-1, 0, 0}};
    ASSERT_EQ(g_namedpipe.load(), nullptr);
    for (const auto &c : cases) {
        g_restart = 0;
        g_kill = 0;
        raise_and_show("Slow");
        answer(c.code);
        EXPECT_EQ(g_restart.load(), c.restart) << c.code;
        EXPECT_EQ(g_kill.load(), c.kill) << c.code;
        EXPECT_EQ(g_timeoutmodal.load(), 0) << c.code;
    }
    EXPECT_EQ(shown(), std::size(cases));
}

TEST_F(PromptTest, SkipAndCancelOutsideScanChangeNothing)
{
    ASSERT_EQ(g_namedpipe.load(), nullptr);
    vstscan *x = new_vstscan();
    raise_and_show("Slow");
    object_sendmessage(x, gensym("skip"), 0, nullptr);
    object_sendmessage(x, gensym("cancel"), 0, nullptr);
    EXPECT_EQ(g_restart.load(), 0);
    EXPECT_EQ(g_kill.load(), 0);
    EXPECT_EQ(g_timeoutmodal.load(), 1);
    object_free(x);
}

namespace {

// A running scan as the prompt sees it: a real pipe in g_namedpipe, with a
// client in the scanner's place reading the bytes the module writes.
class PromptInScanTest : public PromptTest {
protected:
    void SetUp() override
    {
        PromptTest::SetUp();
        pipe = static_cast<object *>(object_new_imp(gensym("nobox"), gensym("namedpipewrapper"),
                                                    nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr));
        ASSERT_NE(pipe, nullptr);
        ASSERT_EQ(call(gensym("createnewpipe"), gensym("__objects_test__"), nullptr), 0);
        client = pipeclient_connect("__objects_test__");
        ASSERT_GE(client, 0);
        // The pipe takes the waiting connection on its next read.
        char *text = nullptr;
        long long length = 0;
        call(gensym("readline"), &text, &length);
        sysmem_freeptr(text);
        g_namedpipe = pipe;
    }
    void TearDown() override
    {
        g_namedpipe = nullptr;
        object_free(pipe);
        if (client >= 0)
            close(client);
        PromptTest::TearDown();
    }

    long call(symbol *message, void *a, void *b)
    {
        return reinterpret_cast<long>(object_method_imp(pipe, message, a, b,
                                                        reinterpret_cast<void *>(1L), nullptr,
                                                        nullptr, nullptr, nullptr, nullptr));
    }

    // Writes a marker byte and gives what the client received before it.
    std::string bytes_before_marker()
    {
        fullscan_writebyte('.');
        std::string got;
        for (;;) {
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                return got + "<timeout>";
            char c;
            if (read(client, &c, 1) != 1)
                return got + "<closed>";
            if (c == '.')
                return got;
            got += c;
        }
    }

    void send(const char *message)
    {
        object_sendmessage(x, gensym(message), 0, nullptr);
    }

    object *pipe = nullptr;
    int client = -1;
    vstscan *x = nullptr;
};

}  // namespace

TEST_F(PromptInScanTest, SkipAndCancelSteerTheScan)
{
    x = new_vstscan();
    struct {
        std::vector<const char *> messages;
        uint8_t restart, kill;
        const char *bytes;
    } cases[] = {
        {{"skip"}, 1, 0, "t"},
        {{"cancel"}, 0, 1, ""},
        {{"cancel", "skip"}, 1, 1, ""},
        {{"skip", "skip"}, 1, 0, "tt"},
    };
    for (const auto &c : cases) {
        g_restart = 0;
        g_kill = 0;
        g_timeoutmodal = -1;
        for (const char *m : c.messages)
            send(m);
        EXPECT_EQ(g_restart.load(), c.restart) << c.messages[0];
        EXPECT_EQ(g_kill.load(), c.kill) << c.messages[0];
        EXPECT_EQ(g_timeoutmodal.load(), 0);
        EXPECT_EQ(bytes_before_marker(), c.bytes) << c.messages[0];
    }
    object_free(x);
}

TEST_F(PromptInScanTest, AnswerWritesSkipByteUnlessKilled)
{
    struct {
        long code;
        uint8_t restart, kill;
        const char *bytes;
    } cases[] = {{1, 1, 0, "t"}, {2, 0, 1, ""}, {7, 0, 0, "t"}, {0, 0, 0, "t"}};
    for (const auto &c : cases) {
        g_restart = 0;
        g_kill = 0;
        raise_and_show("Slow");
        answer(c.code);
        EXPECT_EQ(g_restart.load(), c.restart) << c.code;
        EXPECT_EQ(g_kill.load(), c.kill) << c.code;
        EXPECT_EQ(bytes_before_marker(), c.bytes) << c.code;
    }
    // A kill already pending keeps even answer 1 from writing.
    g_kill = 1;
    raise_and_show("Slow");
    answer(1);
    EXPECT_EQ(bytes_before_marker(), "");
}

// Skip leaves a shown prompt open: a withdraw no longer closes it, a new
// raise shows a second one, and the first one's late answer still acts.
TEST_F(PromptInScanTest, SkipLeavesShownPromptOpen)
{
    x = new_vstscan();
    raise_and_show("Slow");
    send("skip");
    EXPECT_EQ(host_dialog_isshown(owner), 1);
    vstscan_timeout_exitmodal(owner);
    EXPECT_EQ(cancelled(), 0u);
    EXPECT_EQ(bytes_before_marker(), "t");

    g_restart = 0;
    answer(1);
    EXPECT_EQ(g_restart.load(), 1);
    EXPECT_EQ(bytes_before_marker(), "t");
    object_free(x);
}
