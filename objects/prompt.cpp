// The timeout prompt and the "skip" and "cancel" messages that steer a full scan.
#include "objects/objects.h"

#include <cstdio>

#include "base/symbols.h"
#include "base/text.h"
#include "fullscan/fullscan.h"

std::atomic<long> g_timeoutmodal{0};

enum { kPromptNone = 0, kPromptRequested = -1, kPromptShown = 1 };
enum { kAnswerSkip = 1, kAnswerCancel = 2 };

// The host may keep something here while a prompt is shown; it outlives every prompt.
static void *s_promptword = nullptr;

static bool scan_running(void)
{
    return g_namedpipe.load() != nullptr;
}

// Safe from any thread; only the first of racing requests hands over the showing routine.
void vstscan_timeout_modal(void *owner, symbol *plugin)
{
    long expected = kPromptNone;
    if (!g_timeoutmodal.compare_exchange_strong(expected, kPromptRequested))
        return;
    defer(owner, vstscan_timeout_modal_def, plugin, 0, nullptr);
}

void vstscan_timeout_modal_def(void *owner, symbol *plugin, long, atom *)
{
    if (g_timeoutmodal.load() != kPromptRequested)
        return;
    if (!plugin || plugin == _common_symbols->empty)
        plugin = ps_unknown_plugin;

    char message[PATH_SIZE];
    const char *sentence =
        str_tr("is taking a long time to scan. Would you like to skip this plugin?");
    int written = snprintf(message, sizeof message, "'%s' %s", plugin->name, sentence);
    vesper_trimutf8(message, written, sizeof message);

    jdialog_show2button_async(owner, str_tr("Scan Timeout"), message, str_tr("Yes"), str_tr("No"),
                              vstscan_timeout_response, &s_promptword);

    // A withdraw on another thread while the prompt went up leaves the state
    // at 0; close the prompt then, or it would stay open with no way to withdraw it.
    long expected = kPromptRequested;
    if (!g_timeoutmodal.compare_exchange_strong(expected, kPromptShown) &&
        expected == kPromptNone)
        jdialog_cancel_async(owner);
}

// The state is taken before the prompt is closed: a showing routine that
// runs meanwhile then finds it 0 and either shows nothing or closes its own
// prompt. Closing first would let it show a prompt that the state, set to 0
// after, no longer knows about.
void vstscan_timeout_exitmodal(void *owner)
{
    if (g_timeoutmodal.exchange(kPromptNone) == kPromptNone)
        return;
    jdialog_cancel_async(owner);
}

// The scanner hears of a skip, or of an answer to the prompt, by the byte
// 't'; a kill on its way makes that moot, and without a scan no one hears it.
static void tell_scanner_unless_killed(void)
{
    if (scan_running() && !g_kill.load())
        fullscan_writebyte('t');
}

void vstscan_timeout_response(void *, long answer)
{
    if (answer == kAnswerSkip)
        g_restart.store(1);
    else if (answer == kAnswerCancel)
        g_kill.store(1);
    g_timeoutmodal.store(kPromptNone);
    tell_scanner_unless_killed();
}

// A patch's request to the running scan: its flag set and the prompt state
// cleared; a prompt that is showing stays open. Outside a full scan nothing
// changes, and false.
static bool request_of_patch(std::atomic<uint8_t> &flag)
{
    if (!scan_running())
        return false;
    flag.store(1);
    g_timeoutmodal.store(kPromptNone);
    return true;
}

void vstscan_skip(vstscan *)
{
    if (request_of_patch(g_restart))
        tell_scanner_unless_killed();
}

void vstscan_cancel(vstscan *)
{
    request_of_patch(g_kill);
}
