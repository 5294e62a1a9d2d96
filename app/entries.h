// The functions the module publishes, found the way the host finds them: by
// interning the key and calling what is bound to the symbol.
#pragma once

#include "host/host.h"

namespace velkhost {

struct module_entries {
    long (*startup)(void);
    long (*fullscan)(atom *mode);
    long long (*percent)(void);
    symbol *(*progressmsg)(void);
    void (*timeout_modal)(void *owner, symbol *plugin);
    void (*timeout_exitmodal)(void *owner);
};

// Fills the table from the bound symbols; false when any entry is missing.
bool find_entries(module_entries *entries);

}  // namespace velkhost
