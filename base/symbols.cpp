// The module's symbol table: interned once at load, compared by identity after.
#include "base/symbols.h"

#include "contract/scanner_contract.h"

// Null until common_symbols_init has run; vesper_application allows for that.
common_symbols *_common_symbols = nullptr;

// These are all null until vesper_symbols_init fills them. Before that, any two of them compare
// equal, and a missing symbol would seem to match each one.
symbol *ps_manu_name, *ps_plug_name, *ps_juce_id, *ps_plug_id;
symbol *ps_listvst, *ps_plug_vst, *ps_plug_vst_blacklisted;
symbol *ps_listvst3, *ps_plug_vst3, *ps_plug_vst3_blacklisted;
symbol *ps_listau, *ps_plug_au, *ps_plug_au_blacklisted;
symbol *ps_manu_id, *ps_type_id;
symbol *ps_scanstatus, *ps_scanstatus_complete, *ps_progress, *ps_status;
symbol *ps_startup, *ps_shutdown, *ps_failed, *ps_crashed, *ps_finished, *ps_killed, *ps_skipped;
symbol *ps_timeout, *ps_timeout_laststatus;

symbol *ps_current, *ps_format, *ps_saved;
symbol *ps_format_vst, *ps_format_vst3, *ps_format_au;
symbol *ps_scannerpipe, *ps_namedpipewrapper, *ps_createnewpipe, *ps_readline, *ps_pathstate;
symbol *ps_vstscanmode, *ps_islib;
symbol *ps_mode_default, *ps_mode_partial, *ps_mode_full, *ps_mode_reset;
symbol *ps_instrument, *ps_instruments, *ps_effect, *ps_effects;
symbol *ps_blacklist, *ps_blacklisted;
symbol *ps_none, *ps_unknown_plugin;

// Ties a variable to its text. It holds the variable's address, so the table can be constant while
// the symbols are filled in later. A new symbol needs its declaration in the header, its
// definition above and a row in kSymbols; without the row it stays null.
struct symbol_binding {
    symbol **variable;
    const char *text;
};

// Interned in this order. What the scanner's lines carry comes from the
// header both sides include.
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
    {&ps_progress, kStatusKeyProgress},
    {&ps_status, kStatusKeyStatus},
    {&ps_startup, kStatusStartup},
    {&ps_shutdown, kStatusShutdown},
    {&ps_failed, kStatusFailed},
    {&ps_crashed, kStatusCrashed},
    {&ps_finished, kStatusFinished},
    {&ps_killed, kStatusKilled},
    {&ps_skipped, kStatusSkipped},
    {&ps_timeout, kStatusTimeout},
    {&ps_timeout_laststatus, "timeout_laststatus"},

    {&ps_current, kStatusKeyCurrent},
    {&ps_format, kStatusKeyFormat},
    {&ps_saved, kStatusKeySaved},
    {&ps_format_vst, kScannerVSTFiles.format},
    {&ps_format_vst3, kScannerVST3Files.format},
    {&ps_format_au, kScannerAUFiles.format},
    {&ps_scannerpipe, kScannerPipeName},
    {&ps_namedpipewrapper, "namedpipewrapper"},
    {&ps_createnewpipe, "createnewpipe"},
    {&ps_readline, "readline"},
    {&ps_pathstate, "pathstate"},
    {&ps_vstscanmode, "vstscanmode"},
    {&ps_islib, "islib"},
    {&ps_mode_default, "default"},
    {&ps_mode_partial, "partial"},
    {&ps_mode_full, "full"},
    {&ps_mode_reset, "reset"},
    {&ps_instrument, "instrument"},
    {&ps_instruments, "instruments"},
    {&ps_effect, "effect"},
    {&ps_effects, "effects"},
    {&ps_blacklist, "blacklist"},
    {&ps_blacklisted, "blacklisted"},
    {&ps_none, "<none>"},
    {&ps_unknown_plugin, "<unknown plugin>"},
};

void common_symbols_init(void)
{
    // Only the pointer to the host's table is kept here; the table itself belongs to the host.
    _common_symbols = common_symbols_gettable();
}

void vesper_symbols_init(void)
{
    // gensym gives the same symbol for the same text, which is what lets the module compare
    // pointers in place of strings. For that reason a second run would store the same values
    // again.
    for (const symbol_binding &binding : kSymbols)
        *binding.variable = gensym(binding.text);
}

object *vesper_application(void)
{
    // Falls back to asking the host when the table has not been kept yet, so this works before
    // common_symbols_init too. The table fetched that way is not stored, and the next call asks
    // again.
    common_symbols *table = _common_symbols ? _common_symbols : common_symbols_gettable();
    if (!table || !table->application)
        return nullptr;
    // The application is reached through the object bound to its symbol. If nothing is bound,
    // thing is null and so is the result, so callers must check it.
    return static_cast<object *>(table->application->thing);
}
