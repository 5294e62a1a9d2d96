// The state that several folders of the module share: start-up and quit
// flags, the fast scan's visited-folder table, the status broadcaster, and
// the start-up sequence for the callers below entry/.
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

// The start-up sequence (entry/'s vesper_deferred), for the two that run it
// from below entry/: the listing, before anything else, and the supervisor
// after a reset scan. ext_main hands it in before any object or thread can
// use it; none before.
extern defer_fn g_startup;
