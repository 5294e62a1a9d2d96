// Module entry: the entry-point table, the module's symbols and the quit task.
#include "entry/entry.h"

#include "fullscan/fullscan.h"
#include "objects/objects.h"

common_symbols *_common_symbols = nullptr;

std::atomic<uint8_t> g_done{0};
std::atomic<uint8_t> g_quit{0};
hashtab *s_scanned = nullptr;

symbol *ps_manu_name, *ps_plug_name, *ps_juce_id, *ps_plug_id;
symbol *ps_listvst, *ps_plug_vst, *ps_plug_vst_blacklisted;
symbol *ps_listvst3, *ps_plug_vst3, *ps_plug_vst3_blacklisted;
symbol *ps_listau, *ps_plug_au, *ps_plug_au_blacklisted;
symbol *ps_manu_id, *ps_type_id;
symbol *ps_scanstatus, *ps_scanstatus_complete, *ps_progress, *ps_status;
symbol *ps_startup, *ps_shutdown, *ps_failed, *ps_crashed, *ps_finished, *ps_killed;
symbol *ps_timeout, *ps_timeout_laststatus;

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

struct symbol_binding {
    symbol **variable;
    const char *text;
};

// Interned once at load, in this order; the rest of the module compares by identity.
static const symbol_binding kSymbols[] = {
    {&ps_manu_name, "manu_name"},
    {&ps_plug_name, "plug_name"},
    {&ps_juce_id, "juce_id"},
    {&ps_plug_id, "plug_id"},
    {&ps_listvst, "listvst"},
    {&ps_plug_vst, "plug_vst"},
    {&ps_plug_vst_blacklisted, "plug_vst_blacklisted"},
    {&ps_listvst3, "listvst3"},
    {&ps_plug_vst3, "plug_vst3"},
    {&ps_plug_vst3_blacklisted, "plug_vst3_blacklisted"},
    {&ps_listau, "listau"},
    {&ps_plug_au, "plug_au"},
    {&ps_plug_au_blacklisted, "plug_au_blacklisted"},
    {&ps_manu_id, "manu_id"},
    {&ps_type_id, "type_id"},
    {&ps_scanstatus, "scanstatus"},
    {&ps_scanstatus_complete, "scanstatus_complete"},
    {&ps_progress, "progress"},
    {&ps_status, "status"},
    {&ps_startup, "startup"},
    {&ps_shutdown, "shutdown"},
    {&ps_failed, "failed"},
    {&ps_crashed, "crashed"},
    {&ps_finished, "finished"},
    {&ps_killed, "killed"},
    {&ps_timeout, "timeout"},
    {&ps_timeout_laststatus, "timeout_laststatus"},
};

void common_symbols_init(void)
{
    _common_symbols = common_symbols_gettable();
}

// Scans nothing and touches no file: start-up waits for the host's call.
extern "C" void ext_main(void *)
{
    common_symbols_init();
    for (const entry_binding &entry : kEntries)
        gensym(entry.key)->thing = entry.function;
    vstscan_initclass();
    for (const symbol_binding &binding : kSymbols)
        *binding.variable = gensym(binding.text);
    quittask_install(vesper_quit, nullptr);
}

void vesper_quit(void *)
{
    g_quit = 1;
}

object *vesper_application(void)
{
    common_symbols *table = _common_symbols ? _common_symbols : common_symbols_gettable();
    if (!table || !table->application)
        return nullptr;
    return static_cast<object *>(table->application->thing);
}
