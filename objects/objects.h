// The status broadcaster, the vstscan object, listing, progress and prompt.
#pragma once

#include <atomic>

#include "base/state.h"
#include "host/host.h"

// The broadcaster's struct vstglobal and its instance, s_vstglobal_instance,
// are in base/state.h: the full scan below this folder writes to it.

struct vstscan {
    object ob;
    outlet *status_outlet;   // index 1
    outlet *names_outlet;    // index 0
};

extern host_class *s_vstglobal_class;
extern host_class *s_vstscan_class;
extern std::atomic<long> g_timeoutmodal;   // 0 none, -1 requested, 1 shown

// Size of the buffers the host passes to helpname and assist. A name of its
// own: it is the host's promise about buffers the host owns, which it sizes
// as names, while NAME_SIZE sizes the module's own.
constexpr long VSTSCAN_ASSIST_MAX = NAME_SIZE;

void vstscan_initclass(void);
// Makes the vstglobal class and the broadcaster; part of vstscan_initclass.
void vstglobal_initclass(void);
void *vstglobal_new(void);
void vstglobal_free(vstglobal *self);
void *vstscan_new(void);
void vstscan_free(vstscan *self);
void *vstscan_notify(vstscan *self, symbol *sender_name, symbol *message, void *sender, void *data);
void vstscan_scanstatus(void *self, symbol *s, long count, atom *atoms);
void *vstscan_helpname(vstscan *self, char *buffer);
void *vstscan_assist(vstscan *self, void *box, long kind, long index, char *buffer);
void vstscan_list(vstscan *self, symbol *message, long count, atom *atoms);
void vstscan_skip(vstscan *self);
void vstscan_cancel(vstscan *self);

long long vstscan_percent(void);
symbol *vstscan_progressmsg(void);
void vstscan_timeout_modal(void *owner, symbol *plugin);
void vstscan_timeout_modal_def(void *owner, symbol *plugin, long count, atom *atoms);
void vstscan_timeout_exitmodal(void *owner);
void vstscan_timeout_response(void *first, long answer);
