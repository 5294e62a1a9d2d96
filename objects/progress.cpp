// The percentage and progress text the host shows during a full scan.
#include "objects/objects.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "entry/entry.h"

// A progress outside the 64-bit range saturates, and one that is not a
// number reads as 0: converting either would be undefined.
static long long percent_of(double progress)
{
    if (progress == -1.0)
        return -1;
    double percent = std::trunc(progress * 100.0);
    if (std::isnan(percent))
        return 0;
    if (percent >= 9223372036854775807.0)
        return LLONG_MAX;
    if (percent <= -9223372036854775808.0)
        return LLONG_MIN;
    return static_cast<long long>(percent);
}

long long vstscan_percent(void)
{
    if (!s_vstglobal_instance)
        return -1;
    return percent_of(s_vstglobal_instance->progress.load());
}

static bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

static long sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;   // not a lead byte: leave it to whoever reads the text
}

void vstscan_trimutf8(char *text, long written, long size)
{
    if (written < size || size <= 0)
        return;
    long length = static_cast<long>(strlen(text));
    long start = length;
    // A character is at most four bytes: at most three continuation bytes end the text.
    while (start > 0 && length - start < 3 &&
           is_continuation(static_cast<unsigned char>(text[start - 1])))
        start--;
    if (start == 0)
        return;
    long lead = start - 1;
    if (lead + sequence_length(static_cast<unsigned char>(text[lead])) > length)
        text[lead] = '\0';
}

symbol *vstscan_progressmsg(void)
{
    char text[2048];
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
    vstscan_trimutf8(text, written, sizeof text);
    return gensym(text);
}
