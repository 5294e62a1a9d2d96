// Threads and time on pthreads and the monotonic clock.
#include "host/threads.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <thread>

struct systhread_s {
    pthread_t tid;
};

namespace {

// The thread that loads the library is the main thread of every program
// here (velkhost, the scanner, the tests): a static object records it while
// the library is being loaded.
struct main_thread_record {
    std::thread::id id;
    main_thread_record() : id(std::this_thread::get_id()) {}
};

const main_thread_record s_main_thread;

}  // namespace

// On failure *thread is none and nothing is left to release.
host_err systhread_create(void *(*fn)(void *), void *arg, long stacksize, long priority,
                          long flags, systhread *thread)
{
    (void)priority;   // every thread runs at the default priority here
    (void)flags;
    if (!thread)
        return HOST_ERR_GENERIC;
    *thread = nullptr;
    if (!fn)
        return HOST_ERR_GENERIC;

    auto *handle = new (std::nothrow) systhread_s;
    if (!handle)
        return HOST_ERR_GENERIC;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete handle;
        return HOST_ERR_GENERIC;
    }
    int err = 0;
    if (stacksize > 0) {
        size_t size = size_t(stacksize) < size_t(PTHREAD_STACK_MIN) ? size_t(PTHREAD_STACK_MIN)
                                                                       : size_t(stacksize);
        err = pthread_attr_setstacksize(&attr, size);
    }
    if (err == 0)
        err = pthread_create(&handle->tid, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete handle;
        return HOST_ERR_GENERIC;
    }
    *thread = handle;
    return HOST_ERR_NONE;
}

// The handle is released whether or not the detach succeeds.
host_err systhread_detach(systhread thread)
{
    if (!thread)
        return HOST_ERR_GENERIC;
    int err = pthread_detach(thread->tid);
    delete thread;
    return err == 0 ? HOST_ERR_NONE : HOST_ERR_GENERIC;
}

void systhread_sleep(long milliseconds)
{
    if (milliseconds <= 0)
        return;
    timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void systhread_exit(long status)
{
    pthread_exit(reinterpret_cast<void *>(intptr_t(status)));
}

unsigned long systime_ms(void)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long)now.tv_sec * 1000UL + (unsigned long)(now.tv_nsec / 1000000L);
}

long systhread_ismainthread(void)
{
    return std::this_thread::get_id() == s_main_thread.id ? 1 : 0;
}
