// The status broadcaster, the vstscan object, listing, progress and prompt.
#pragma once

#include <atomic>

#include "host/host.h"

struct vstglobal {
    object ob;
    std::atomic<double> progress;
    std::atomic<symbol *> current;
    std::atomic<symbol *> format;
};

struct vstscan {
    object ob;
    outlet *status_outlet;   // index 1
    outlet *names_outlet;    // index 0
};

extern host_class *s_vstglobal_class;
extern host_class *s_vstscan_class;
extern vstglobal *s_vstglobal_instance;
extern std::atomic<long> g_timeoutmodal;   // 0 none, -1 requested, 1 shown

// A handler as the class's method table stores it; the host casts it back
// to its real signature by the argument type codes.
template <typename Fn>
inline method vstscan_asmethod(Fn *fn)
{
    return reinterpret_cast<method>(reinterpret_cast<void (*)(void)>(fn));
}

// Size of the buffers the host passes to helpname and assist.
constexpr long VSTSCAN_ASSIST_MAX = 512;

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
// After a bounded format that was cut (written >= size bytes wanted), drops
// the bytes of a UTF-8 character that the cut split, so the text stays whole.
void vstscan_trimutf8(char *text, long written, long size);
symbol *vstscan_progressmsg(void);
void vstscan_timeout_modal(void *owner, symbol *plugin);
void vstscan_timeout_modal_def(void *owner, symbol *plugin, long count, atom *atoms);
void vstscan_timeout_exitmodal(void *owner);
void vstscan_timeout_response(void *first, long answer);
