// Module entry, the entry-point table, start-up and the quit task.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/host.h"

extern common_symbols *_common_symbols;

extern std::atomic<uint8_t> g_done;   // start-up done
extern std::atomic<uint8_t> g_quit;   // the host is quitting
extern hashtab *s_scanned;            // visited folders, only during a fast scan

extern symbol *ps_manu_name, *ps_plug_name, *ps_juce_id, *ps_plug_id;
extern symbol *ps_listvst, *ps_plug_vst, *ps_plug_vst_blacklisted;
extern symbol *ps_listvst3, *ps_plug_vst3, *ps_plug_vst3_blacklisted;
extern symbol *ps_listau, *ps_plug_au, *ps_plug_au_blacklisted;
extern symbol *ps_manu_id, *ps_type_id;
extern symbol *ps_scanstatus, *ps_scanstatus_complete, *ps_progress, *ps_status;
extern symbol *ps_startup, *ps_shutdown, *ps_failed, *ps_crashed, *ps_finished, *ps_killed;
extern symbol *ps_timeout, *ps_timeout_laststatus;

extern "C" __attribute__((visibility("default"))) void ext_main(void *argument);
void common_symbols_init(void);

// The start-up function; always 0.
long vesper(void);
// vesper in the form defer_low takes; arguments ignored.
void vesper_deferred(void *obj, symbol *s, long count, atom *atoms);
void vesper_quit(void *arg);

// The host application object, or none.
object *vesper_application(void);
