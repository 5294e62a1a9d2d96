// A flat dictionary's entries in one block: numbers and strings under symbol
// keys, in entry order, the values packed behind the entries.
//
// A dictionary file that nests nothing is read into such a block, and the
// dictionary that dictionary_read gives only points at it; so does every
// later dictionary read from the same file while a run keeps the block
// (dictionary_cache.h). The entries never change once the block is shared,
// so dictionaries on any thread may read one block; the last release frees
// it. The block also has room for the name of its file, which the cache
// fills in and alone reads, under its lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core.h"

namespace hostcore {

struct record_value {
    symbol *key;
    uint32_t offset;    // of the value in the block's data: 8 bytes of a number, a string's text
    uint32_t shape;     // the kind in the low 2 bits, a string's length in bytes above them

    static constexpr uint32_t kKindBits = 2;
    static constexpr uint32_t kMaxLength = UINT32_MAX >> kKindBits;
    uint32_t kind() const { return shape & ((1u << kKindBits) - 1); }
    uint32_t length() const { return shape >> kKindBits; }
};
static_assert(ENTRY_LONG < 4 && ENTRY_FLOAT < 4 && ENTRY_STRING < 4, "a kind fits in its bits");

struct record_block {
    std::atomic<uint32_t> refs;
    uint32_t count;
    uint32_t bytes;        // the whole allocation
    uint32_t data_bytes;   // numbers first (8 bytes each, aligned), then texts
    // The cache's (dictionary_cache.cpp):
    uint64_t hash;
    uint32_t folder;
    uint16_t name_room;      // bytes kept for the file's name, in whole 8s
    uint8_t kept;            // in the cache's table, under the name filled in
    uint8_t missing;         // no file was there: a block of no entries

    // The name comes first, beside what the cache compares of a block it
    // looks for; the values follow, then the data.
    char *name() { return reinterpret_cast<char *>(this + 1); }
    const char *name() const { return reinterpret_cast<const char *>(this + 1); }
    const record_value *values() const { return reinterpret_cast<const record_value *>(name() + name_room); }
    record_value *values() { return reinterpret_cast<record_value *>(name() + name_room); }
    const char *data() const { return reinterpret_cast<const char *>(values() + count); }
    char *data() { return reinterpret_cast<char *>(values() + count); }

    // A string value's text, terminated; it may hold NUL bytes before its end.
    const char *text_of(const record_value &v) const { return data() + v.offset; }
    long long long_of(const record_value &v) const
    {
        long long value;
        memcpy(&value, data() + v.offset, sizeof value);
        return value;
    }
    double float_of(const record_value &v) const
    {
        double value;
        memcpy(&value, data() + v.offset, sizeof value);
        return value;
    }
};

// The data bytes of a block whose values hold numbers and text_bytes of
// texts (their terminators included).
inline size_t record_data_bytes(size_t numbers, size_t text_bytes)
{
    return numbers * 8 + text_bytes;
}

// A block of count values and data_bytes of data, with room for a file name
// of name_room bytes (terminator included), held once; none without memory
// or when it would pass 4 GiB. The caller fills in the values and data
// before sharing it.
record_block *record_block_new(uint32_t count, size_t data_bytes, size_t name_room);
void record_block_retain(const record_block *b);
// Accepts none.
void record_block_release(const record_block *b);
// Fills in value v of b: a number at offset in b's data, or a string's
// text of length bytes, which is copied there and terminated.
void record_block_setlong(record_block *b, record_value *v, symbol *key, uint32_t offset, long long value);
void record_block_setfloat(record_block *b, record_value *v, symbol *key, uint32_t offset, double value);
void record_block_settext(record_block *b, record_value *v, symbol *key, uint32_t offset, const char *text,
                          uint32_t length);

// A dictionary that reads from b (which it holds from now on); none without
// memory, and then b is not held.
dictionary *dictionary_from_block(const record_block *b);

// The block of what d holds, held for the caller, when it holds only
// integers, strings and symbols (a symbol becomes a string, as a file read
// back gives it): the entries that a read of d's file would give. A new
// block has name_room bytes for a file name. None for anything else: a float
// (its text may not read back bit for bit), an array, a nested dictionary,
// or no memory.
const record_block *dictionary_block_of(dictionary *d, size_t name_room);

// The block a dictionary reads from, or none when it holds entries of its
// own; the writer reads a block directly.
const record_block *dictionary_shared_block(dictionary *d);

}  // namespace hostcore
