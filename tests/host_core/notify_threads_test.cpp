// A listener freed on the main thread while another thread notifies in a
// loop: after object_free has begun, neither a notification nor a call that
// the listener queued with defer_low may reach it. Run under ThreadSanitizer
// too.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core_fixture.h"

namespace {

struct listener {
    object ob;
    std::atomic<long> notified;
};

std::mutex g_freed_mutex;
std::set<void *> g_freed;   // listeners whose free routine has begun
std::atomic<bool> g_reached_freed{false};
std::atomic<long> g_deferred_ran{0};

bool is_freed(void *obj)
{
    std::lock_guard<std::mutex> lock(g_freed_mutex);
    return g_freed.count(obj) != 0;
}

void listener_free(listener *self)
{
    std::lock_guard<std::mutex> lock(g_freed_mutex);
    g_freed.insert(self);
}

void listener_deferred(void *obj, symbol *, long count, atom *atoms)
{
    if (is_freed(obj))
        g_reached_freed.store(true);
    // The atoms were copied when the call was queued.
    if (count != 1 || atom_getobj(atoms) != obj)
        g_reached_freed.store(true);
    g_deferred_ran.fetch_add(1);
}

void *listener_notify(listener *self, symbol *, symbol *, void *, void *)
{
    if (is_freed(self))
        g_reached_freed.store(true);
    self->notified.fetch_add(1);
    atom a;
    atom_setobj(&a, self);
    defer_low(self, listener_deferred, nullptr, 1, &a);
    return nullptr;
}

struct broadcaster {
    object ob;
};

TEST(HostCoreNotifyThreads, FreedListenerIsNeverReachedAgain)
{
    host_init();
    host_class *cls = class_new("threadlistener", nullptr, method_cast(listener_free),
                                sizeof(listener), nullptr, ARG_END);
    class_addmethod(cls, method_cast(listener_notify), "notify", ARG_CANT, ARG_END);
    host_class *sender_cls = class_new("threadsender", nullptr, nullptr, sizeof(broadcaster),
                                       nullptr, ARG_END);
    void *sender = object_alloc(sender_cls);

    // All listeners exist before any is freed, so no address is reused.
    constexpr int kListeners = 24;
    std::vector<listener *> listeners;
    for (int i = 0; i < kListeners; ++i) {
        auto *l = static_cast<listener *>(object_alloc(cls));
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(object_attach_byptr_register(l, sender, gensym("nobox")), sender);
        listeners.push_back(l);
    }

    // A drain runs until the queue is empty, and so also what other threads
    // queue meanwhile: beside a notifier that keeps queuing, a busy machine
    // could keep one going for ever. The notifier stands still for each
    // drain while a listener is left to queue for.
    std::atomic<bool> stop{false}, hold{false}, held{false};
    std::atomic<long> rounds{0};
    std::thread notifier([&] {
        while (!stop.load()) {
            if (hold.load()) {
                held.store(true);
                while (hold.load() && !stop.load())
                    std::this_thread::yield();
                held.store(false);
                continue;
            }
            object_notify(sender, gensym("tick"), nullptr);
            rounds.fetch_add(1);
            // A breath between rounds: object_notify holds the registry's
            // mutex, which is not fair, and a notifier that took it again at
            // once would keep a main thread that a busy machine wakes late
            // from object_free for minutes.
            std::this_thread::sleep_for(std::chrono::microseconds(10));
        }
    });
    const auto drain_while_held = [&] {
        hold.store(true);
        while (!held.load())
            std::this_thread::yield();
        host_run_queued();
        hold.store(false);
    };

    // Until a listener has been notified count more times.
    const auto notified = [](listener *l, long count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        long seen = l->notified.load();
        while (l->notified.load() < seen + count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    };

    for (listener *l : listeners) {
        notified(l, 2);
        drain_while_held();
        // Free each one while the notifier is known to be at work on it,
        // with little queued for it (object_free takes its calls out).
        notified(l, 1);
        object_free(l);
    }
    long before_drain = rounds.load();
    host_run_queued();
    stop.store(true);
    notifier.join();
    host_run_queued();

    EXPECT_FALSE(g_reached_freed.load());
    EXPECT_GT(before_drain, kListeners);
    EXPECT_GT(g_deferred_ran.load(), 0);
    object_free(sender);
}

}  // namespace
