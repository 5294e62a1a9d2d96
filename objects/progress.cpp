// The percentage and progress text the host shows during a full scan.
#include "objects/objects.h"

#include <cstdio>
#include <cstring>

#include "base/symbols.h"
#include "base/text.h"

// The whole percent, toward zero. The host's reading of a float atom as an
// integer makes the conversion safe: a progress outside the 64-bit range
// saturates, and one that is not a number reads as 0.
static long long percent_of(double progress)
{
    if (progress == -1.0)
        return -1;
    atom percent;
    atom_setfloat(&percent, progress * 100.0);
    return atom_getlong(&percent);
}

long long vstscan_percent(void)
{
    if (!s_vstglobal_instance)
        return -1;
    return percent_of(s_vstglobal_instance->progress.load());
}

symbol *vstscan_progressmsg(void)
{
    char text[PATH_SIZE];
    memset(text, 0, sizeof text);

    long long percent = vstscan_percent();
    if (percent <= 0)
        percent = 0;

    symbol *empty = _common_symbols->empty;
    symbol *current = s_vstglobal_instance ? s_vstglobal_instance->current.load() : empty;
    symbol *format = s_vstglobal_instance ? s_vstglobal_instance->format.load() : empty;
    int written;
    if (!current || current == empty)
        written = snprintf(text, sizeof text, "Scanning %lld%% complete.", percent);
    else
        written = snprintf(text, sizeof text, "Scanning %s (%s). %lld%% complete.", current->name,
                           format ? format->name : "", percent);
    vesper_trimutf8(text, written, sizeof text);
    return gensym(text);
}
