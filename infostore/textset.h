// A set of texts, each kept once with its length and hash. A text looked for
// is measured and hashed once (text_key_of); a stored text is compared only
// when its hash and length agree, and never measured again. The texts live
// in blocks of the set that never move, so an entry's text stays where it is
// until the set is gone. Entries are numbered in the order they came.
//
// For the texts a run only counts or compares (record names, plug-in names,
// categories): unlike symbols, they leave with the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct text_key {
    const char *text;
    uint32_t length;
    uint32_t hash;
};

struct text_entry {
    const char *text;   // terminated, in a block of the set
    uint32_t length;
    uint32_t hash;
};

struct text_set {
    std::vector<text_entry> entries;              // by number
    std::vector<uint32_t> slots;                  // open addressing: entry number + 1, 0 empty; a power of two
    std::vector<std::unique_ptr<char[]>> blocks;  // the texts
    char *free_at = nullptr;                      // room left in the block texts are added to
    size_t free_left = 0;
};

text_key text_key_of(const char *text);
text_key text_key_of(const char *text, size_t length);
// The number of the entry equal to key, or -1.
long text_set_find(const text_set &set, const text_key &key);
// The number of the entry equal to key, added at the end when there is none;
// -1 when memory runs out, and the set is as it was then.
long text_set_add(text_set &set, const text_key &key);
