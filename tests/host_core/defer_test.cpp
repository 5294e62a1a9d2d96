/*
 * Checks the queue that carries calls to the thread that drains it. Calls go in through defer,
 * defer_low or a dialog's answer, from the draining thread or another, and run only inside
 * host_run_queued or host_wait_and_run, which return how many ran. The callbacks log to g_ran, so
 * the tests can compare order and arguments as text. Quit tasks are run separately, by
 * host_run_quittasks.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"

namespace {

std::vector<std::string> g_ran;

// Builds one entry from the symbol, whether an object came along, and the atoms: "first" without
// an object and with atoms 1 and 2 becomes "first none 1 2". A null symbol is shown as "-".
void record(void *obj, symbol *s, long count, atom *atoms)
{
    std::string entry = s ? s->name : "-";
    entry += obj ? " obj" : " none";
    for (long i = 0; i < count; ++i)
        entry += " " + std::to_string(atom_getlong(atoms + i));
    g_ran.push_back(entry);
}

// Queues another call while the queue is being drained, to show that the same drain picks it up.
void record_and_requeue(void *obj, symbol *s, long count, atom *atoms)
{
    record(obj, s, count, atoms);
    defer_low(nullptr, record, gensym("queued-while-draining"), 0, nullptr);
}

class HostCoreDefer : public coretest::HostTest {};

TEST_F(HostCoreDefer, RunsInOrderWithCopiedAtomsIncludingWorkQueuedWhileDraining)
{
    atom a[2];
    atom_setlong(&a[0], 1);
    atom_setlong(&a[1], 2);
    defer(nullptr, record, gensym("first"), 2, a);
    // The queue owns its copy: changing the caller's atoms changes nothing.
    atom_setlong(&a[0], 99);
    // Only one atom is passed, now holding 99, hence "second obj 99".
    defer_low(host_application(), record_and_requeue, gensym("second"), 1, a);
    defer(nullptr, record, nullptr, 0, nullptr);
    EXPECT_TRUE(g_ran.empty());
    // Three calls queued here plus the one added during the drain make 4.
    EXPECT_EQ(host_run_queued(), 4);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"first none 1 2", "second obj 99", "- none",
                                               "queued-while-draining none"}));
    EXPECT_EQ(host_run_queued(), 0);
}

TEST_F(HostCoreDefer, CallsForAFreedObjectAreDropped)
{
    dictionary *gone = dictionary_new();
    dictionary *kept = dictionary_new();
    defer(gone, record, gensym("gone"), 0, nullptr);
    defer(kept, record, gensym("kept"), 0, nullptr);
    defer_low(gone, record, gensym("gone-low"), 0, nullptr);
    // Freeing the object drops both its pending calls, whichever function queued them; the count
    // of 1 covers only the call that ran.
    object_free(gone);
    EXPECT_EQ(host_run_queued(), 1);
    EXPECT_EQ(g_ran, std::vector<std::string>{"kept obj"});
    object_free(kept);
}

TEST_F(HostCoreDefer, WaitReturnsWithWorkFromAnotherThread)
{
    std::thread worker([] { defer_low(nullptr, record, gensym("from-worker"), 0, nullptr); });
    // A wait may time out with 0 before the worker has queued its call, so the loop repeats, for
    // up to 600 waits of 100 ms, or one minute.
    long ran = 0;
    // Generous bound: the call must arrive long before this many waits.
    for (int i = 0; i < 600 && ran == 0; ++i)
        ran = host_wait_and_run(100);
    worker.join();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(g_ran, std::vector<std::string>{"from-worker none"});
}

TEST_F(HostCoreDefer, WakeEndsAWaitWithoutWork)
{
    std::atomic<bool> returned{false};
    std::thread waker([&] {
        // Keeps waking until the wait has returned, since a single wake might come before the main
        // thread starts waiting.
        while (!returned.load()) {
            host_wake();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Without the wake this would sleep for an hour.
    EXPECT_EQ(host_wait_and_run(3600 * 1000), 0);
    // Must come before join, or the waker would loop on and join would never return.
    returned.store(true);
    waker.join();
}

TEST_F(HostCoreDefer, RunOnMainAndQuitTasks)
{
    // Its address serves as the dialog's key as well as the callbacks' argument, so one vector
    // records the whole sequence.
    std::vector<int> order;
    // A prompt's answer reaches the main thread as a plain call, tied to no
    // object, that always runs.
    jdialog_show2button_async(&order, "title", "message", "one", "two",
                              [](void *first, long answer) {
                                  static_cast<std::vector<int> *>(first)->push_back(int(answer) - 2);
                              },
                              nullptr);
    // Answer 2 is stored as 2 - 2 = 0, once the queue is run.
    host_dialog_answer(&order, 2);
    EXPECT_EQ(host_run_queued(), 1);
    quittask_install([](void *arg) { static_cast<std::vector<int> *>(arg)->push_back(1); }, &order);
    quittask_install([](void *arg) { static_cast<std::vector<int> *>(arg)->push_back(2); }, &order);
    host_run_quittasks();
    // A second run adds nothing: each task runs once, in the order of installation, giving 0, 1,
    // 2.
    host_run_quittasks();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
