// The module's symbols: the host's common-symbol table and every symbol the
// module compares by identity or hands to the host as a key, each interned
// once at load from the one table in base/symbols.cpp.
#pragma once

#include "host/host.h"

extern common_symbols *_common_symbols;

// Record keys, listing messages and selectors, notifications, status keys
// and statuses, in the order they are interned.
extern symbol *ps_manu_name, *ps_plug_name, *ps_juce_id, *ps_plug_id;
extern symbol *ps_listvst, *ps_plug_vst, *ps_plug_vst_blacklisted;
extern symbol *ps_listvst3, *ps_plug_vst3, *ps_plug_vst3_blacklisted;
extern symbol *ps_listau, *ps_plug_au, *ps_plug_au_blacklisted;
extern symbol *ps_manu_id, *ps_type_id;
extern symbol *ps_scanstatus, *ps_scanstatus_complete, *ps_progress, *ps_status;
extern symbol *ps_startup, *ps_shutdown, *ps_failed, *ps_crashed, *ps_finished, *ps_killed, *ps_skipped;
extern symbol *ps_timeout, *ps_timeout_laststatus;

// Interned after those.
extern symbol *ps_current, *ps_format, *ps_saved;                 // status keys of the scanner's lines
extern symbol *ps_format_vst, *ps_format_vst3, *ps_format_au;     // its format words
extern symbol *ps_scannerpipe, *ps_namedpipewrapper, *ps_createnewpipe, *ps_readline, *ps_pathstate;   // the pipe
extern symbol *ps_vstscanmode, *ps_islib;                         // host application attributes
extern symbol *ps_mode_default, *ps_mode_partial, *ps_mode_full, *ps_mode_reset;   // scan modes by name
extern symbol *ps_instrument, *ps_instruments, *ps_effect, *ps_effects;   // listing keywords
extern symbol *ps_blacklist;   // a listing keyword, and the key of a blacklist file's array
extern symbol *ps_blacklisted;                                    // a listing keyword
extern symbol *ps_none;             // "<none>": a status list's word for a missing value
extern symbol *ps_unknown_plugin;   // "<unknown plugin>": the prompt's name for a missing one

void common_symbols_init(void);
// Interns every ps_ symbol; ext_main calls it once, before anything compares one.
void vesper_symbols_init(void);

// The host application object, or none.
object *vesper_application(void);
