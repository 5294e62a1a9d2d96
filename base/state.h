// The state that several folders of the module share: start-up and quit
// flags, the fast scan's visited-folder table, the status broadcaster, and
// the way the callers below entry/ run start-up.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/host.h"

extern std::atomic<uint8_t> g_done;   // start-up done
extern std::atomic<uint8_t> g_quit;   // the host is quitting
extern hashtab *s_scanned;            // visited folders, only during a fast scan

// The status broadcaster, the one instance of the hidden vstglobal class
// (objects/vstglobal.cpp makes it): the full scan sets its fields and
// notifies through it, the host reads them for its progress display.
struct vstglobal {
    object ob;
    std::atomic<double> progress;
    std::atomic<symbol *> current;
    std::atomic<symbol *> format;
};
extern vstglobal *s_vstglobal_instance;   // none until made, or when it could not be

// Start-up lives in entry/, above the two that run it: the listing, before
// anything else, and the supervisor after a reset scan. ext_main registers
// it, once, before any object or thread can exist; until then the two calls
// below do nothing.
void vesper_startup_register(defer_fn startup);
// Runs start-up now, on the main thread; it does its work once (g_done).
void vesper_startup_run(void);
// Start-up once more, in full: clears g_done and queues it on the main
// thread (defer_low). Safe from the supervisor thread.
void vesper_startup_again(void);
