// The state that several folders of the module share.
#include "base/state.h"

std::atomic<uint8_t> g_done{0};
std::atomic<uint8_t> g_quit{0};
hashtab *s_scanned = nullptr;

vstglobal *s_vstglobal_instance = nullptr;

// Written once by ext_main, before the supervisor thread can exist.
static defer_fn registered_startup = nullptr;

void vesper_startup_register(defer_fn startup)
{
    registered_startup = startup;
}

void vesper_startup_run(void)
{
    if (registered_startup)
        registered_startup(nullptr, nullptr, 0, nullptr);
}

void vesper_startup_again(void)
{
    g_done = 0;
    if (registered_startup)
        defer_low(nullptr, registered_startup, nullptr, 0, nullptr);
}
