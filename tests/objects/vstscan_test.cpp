// The vstscan object as a listener of the broadcaster: status lists, help, assist.
#include <cstring>
#include <thread>

#include "fixture.h"

using namespace objtest;

namespace {

using texts = std::vector<std::string>;

// One status dictionary entry: a symbol, or a float when it has no text.
struct entry {
    const char *key;
    // Null makes the entry a float. An empty string is still a symbol, which is a different case
    // from a missing entry.
    const char *text;
    // Read only when text is null; rows with a text put 0 here as filler.
    double number;
};

// Keys not listed are absent from the dictionary, which lets a test tell a missing entry from an
// empty one. The caller frees the result.
dictionary *make_status(std::initializer_list<entry> entries)
{
    dictionary *d = dictionary_new();
    for (const entry &e : entries) {
        if (e.text)
            dictionary_appendsym(d, gensym(e.key), gensym(e.text));
        else
            dictionary_appendfloat(d, gensym(e.key), e.number);
    }
    return d;
}

// Sends a status from the broadcaster as a scan does. The dictionary is freed as soon as
// object_notify returns, while the lists leave the objects later, in host_run_queued, so a
// listener has to take what it needs during the call. One test calls this from a second thread.
void notify_status(std::initializer_list<entry> entries)
{
    dictionary *d = make_status(entries);
    object_notify(s_vstglobal_instance, ps_scanstatus, d);
    object_free(d);
}

// Looks at outlet 1 alone and drops the selectors. A message on another outlet would not show
// here, so tests that must rule one out read log.all() as well.
std::vector<texts> status_lists(const outlet_log &log)
{
    std::vector<texts> lists;
    for (const sent &s : log.on(1))
        lists.push_back(s.args);
    return lists;
}

class VstscanTest : public ModuleTest {};

}  // namespace

// The atoms come in a fixed order: progress, status, format, plugin, whatever entries the
// dictionary has. All cases are sent before the queue runs once, so the comparison also proves
// that no list is lost, merged or out of order.
TEST_F(VstscanTest, StatusDictionaryBecomesFourAtomList)
{
    struct {
        std::initializer_list<entry> entries;
        texts expected;
    } cases[] = {
        {{{"progress", nullptr, 0.0}, {"status", "startup", 0}}, {"0", "startup", "<none>", "<none>"}},
        {{{"progress", nullptr, 0.25}, {"status", "scanning", 0}, {"format", "VST3", 0},
          {"current", "Foo Bar", 0}},
         {"0.25", "scanning", "VST3", "Foo Bar"}},
        // Empty symbols read as "<none>".
        {{{"progress", nullptr, 0.5}, {"status", "", 0}, {"format", "", 0}, {"current", "", 0}},
         {"0.5", "<none>", "<none>", "<none>"}},
        // No progress entry gives 0, not -1.
        {{{"status", "crashed", 0}, {"current", "Bad", 0}}, {"0", "crashed", "<none>", "Bad"}},
        // An entry of the wrong kind says nothing: a number is no word, a word no progress.
        {{{"progress", "high", 0}, {"status", nullptr, 3.0}, {"format", "VST", 0}, {"current", nullptr, 1.0}},
         {"0", "<none>", "VST", "<none>"}},
    };
    vstscan *x = new_vstscan();
    outlet_log log(x);
    std::vector<texts> expected;
    for (const auto &c : cases) {
        notify_status(c.entries);
        expected.push_back(c.expected);
    }
    EXPECT_TRUE(status_lists(log).empty()) << "lists leave only on the main thread's turn";
    host_run_queued();
    EXPECT_EQ(status_lists(log), expected);
    for (const sent &s : log.all())
        EXPECT_EQ(s.outlet, 1) << "status lists use the right outlet only";
    object_free(x);
}

// A null dictionary still produces a list, with progress -1. That differs from a dictionary
// without a progress entry, which gives 0.
TEST_F(VstscanTest, NotificationWithoutDictionaryGivesNoScanList)
{
    vstscan *x = new_vstscan();
    outlet_log log(x);
    object_notify(s_vstglobal_instance, ps_scanstatus, nullptr);
    host_run_queued();
    EXPECT_EQ(status_lists(log), (std::vector<texts>{{"-1", "<none>", "<none>", "<none>"}}));
    object_free(x);
}

// Nine statuses and twelve notifications in all would show up here if they were passed on; the
// single "finished" list at the end proves that the object was still listening and chose to drop
// the others.
TEST_F(VstscanTest, TimeoutStatusesAndCompletionNeverReachOutlet)
{
    vstscan *x = new_vstscan();
    outlet_log log(x);
    for (int i = 0; i < 3; i++) {
        notify_status({{"progress", nullptr, 0.3}, {"status", "timeout", 0}, {"current", "Slow", 0}});
        notify_status({{"progress", nullptr, 0.3}, {"status", "timeout_laststatus", 0}});
        object_notify(s_vstglobal_instance, ps_scanstatus_complete, nullptr);
        object_notify(s_vstglobal_instance, gensym("somethingelse"), nullptr);
    }
    notify_status({{"progress", nullptr, 1.0}, {"status", "finished", 0}});
    host_run_queued();
    EXPECT_EQ(status_lists(log), (std::vector<texts>{{"1", "finished", "<none>", "<none>"}}));
    object_free(x);
}

