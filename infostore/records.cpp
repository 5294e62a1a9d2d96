// Record file names, and the blacklist file beside the records.
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

#include "infostore/records.h"

const char *const kBlacklistFile = "_Blacklisted.json";

struct name_escape {
    char byte;
    const char *replacement;
};

// Bytes that cannot stand in a record file name, as numeric character references.
static constexpr name_escape kEscapes[] = {
    {'/', "&#47;"},
    {'\\', "&#92;"},
    {':', "&#58;"},
};

constexpr size_t kEscapeCount = sizeof kEscapes / sizeof kEscapes[0];

// The bytes of kEscapes as one text, for a search of a name for any of them.
static constexpr std::array<char, kEscapeCount + 1> escaped_bytes(void)
{
    std::array<char, kEscapeCount + 1> bytes {};
    for (size_t i = 0; i < kEscapeCount; ++i)
        bytes[i] = kEscapes[i].byte;
    return bytes;
}
static constexpr std::array<char, kEscapeCount + 1> kEscapedBytes = escaped_bytes();

static const char *escape_for(char byte)
{
    for (const name_escape &escape : kEscapes)
        if (escape.byte == byte)
            return escape.replacement;
    return nullptr;
}

// Copies base into out, escaped when asked, stopping before the first character
// (or escape) that would pass limit bytes, so nothing is ever cut in half.
// Gives the number of bytes written; out is terminated. *whole, when asked,
// tells whether all of base went in.
static size_t copy_name(const char *base, bool escape, char *out, size_t limit, bool *whole = nullptr)
{
    size_t used = 0;
    const char *p = base;
    while (*p) {
        // The bytes up to the next one to escape go as they are, cut where a
        // character begins.
        size_t run = escape ? strcspn(p, kEscapedBytes.data()) : strlen(p);
        size_t fits = host_utf8_cut(p, run, limit - used);
        memcpy(out + used, p, fits);
        used += fits;
        p += fits;
        if (fits < run || !*p)
            break;
        const char *replacement = escape_for(*p);
        size_t length = strlen(replacement);
        if (used + length > limit)
            break;
        memcpy(out + used, replacement, length);
        used += length;
        ++p;
    }
    out[used] = '\0';
    if (whole)
        *whole = *p == '\0';
    return used;
}

// The bytes a record file name leaves for its base beside the suffix. The
// bound is the file system's own limit on a file name (255 bytes) where that
// is below the buffer's, since a longer name could never be written at all.
static size_t base_limit_for(const char *suffix)
{
    size_t suffix_length = strlen(suffix);
    size_t limit = NAME_MAX < NAME_SIZE - 1 ? NAME_MAX : NAME_SIZE - 1;
    return suffix_length < limit ? limit - suffix_length : 0;
}

// A name too long keeps its suffix whole: a record file without its suffix
// would never be found again as a record.
void vesper_recordfilename(const char *base, bool escape, const char *suffix, char *out)
{
    size_t base_limit = base_limit_for(suffix);
    // Most names need no escape and fit whole: then they are copied as they are.
    size_t plain = escape ? strcspn(base, kEscapedBytes.data()) : strlen(base);
    size_t used = 0;
    if (!base[plain] && plain <= base_limit) {
        memcpy(out, base, plain);
        used = plain;
    } else {
        used = copy_name(base, escape, out, base_limit);
    }
    strncpy_zero(out + used, suffix, NAME_SIZE - long(used));
}

// name, "_" and word within base_limit bytes; gives the bytes written. The
// word is what tells the plug-ins of one name apart, so a long name gives way
// to it. A word that does not fit even beside an empty name would leave every
// such plug-in a file named after the word alone; the name then comes first
// and the word is cut instead.
static size_t copy_word_name(const char *name, const char *word, bool escape, size_t base_limit, char *out)
{
    char tail[NAME_SIZE];
    tail[0] = '_';
    bool word_whole = false;
    size_t tail_length = 1 + copy_name(word, escape, tail + 1, NAME_SIZE - 2, &word_whole);
    size_t used = 0;
    if (word_whole && tail_length <= base_limit) {
        used = copy_name(name, escape, out, base_limit - tail_length);
        memcpy(out + used, tail, tail_length);
        used += tail_length;
    } else {
        bool name_whole = false;
        used = copy_name(name, escape, out, base_limit, &name_whole);
        if (name_whole && used < base_limit) {
            out[used++] = '_';
            used += copy_name(word, escape, out + used, base_limit - used);
        }
    }
    out[used] = '\0';
    return used;
}

void vesper_recordfilename_word(const char *name, const char *word, bool escape, const char *suffix, char *out)
{
    size_t used = copy_word_name(name, word, escape, base_limit_for(suffix), out);
    strncpy_zero(out + used, suffix, NAME_SIZE - long(used));
}

// The number is all that tells such a plug-in from the one whose file it
// would share, so it stays whole before the word and the name.
void vesper_recordfilename_numbered(const char *name, const char *word, long number, bool escape,
                                    const char *suffix, char *out)
{
    char tag[32];
    int tag_length = snprintf(tag, sizeof tag, " (%ld)", number);
    size_t base_limit = base_limit_for(suffix);
    size_t room = size_t(tag_length) < base_limit ? base_limit - size_t(tag_length) : 0;
    size_t used = word ? copy_word_name(name, word, escape, room, out) : copy_name(name, escape, out, room);
    strncpy_zero(out + used, tag, NAME_SIZE - long(used));
    used += strlen(out + used);
    strncpy_zero(out + used, suffix, NAME_SIZE - long(used));
}
