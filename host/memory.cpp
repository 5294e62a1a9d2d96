// Memory blocks, bounded strings and character sets.
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/memory.h"

// A size of 0 gives a valid empty block, so that a count of nothing still
// has something to free.
void *sysmem_newptr(long size)
{
    // A negative size would turn into a huge size_t in the cast below, so it gives null here.
    if (size < 0)
        return nullptr;
    // The block comes zeroed, so a text copied in short of its end is already terminated.
    return calloc(1, size == 0 ? 1 : size_t(size));
}

void sysmem_freeptr(void *ptr)
{
    free(ptr);
}

char *strncpy_zero(char *dst, const char *src, long size)
{
    if (!dst || size <= 0)
        return dst;
    // Reads at most size-1 bytes of src, which therefore needs no terminator within that range; a
    // null src counts as empty.
    size_t n = src ? strnlen(src, size_t(size) - 1) : 0;
    if (n)
        memmove(dst, src, n);
    dst[n] = '\0';
    return dst;
}

// A dst that holds no terminator within size is cut to size-1 bytes.
char *strncat_zero(char *dst, const char *src, long size)
{
    if (!dst || size <= 0)
        return dst;
    size_t limit = size_t(size);
    size_t used = strnlen(dst, limit);
    if (used >= limit) {
        dst[limit - 1] = '\0';
        return dst;
    }
    // Room is kept for the terminator: with size 8 and "hello" in dst, 8-1-5 leaves 2 bytes, so
    // "world" adds "wo".
    size_t n = src ? strnlen(src, limit - 1 - used) : 0;
    if (n)
        memmove(dst + used, src, n);
    dst[used + n] = '\0';
    return dst;
}

// Exactly these six ASCII characters count, whatever the locale; a no-break space gives 0.
long charset_isspace(long ch)
{
    switch (ch) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
        return 1;
    default:
        return 0;
    }
}

namespace {

// Appends one code point in the shortest form: 0xE9 becomes 0xC3 0xA9. The caller must keep
// surrogates out, as nothing here tests for them.
void put_utf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Lone surrogates become U+FFFD, so the result is always valid UTF-8.
char *charset_unicodetoutf8(const uint16_t *units, long count, long *outlen)
{
    if (count < 0 || (count > 0 && !units))
        return nullptr;
    std::string out;
    try {
        // Three bytes a unit is the most needed, since a surrogate pair takes four for its two
        // units.
        out.reserve(size_t(count) * 3);
        for (long i = 0; i < count; ++i) {
            uint32_t u = units[i];
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
                units[i + 1] <= 0xDFFF) {
                // For example, 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (uint32_t(units[i + 1]) - 0xDC00));
                ++i;
            } else if (u >= 0xD800 && u <= 0xDFFF) {
                put_utf8(out, 0xFFFD);
            } else {
                put_utf8(out, u);
            }
        }
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    char *text = static_cast<char *>(sysmem_newptr(long(out.size() + 1)));
    if (!text)
        return nullptr;
    memcpy(text, out.data(), out.size());
    text[out.size()] = '\0';
    // The length leaves out the terminator; a zero unit becomes a zero byte inside the text, where
    // strlen would stop early.
    if (outlen)
        *outlen = long(out.size());
    return text;
}
