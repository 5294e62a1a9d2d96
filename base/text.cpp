// Bounded UTF-8 texts the module builds.
#include "base/text.h"

#include <cstring>

#include "host/host.h"

void vesper_copy_utf8_bounded(char *dst, const char *src, size_t length, long size)
{
    size_t kept = host_utf8_cut(src, length, size_t(size - 1));
    memcpy(dst, src, kept);
    dst[kept] = '\0';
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

// Not host_utf8_cut: the format has already cut and the byte after the cut
// is gone, so the last character is judged by its lead byte instead.
void vesper_trimutf8(char *text, long written, long size)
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