// Statuses come from another thread, as from the scanner supervisor; each
// object sends each of them once and in order.
TEST_F(VstscanTest, EveryObjectSendsEachStatusOnceInOrder)
{
    vstscan *a = new_vstscan();
    vstscan *b = new_vstscan();
    outlet_log log_a(a), log_b(b);
    const char *statuses[] = {"startup", "scanning", "crashed", "finished", "shutdown"};
    std::thread supervisor([&] {
        for (const char *status : statuses)
            notify_status({{"progress", nullptr, 0.5}, {"status", status, 0}});
    });
    // Joining first puts all five statuses in the queue before this thread, acting as the main
    // thread, runs it. Without the join some lists could come after the check.
    supervisor.join();
    host_run_queued();
    std::vector<texts> expected;
    for (const char *status : statuses)
        expected.push_back({"0.5", status, "<none>", "<none>"});
    EXPECT_EQ(status_lists(log_a), expected);
    EXPECT_EQ(status_lists(log_b), expected);
    object_free(a);
    object_free(b);
}

// Freeing has to do two things: drop the lists already queued for the object and detach it from
// the broadcaster. If either were left out, the queue or the third notification would reach freed
// memory. The kept object still gets its three lists, so its neighbour's removal takes nothing
// from it.
TEST_F(VstscanTest, FreedObjectGetsNeitherQueuedListsNorLaterNotifications)
{
    vstscan *kept = new_vstscan();
    vstscan *freed = new_vstscan();
    outlet_log log_kept(kept), log_freed(freed);
    notify_status({{"progress", nullptr, 0.1}, {"status", "startup", 0}});
    notify_status({{"progress", nullptr, 0.2}, {"status", "scanning", 0}});
    object_free(freed);   // two lists for it are still queued
    notify_status({{"progress", nullptr, 0.3}, {"status", "finished", 0}});
    host_run_queued();
    EXPECT_TRUE(log_freed.all().empty());
    EXPECT_EQ(status_lists(log_kept).size(), 3u);
    object_free(kept);
}

TEST_F(VstscanTest, ApplicationObjectListensToBroadcaster)
{
    struct heard {
        std::mutex lock;
        std::vector<symbol *> messages;
    } h;
    // The lambda captures nothing so that it can serve as a plain function pointer; the record is
    // reached through ctx.
    host_application_set_listener(
        [](void *ctx, symbol *message, void *, void *) {
            auto *hh = static_cast<heard *>(ctx);
            std::lock_guard<std::mutex> hold(hh->lock);
            hh->messages.push_back(message);
        },
        &h);
    // No host_run_queued follows: the listener is called during the notification itself, unlike
    // the lists of vstscan, which wait for the main thread.
    notify_status({{"status", "startup", 0}});
    object_notify(s_vstglobal_instance, ps_scanstatus_complete, nullptr);
    // Removed before h goes out of scope, since a later notification would otherwise write into a
    // dead local.
    host_application_set_listener(nullptr, nullptr);
    EXPECT_EQ(h.messages, (std::vector<symbol *>{ps_scanstatus, ps_scanstatus_complete}));
}

TEST_F(VstscanTest, BroadcasterStartsWithNoScan)
{
    ASSERT_NE(s_vstglobal_instance, nullptr);
    // The same -1 that a notification without a dictionary puts in the list; 0 would read as a
    // scan that has just begun.
    EXPECT_EQ(s_vstglobal_instance->progress.load(), -1.0);
    EXPECT_EQ(s_vstglobal_instance->current.load(), gensym(""));
    EXPECT_EQ(s_vstglobal_instance->format.load(), gensym(""));
    // Hidden: a patch cannot make one.
    EXPECT_EQ(class_findbyname(gensym("box"), gensym("vstglobal")), nullptr);
    // The class is registered all the same, under "nobox", where code can find it by name.
    EXPECT_NE(class_findbyname(gensym("nobox"), gensym("vstglobal")), nullptr);
    EXPECT_NE(class_findbyname(gensym("box"), gensym("vstscan")), nullptr);
}

TEST_F(VstscanTest, HelpNameAndAssistTexts)
{
    vstscan *x = new_vstscan();
    char buffer[VSTSCAN_ASSIST_MAX];
    memset(buffer, 'x', sizeof buffer);
    object_method_imp(x, gensym("helpname"), buffer, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr);
    EXPECT_STREQ(buffer, "vstscan");

    // Kind 1 is an inlet and 2 an outlet, with the index counted from 0 at the left. The object
    // has one inlet and two outlets, so {1, 1}, {2, 2}, the negative index and the unknown kind 3
    // must write nothing.
    struct {
        long kind, index;
        const char *text;   // none: the buffer stays as it was
    } cases[] = {
        {1, 0, "(symbol) scan, listvst, listvst3, listau"},
        {2, 0, "(list) plug_vst/plug_vst3/plug_au <pluginname (symbol)>"},
        {2, 1, "(list) <progress (float)> <status (symbol)> <format (symbol)> <plugin (symbol)>"},
        {1, 1, nullptr},
        {2, 2, nullptr},
        {2, -1, nullptr},
        {3, 0, nullptr},
    };
    for (const auto &c : cases) {
        // Set again for each row, so that a text left by the row before cannot pass for this row's
        // answer.
        strcpy(buffer, "untouched");
        // The numbers travel as pointers because object_method_imp takes pointer arguments; the
        // buffer comes fourth, after an unused first argument, the kind and the index.
        object_method_imp(x, gensym("assist"), nullptr, reinterpret_cast<void *>(c.kind),
                          reinterpret_cast<void *>(c.index), buffer, nullptr, nullptr, nullptr,
                          nullptr);
        EXPECT_STREQ(buffer, c.text ? c.text : "untouched") << c.kind << " " << c.index;
    }
    object_free(x);
}
