// Handing work to the host's main thread.
#pragma once

#include "host/atoms.h"

extern "C" {
#pragma GCC visibility push(default)

// fn is called on the main thread as fn(obj, s, count, atoms); the atoms are
// copied. A call queued for an object that is freed before it runs is dropped.
typedef void (*defer_fn)(void *obj, symbol *s, long count, atom *atoms);

void *defer(void *obj, defer_fn fn, symbol *s, short count, atom *atoms);
void *defer_low(void *obj, defer_fn fn, symbol *s, short count, atom *atoms);

// Installs a task the host runs when the application quits.
void quittask_install(void (*fn)(void *arg), void *arg);

#pragma GCC visibility pop
}  // extern "C"
