// Full scan requests: the published entry, the "scan" message, mode decoding,
// the confirmation dialog and the start of the supervisor thread.
#include <cstdio>

#include "base/state.h"
#include "base/symbols.h"
#include "base/text.h"
#include "fullscan/fullscan.h"

std::atomic<uint8_t> g_infullscan{0};
std::atomic<uint8_t> g_restart{0};
std::atomic<uint8_t> g_kill{0};

const fullscan_mode kFullscanModes[4] = {
    {&ps_mode_default, "", 1, nullptr, nullptr},
    {&ps_mode_partial, " --partial", 1, "Reset any blacklisted plugins and perform a partial rescan",
     "Enable complete scanning, reset any blacklisted plugins and perform a partial rescan"},
    {&ps_mode_full, " --full", 1, "Reset all plugins and perform a full rescan",
     "Enable complete scanning, reset all plugins and perform a full rescan"},
    {&ps_mode_reset, " --reset", 0, "Revert to fast scanning", nullptr},
};

static constexpr long kDialogTextSize = 256;
static constexpr long kDialogFlags = 0x44;
static constexpr long kAnswerProceed = 1;

long fullscan(atom *argument)
{
    if (argument)
        defer(s_vstglobal_instance, fullscan_imp, nullptr, 1, argument);
    else
        defer(s_vstglobal_instance, fullscan_imp, nullptr, 0, nullptr);
    return 0;
}

void vstscan_fullscan(vstscan *self, symbol *message, long count, atom *atoms)
{
    (void)self;
    (void)message;
    // Only the first atom selects the mode; the rest are ignored.
    if (count > 0 && atoms)
        defer(s_vstglobal_instance, fullscan_imp, nullptr, 1, atoms);
    else
        defer(s_vstglobal_instance, fullscan_imp, nullptr, 0, nullptr);
}

// Gives the scan mode; *confirm is set when the mode may need the dialog.
static long decode_mode(long count, const atom *atoms, bool *confirm)
{
    *confirm = false;
    if (count < 1 || !atoms)
        return SCAN_MODE_DEFAULT;
    if (atom_gettype(atoms) == ATOM_SYMBOL) {
        symbol *s = atom_getsym(atoms);
        for (long mode = SCAN_MODE_PARTIAL; mode <= SCAN_MODE_RESET; mode++) {
            if (s == *kFullscanModes[mode].name) {
                *confirm = true;
                return mode;
            }
        }
        // "default" and every symbol that names no mode.
        return SCAN_MODE_DEFAULT;
    }
    long long value = atom_getlong(atoms);
    if (value > SCAN_MODE_RESET)
        value = SCAN_MODE_RESET;
    if (value <= SCAN_MODE_DEFAULT)
        return SCAN_MODE_DEFAULT;
    *confirm = true;
    return long(value);
}

static char app_getchar(symbol *attr)
{
    object *app = vesper_application();
    return app ? object_attr_getchar(app, attr) : 0;
}

// True when the scan may go ahead: no dialog is due, or it was answered 1.
static bool confirm_mode(long mode)
{
    if (!app_getchar(ps_islib))
        return true;
    const fullscan_mode &m = kFullscanModes[mode];
    const char *mode_text = app_getchar(ps_vstscanmode) ? m.text_complete : m.text_fast;
    if (!mode_text)
        return true;
    char text[kDialogTextSize];
    int written = snprintf(text, sizeof text, "%s %s.", str_tr("A plugin scan has been requested:"),
                           str_tr(mode_text));
    vesper_trimutf8(text, written, sizeof text);   // a long translation is cut at a character
    return jdialog_showtext(text, str_tr("Proceed with scan?"), kDialogFlags, nullptr) ==
           kAnswerProceed;
}

// Starts the supervisor. If the thread cannot be started, everything the
// start changed (the running mark, both requests, vstscanmode) is put back and
// the end of the scan is announced, so that no listener waits for it forever.
static void start_scan(long mode)
{
    object *app = vesper_application();
    g_infullscan = 1;
    uint8_t old_restart = g_restart.exchange(0);
    uint8_t old_kill = g_kill.exchange(0);
    long long old_vstscanmode = app ? object_attr_getlong(app, ps_vstscanmode) : 0;
    if (app)
        object_attr_setlong(app, ps_vstscanmode, kFullscanModes[mode].vstscanmode);

    systhread thread = nullptr;
    if (systhread_create(fullscan_threadfn, reinterpret_cast<void *>(intptr_t(mode)), 0, 0, 0,
                         &thread) == 0) {
        if (thread)
            systhread_detach(thread);
        return;
    }
    if (app)
        object_attr_setlong(app, ps_vstscanmode, old_vstscanmode);
    g_restart = old_restart;
    g_kill = old_kill;
    g_infullscan = 0;
    cpost("vesper: could not start the scan. Aborting.\n");
    fullscan_sendstatus(ps_shutdown);
    if (s_vstglobal_instance)
        object_notify(s_vstglobal_instance, ps_scanstatus_complete, nullptr);
}

void fullscan_imp(void *receiver, symbol *s, long count, atom *atoms)
{
    (void)receiver;
    (void)s;
    if (g_infullscan)
        return;
    bool confirm = false;
    long mode = decode_mode(count, atoms, &confirm);
    if (confirm && !confirm_mode(mode))
        return;
    start_scan(mode);
}
