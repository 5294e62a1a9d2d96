// Module entry, the entry-point table, start-up and the quit task: the top
// of the module, which calls every folder below it.
#pragma once

// What ext_main sets up, for the host programs and tests that drive the
// module through its entry.
#include "base/state.h"
#include "base/symbols.h"
#include "host/host.h"

extern "C" __attribute__((visibility("default"))) void ext_main(void *argument);

// The start-up function; always 0.
long vesper(void);
// vesper in the form defer_low takes; arguments ignored.
void vesper_deferred(void *obj, symbol *s, long count, atom *atoms);
void vesper_quit(void *arg);
