/*
 * Fills the module's function table by looking up each published key and casting what its symbol
 * holds.
 */
#include "entries.h"

namespace velkhost {

template <typename Fn>
static bool bind(const char *key, Fn *fn)
{
    *fn = reinterpret_cast<Fn>(gensym(key)->thing);
    return *fn != nullptr;
}

bool find_entries(module_entries *e)
{
    bool ok = true;
    // &= does not short-circuit, so every field is assigned even after a miss.
    ok &= bind("##vesper##", &e->startup);
    ok &= bind("##vesper_fullscan##", &e->fullscan);
    ok &= bind("##vesper_vstscan_percent##", &e->percent);
    ok &= bind("##vesper_vstscan_progressmsg##", &e->progressmsg);
    ok &= bind("##vesper_vstscan_timeout_modal##", &e->timeout_modal);
    ok &= bind("##vesper_vstscan_timeout_exitmodal##", &e->timeout_exitmodal);
    return ok;
}

}  // namespace velkhost
