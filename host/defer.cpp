// The main-thread queue: defer, defer_low, quit tasks and the calls the host
// program uses to drain the queue.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "core.h"
#include "internal.h"

namespace {

struct queued_call {
    void *obj = nullptr;
    defer_fn fn = nullptr;
    symbol *s = nullptr;
    std::vector<atom> atoms;
    void (*plain_fn)(void *) = nullptr;   // run_on_main: plain_fn(plain_arg)
    void *plain_arg = nullptr;
};

// A waiting main thread sleeps in poll on a self-pipe, so that host_wake is
// safe to call from a signal handler (it only stores a flag and writes).
struct main_queue {
    std::mutex mutex;
    std::deque<queued_call> calls;
    std::vector<std::pair<void (*)(void *), void *>> quittasks;
    std::atomic<bool> woken{false};
    int wake_fds[2] = {-1, -1};

    main_queue()
    {
        if (pipe2(wake_fds, O_NONBLOCK | O_CLOEXEC) != 0)
            wake_fds[0] = wake_fds[1] = -1;
    }

    void signal()
    {
        if (wake_fds[1] >= 0) {
            char byte = 1;
            // A full pipe already wakes the reader.
            ssize_t ignored = write(wake_fds[1], &byte, 1);
            (void)ignored;
        }
    }

    void drain()
    {
        char bytes[256];
        while (wake_fds[0] >= 0 && read(wake_fds[0], bytes, sizeof bytes) > 0) {
        }
    }

    bool empty()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.empty();
    }
};

// Never destroyed: a background thread may still queue work during exit.
main_queue &queue()
{
    static main_queue *q = new main_queue;
    return *q;
}

void push(queued_call call)
{
    main_queue &q = queue();
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        q.calls.push_back(std::move(call));
    }
    q.signal();
}

void *queue_call(void *obj, defer_fn fn, symbol *s, short count, atom *atoms)
{
    if (!fn)
        return nullptr;
    queued_call call;
    call.obj = obj;
    call.fn = fn;
    call.s = s;
    if (count > 0 && atoms)
        call.atoms.assign(atoms, atoms + count);
    push(std::move(call));
    return nullptr;
}

bool pop(queued_call *call)
{
    main_queue &q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.calls.empty())
        return false;
    *call = std::move(q.calls.front());
    q.calls.pop_front();
    return true;
}

}  // namespace

void *defer(void *obj, defer_fn fn, symbol *s, short count, atom *atoms)
{
    return queue_call(obj, fn, s, count, atoms);
}

void *defer_low(void *obj, defer_fn fn, symbol *s, short count, atom *atoms)
{
    return queue_call(obj, fn, s, count, atoms);
}

void quittask_install(void (*fn)(void *arg), void *arg)
{
    if (!fn)
        return;
    main_queue &q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.quittasks.emplace_back(fn, arg);
}

void host_run_quittasks(void)
{
    std::vector<std::pair<void (*)(void *), void *>> tasks;
    {
        main_queue &q = queue();
        std::lock_guard<std::mutex> lock(q.mutex);
        tasks.swap(q.quittasks);
    }
    for (auto &task : tasks)
        task.first(task.second);
}

// Work queued by the calls themselves runs in the same drain.
long host_run_queued(void)
{
    long ran = 0;
    queued_call call;
    while (pop(&call)) {
        if (call.plain_fn) {
            call.plain_fn(call.plain_arg);
        } else {
            call.fn(call.obj, call.s, long(call.atoms.size()),
                    call.atoms.empty() ? nullptr : call.atoms.data());
        }
        ++ran;
    }
    return ran;
}

// A byte written after the emptiness check makes poll return at once, so no
// wake-up is lost between the check and the wait.
long host_wait_and_run(long timeout_ms)
{
    main_queue &q = queue();
    if (q.empty() && !q.woken.load() && q.wake_fds[0] >= 0) {
        pollfd p{q.wake_fds[0], POLLIN, 0};
        int interrupted_or_ready = poll(&p, 1, timeout_ms <= 0 ? 0 : timeout_ms > 86400000 ? 86400000 : int(timeout_ms));
        (void)interrupted_or_ready;
    }
    q.woken.store(false);
    q.drain();
    return host_run_queued();
}

void host_wake(void)
{
    main_queue &q = queue();
    q.woken.store(true);
    q.signal();
}

namespace hostcore {

void defer_setup()
{
    queue();
}

void defer_drop(void *obj)
{
    if (!obj)
        return;
    main_queue &q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    for (auto it = q.calls.begin(); it != q.calls.end();) {
        if (it->obj == obj && !it->plain_fn)
            it = q.calls.erase(it);
        else
            ++it;
    }
}

}  // namespace hostcore

namespace hostimpl {

void run_on_main(void (*fn)(void *arg), void *arg)
{
    if (!fn)
        return;
    queued_call call;
    call.plain_fn = fn;
    call.plain_arg = arg;
    push(std::move(call));
}

}  // namespace hostimpl
