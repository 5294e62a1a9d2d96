// The vstscan patch object: class set-up, status lists, help and assist.
#include "objects/objects.h"

#include <cstdio>
#include <cstring>

#include "base/status.h"
#include "base/symbols.h"
#include "fullscan/fullscan.h"

host_class *s_vstscan_class = nullptr;

enum { kAssistInlet = 1, kAssistOutlet = 2 };

void vstscan_initclass(void)
{
    vstglobal_initclass();

    s_vstscan_class = class_new("vstscan", method_cast(vstscan_new), method_cast(vstscan_free),
                                sizeof(vstscan), nullptr, ARG_END);
    class_addmethod(s_vstscan_class, method_cast(vstscan_fullscan), "scan", ARG_GIMME, ARG_END);
    class_addmethod(s_vstscan_class, method_cast(vstscan_list), "listvst", ARG_GIMME, ARG_END);
    class_addmethod(s_vstscan_class, method_cast(vstscan_list), "listvst3", ARG_GIMME, ARG_END);
    class_addmethod(s_vstscan_class, method_cast(vstscan_list), "listau", ARG_GIMME, ARG_END);
    class_addmethod(s_vstscan_class, method_cast(vstscan_skip), "skip", ARG_END);
    class_addmethod(s_vstscan_class, method_cast(vstscan_cancel), "cancel", ARG_END);
    class_addmethod(s_vstscan_class, method_cast(vstscan_notify), "notify", ARG_CANT, ARG_END);
    class_addmethod(s_vstscan_class, method_cast(vstscan_helpname), "helpname", ARG_CANT, ARG_END);
    class_addmethod(s_vstscan_class, method_cast(vstscan_assist), "assist", ARG_CANT, ARG_END);
    class_register(_common_symbols->box, s_vstscan_class);
}

// Gives none when the object cannot be allocated; no outlet or attachment exists then.
void *vstscan_new(void)
{
    vstscan *self = static_cast<vstscan *>(object_alloc(s_vstscan_class));
    if (!self)
        return nullptr;
    // Each new outlet goes to the left: the status outlet first makes it index 1.
    self->status_outlet = outlet_new(self, nullptr);
    self->names_outlet = outlet_new(self, nullptr);
    if (s_vstglobal_instance)
        object_attach_byptr_register(self, s_vstglobal_instance, _common_symbols->nobox);
    return self;
}

// Detaching here as well as in the host ends the attachment with the object,
// so no notification reaches it once it is gone.
void vstscan_free(vstscan *self)
{
    if (self && s_vstglobal_instance)
        object_detach_byptr(self, s_vstglobal_instance);
}

// A status list's word for a key: "<none>" when it is missing or empty.
static symbol *list_word(symbol *read)
{
    return read && read != _common_symbols->empty ? read : ps_none;
}

// The four atoms of a status list: progress, status, format, plug-in. A
// dictionary without progress gives 0.0; no dictionary at all -1.0 (no scan).
static void fill_status_list(const status_fields &said, bool dictionary_came, atom *atoms)
{
    double missing_progress = dictionary_came ? 0.0 : -1.0;
    atom_setfloat(&atoms[0], said.has_progress ? said.progress : missing_progress);
    atom_setsym(&atoms[1], list_word(said.status));
    atom_setsym(&atoms[2], list_word(said.format));
    atom_setsym(&atoms[3], list_word(said.current));
}

// Runs on the notifying thread (the scanner supervisor during a full scan):
// reads only the dictionary and hands the list to the main thread.
void *vstscan_notify(vstscan *self, symbol *, symbol *message, void *, void *data)
{
    if (message != ps_scanstatus)
        return nullptr;
    const status_fields said = vesper_readstatus(static_cast<dictionary *>(data));
    if (said.status == ps_timeout || said.status == ps_timeout_laststatus)
        return nullptr;
    atom atoms[4];
    fill_status_list(said, data != nullptr, atoms);
    defer_low(self, vstscan_scanstatus, nullptr, 4, atoms);
    return nullptr;
}

void vstscan_scanstatus(void *self, symbol *, long count, atom *atoms)
{
    if (count == 0 || !atoms)
        return;
    vstscan *x = static_cast<vstscan *>(self);
    outlet_list(x->status_outlet, nullptr, static_cast<short>(count), atoms);
}

void *vstscan_helpname(vstscan *, char *buffer)
{
    strncpy_zero(buffer, "vstscan", VSTSCAN_ASSIST_MAX);
    return nullptr;
}

// Leaves the buffer as it was for any inlet or outlet without a text.
void *vstscan_assist(vstscan *, void *, long kind, long index, char *buffer)
{
    const char *text = nullptr;
    if (kind == kAssistInlet && index == 0)
        text = "(symbol) scan, listvst, listvst3, listau";
    else if (kind == kAssistOutlet && index == 0)
        text = "(list) plug_vst/plug_vst3/plug_au <pluginname (symbol)>";
    else if (kind == kAssistOutlet && index == 1)
        text = "(list) <progress (float)> <status (symbol)> <format (symbol)> <plugin (symbol)>";
    if (text)
        snprintf(buffer, VSTSCAN_ASSIST_MAX, "%s", text);
    return nullptr;
}
