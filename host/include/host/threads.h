// Threads and time.
#pragma once

#include "host/types.h"

extern "C" {
#pragma GCC visibility push(default)

typedef struct systhread_s *systhread;

// Starts fn(arg) on a new thread; 0 on success with *thread set.
host_err systhread_create(void *(*fn)(void *), void *arg, long stacksize, long priority,
                          long flags, systhread *thread);
host_err systhread_detach(systhread thread);
void systhread_sleep(long milliseconds);
[[noreturn]] void systhread_exit(long status);
// Milliseconds from an arbitrary start, monotonic.
unsigned long systime_ms(void);
long systhread_ismainthread(void);

#pragma GCC visibility pop
}  // extern "C"
