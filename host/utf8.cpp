// The UTF-8 family: check a sequence or a text, cut at a character, make a
// text valid.
// Names come from folder entries, registries and plug-ins' own fields, which
// may hold any bytes; records, status lines and JSON must be UTF-8.
#include <cstdint>
#include <cstring>

#include "host/memory.h"

namespace {

// Length of the well-formed UTF-8 sequence at p (Unicode table 3-7: no
// overlong forms, no surrogates, nothing past U+10FFFF), or 0. The calls
// below use it directly, so that their loops need no call per character.
inline size_t well_formed_length(const unsigned char *p, const unsigned char *end)
{
    unsigned char lead = p[0];
    size_t length = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length == 0 || size_t(end - p) < length)
        return 0;
    unsigned char low = 0x80, high = 0xBF;   // bounds of the second byte
    if (lead == 0xE0)
        low = 0xA0;
    else if (lead == 0xED)
        high = 0x9F;
    else if (lead == 0xF0)
        low = 0x90;
    else if (lead == 0xF4)
        high = 0x8F;
    if (p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return length;
}

}  // namespace

size_t host_utf8_sequence(const unsigned char *p, const unsigned char *end)
{
    return well_formed_length(p, end);
}

// Eight bytes at a time while they are ASCII, as most of a text is.
bool host_utf8_valid(const char *text, size_t length)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + length;
    while (p < end) {
        if (end - p >= 8) {
            uint64_t word;
            memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        size_t sequence = well_formed_length(p, end);
        if (sequence == 0)
            return false;
        p += sequence;
    }
    return true;
}

size_t host_utf8_cut(const char *text, size_t length, size_t limit)
{
    if (length <= limit)
        return length;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

size_t host_utf8_make_valid(const char *text, char *dst, size_t size)
{
    static const char kReplacement[] = "\xEF\xBF\xBD";   // U+FFFD
    if (size == 0)
        return 0;
    size_t limit = size - 1, used = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + strlen(text);
    while (p < end) {
        size_t length = *p < 0x80 ? 1 : well_formed_length(p, end);
        const char *bytes = length ? reinterpret_cast<const char *>(p) : kReplacement;
        size_t out_length = length ? length : sizeof kReplacement - 1;
        if (used + out_length > limit)
            break;
        memcpy(dst + used, bytes, out_length);
        used += out_length;
        p += length ? length : 1;
    }
    dst[used] = '\0';
    return used;
}
