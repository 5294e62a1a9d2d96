// Module entry: the entry-point table, the module's set-up at load and the quit task.
#include "entry/entry.h"

#include "fullscan/fullscan.h"
#include "objects/objects.h"

// The host finds each published function in the bound-object slot of its key.
struct entry_binding {
    const char *key;
    void *function;
};

static const entry_binding kEntries[] = {
    {"##vesper##", reinterpret_cast<void *>(&vesper)},
    {"##vesper_fullscan##", reinterpret_cast<void *>(&fullscan)},
    {"##vesper_vstscan_percent##", reinterpret_cast<void *>(&vstscan_percent)},
    {"##vesper_vstscan_progressmsg##", reinterpret_cast<void *>(&vstscan_progressmsg)},
    {"##vesper_vstscan_timeout_modal##", reinterpret_cast<void *>(&vstscan_timeout_modal)},
    {"##vesper_vstscan_timeout_exitmodal##", reinterpret_cast<void *>(&vstscan_timeout_exitmodal)},
};

// Scans nothing and touches no file: start-up waits for the host's call.
extern "C" void ext_main(void *)
{
    common_symbols_init();
    for (const entry_binding &entry : kEntries)
        gensym(entry.key)->thing = entry.function;
    vesper_symbols_init();
    vstscan_initclass();
    // The listing and the supervisor run start-up from below this folder.
    vesper_startup_register(vesper_deferred);
    quittask_install(vesper_quit, nullptr);
}

void vesper_quit(void *)
{
    g_quit = 1;
}
