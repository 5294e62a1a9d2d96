// Dialogs through an installed provider: the modal text dialog, and the
// asynchronous prompt whose answer reaches its callback on the main thread.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/embed.h"
#include "host/host.h"
#include "support/testsupport.h"

namespace {

// A provider that records what it is asked to show.
struct recording_provider {
    std::string text, question, title, message, button1, button2;
    long flags = 0;
    // Differs from the 1 that jdialog_showtext gives without a provider, so a test can tell who
    // answered.
    long showtext_answer = 2;
    // Owners in the order of the calls, one entry per call, so the sizes also show how often the
    // provider was asked.
    std::vector<void *> prompted, cancelled;
    long answer_at_once = 0;   // non-zero: answer from inside show_prompt, as a policy would
};

struct answer_seen {
    void *first;
    long answer;
    // Taken inside the callback, so it tells which thread the callback ran on, not which one
    // answered.
    long on_main;
};
// One list per callback, so a test can see which of two prompts was answered. They are global
// because the callbacks are plain functions, and SetUp clears them because they outlive each test.
std::vector<answer_seen> g_answers_a, g_answers_b;

void callback_a(void *first, long answer)
{
    g_answers_a.push_back({first, answer, systhread_ismainthread()});
}
void callback_b(void *first, long answer)
{
    g_answers_b.push_back({first, answer, systhread_ismainthread()});
}

// Installs a provider that records into provider_ for the length of each test. The provider's
// functions are lambdas without captures, so they reach that record only through the ctx pointer.
class DialogsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_init();
        g_answers_a.clear();
        g_answers_b.clear();
        host_dialogs d{
            [](void *ctx, const char *text, const char *question, long flags) {
                auto *p = static_cast<recording_provider *>(ctx);
                p->text = text;
                p->question = question;
                p->flags = flags;
                return p->showtext_answer;
            },
            [](void *ctx, void *owner, const char *title, const char *message, const char *b1, const char *b2) {
                auto *p = static_cast<recording_provider *>(ctx);
                p->prompted.push_back(owner);
                p->title = title;
                p->message = message;
                p->button1 = b1;
                p->button2 = b2;
                // Comes last, so the request is fully recorded before an answer is sent from
                // inside the call.
                if (p->answer_at_once)
                    host_dialog_answer(owner, p->answer_at_once);
            },
            [](void *ctx, void *owner) { static_cast<recording_provider *>(ctx)->cancelled.push_back(owner); },
            &provider_};
        host_set_dialogs(&d);
    }
    void TearDown() override
    {
        // Queued callbacks run while the owners they point to still exist, instead of leaking into
        // the next test. The provider is then removed, because its ctx points into this fixture.
        host_run_queued();
        host_set_dialogs(nullptr);
    }

    // The texts are fixed, so prompts in these tests differ only in owner and callback.
    void show(void *owner, void (*callback)(void *, long))
    {
        void *word = nullptr;
        jdialog_show2button_async(owner, "Scan Timeout", "'Foo' is slow", "Yes", "No", callback, &word);
    }

    recording_provider provider_;
    // Only their addresses matter: each stands for a separate owner of a prompt.
    int owner_ = 0, other_owner_ = 0;
};

}  // namespace

TEST_F(DialogsTest, ShowTextAsksTheProviderAndAnswersOneWithoutIt)
{
    // Starts as a non-null pointer that is no text, so the null expected below must have been
    // written by the call.
    char *textresult = reinterpret_cast<char *>(&provider_);
    EXPECT_EQ(jdialog_showtext("A plugin scan has been requested: x.", "Proceed with scan?", 0x44, &textresult), 2);
    EXPECT_EQ(provider_.text, "A plugin scan has been requested: x.");
    EXPECT_EQ(provider_.question, "Proceed with scan?");
    EXPECT_EQ(provider_.flags, 0x44);
    EXPECT_EQ(textresult, nullptr);

    host_set_dialogs(nullptr);
    EXPECT_EQ(jdialog_showtext("text", "question", 0x44, nullptr), 1);
}

TEST_F(DialogsTest, AnswerFromAnotherThreadRunsTheCallbackOnTheMainThread)
{
    show(&owner_, callback_a);
    ASSERT_EQ(provider_.prompted, std::vector<void *>{&owner_});
    EXPECT_EQ(provider_.title, "Scan Timeout");
    EXPECT_EQ(provider_.message, "'Foo' is slow");
    EXPECT_EQ(provider_.button1, "Yes");
    EXPECT_EQ(provider_.button2, "No");
    EXPECT_EQ(host_dialog_isshown(&owner_), 1);

    // Both answers come from one thread, which fixes their order: 2 is first and must win over 1.
    std::thread answering([this] {
        host_dialog_answer(&owner_, 2);
        host_dialog_answer(&owner_, 1);   // the prompt is already answered: ignored
    });
    answering.join();
    // The thread has been joined, so the answer is certainly in by now; an empty list means the
    // callback is waiting for the queue, not that the answer is late.
    EXPECT_TRUE(g_answers_a.empty()) << "the callback ran outside the main loop";
    // The prompt counts as gone once answered, even though its callback has not run yet.
    EXPECT_EQ(host_dialog_isshown(&owner_), 0);

    host_run_queued();
    ASSERT_EQ(g_answers_a.size(), 1u);
    EXPECT_EQ(g_answers_a[0].first, &owner_);
    EXPECT_EQ(g_answers_a[0].answer, 2);
    EXPECT_EQ(g_answers_a[0].on_main, 1);
}

TEST_F(DialogsTest, CancelledPromptNeverCallsBack)
{
    show(&owner_, callback_a);
    jdialog_cancel_async(&owner_);
    EXPECT_EQ(provider_.cancelled, std::vector<void *>{&owner_});
    EXPECT_EQ(host_dialog_isshown(&owner_), 0);
    // An answer that arrives after the cancel finds no prompt to belong to, so running the queue
    // must bring no callback.
    host_dialog_answer(&owner_, 1);
    host_run_queued();
    EXPECT_TRUE(g_answers_a.empty());

    jdialog_cancel_async(&other_owner_);   // nothing shown for it: the provider is not bothered
    EXPECT_EQ(provider_.cancelled.size(), 1u);
}

TEST_F(DialogsTest, NewPromptReplacesTheOwnersEarlierOneOnly)
{
    show(&owner_, callback_a);
    show(&other_owner_, callback_a);
    // Takes the place of the first prompt, which had the same owner but callback_a. The answer 1
    // must therefore reach callback_b alone, while the other owner's 2 still reaches callback_a.
    show(&owner_, callback_b);
    host_dialog_answer(&owner_, 1);
    host_dialog_answer(&other_owner_, 2);
    host_run_queued();
    ASSERT_EQ(g_answers_b.size(), 1u);
    EXPECT_EQ(g_answers_b[0].first, &owner_);
    ASSERT_EQ(g_answers_a.size(), 1u) << "the replaced prompt answered too";
    EXPECT_EQ(g_answers_a[0].first, &other_owner_);
    EXPECT_EQ(g_answers_a[0].answer, 2);
}

TEST_F(DialogsTest, ProviderMayAnswerFromInsideItsOwnCall)
{
    provider_.answer_at_once = 1;
    show(&owner_, callback_a);
    // The answer came before the show call returned, so the prompt must already be registered when
    // the provider is called and must not be marked as shown afterwards.
    EXPECT_EQ(host_dialog_isshown(&owner_), 0);
    host_run_queued();
    ASSERT_EQ(g_answers_a.size(), 1u);
    EXPECT_EQ(g_answers_a[0].answer, 1);
}
