// The text set: entries in one vector, their texts in blocks of 64 KiB (a
// longer text gets a block of its own), and an open-addressing table of
// entry numbers at most half full.
#include "infostore/textset.h"

#include <cstring>
#include <new>
#include <string_view>

constexpr size_t kBlockBytes = 64 * 1024;
constexpr size_t kMinSlots = 16;

text_key text_key_of(const char *text, size_t length)
{
    uint32_t hash = uint32_t(std::hash<std::string_view>()(std::string_view(text, length)));
    return text_key{text, uint32_t(length), hash};
}

text_key text_key_of(const char *text)
{
    return text_key_of(text, strlen(text));
}

static bool same_text(const text_entry &entry, const text_key &key)
{
    return entry.hash == key.hash && entry.length == key.length && memcmp(entry.text, key.text, key.length) == 0;
}

// The slot that holds the entry equal to key, or the empty slot where it would go.
static size_t find_slot(const text_set &set, const text_key &key)
{
    size_t mask = set.slots.size() - 1;
    size_t slot = key.hash & mask;
    for (uint32_t held; (held = set.slots[slot]) != 0; slot = (slot + 1) & mask) {
        if (same_text(set.entries[held - 1], key))
            break;
    }
    return slot;
}

long text_set_find(const text_set &set, const text_key &key)
{
    if (set.slots.empty())
        return -1;
    uint32_t held = set.slots[find_slot(set, key)];
    return held ? long(held) - 1 : -1;
}

// Throws bad_alloc with the set unchanged.
static void grow_slots(text_set &set)
{
    size_t size = set.slots.empty() ? kMinSlots : 2 * set.slots.size();
    std::vector<uint32_t> slots(size, 0);
    size_t mask = size - 1;
    for (size_t number = 0; number < set.entries.size(); ++number) {
        size_t slot = set.entries[number].hash & mask;
        while (slots[slot] != 0)
            slot = (slot + 1) & mask;
        slots[slot] = uint32_t(number + 1);
    }
    set.slots.swap(slots);
}

// Room for one more, growing geometrically as push_back would, so that a
// failure comes before anything changed.
template <typename V>
static void room_for_one(V &v)
{
    if (v.size() == v.capacity())
        v.reserve(v.capacity() < 8 ? 8 : 2 * v.capacity());
}

// Room for a text of length bytes and its terminator. Throws bad_alloc with
// the set unchanged.
static char *text_room(text_set &set, size_t length)
{
    size_t bytes = length + 1;
    if (bytes > kBlockBytes / 4) {
        // A long text does not end the block the short ones go to.
        room_for_one(set.blocks);
        set.blocks.push_back(std::make_unique_for_overwrite<char[]>(bytes));
        return set.blocks.back().get();
    }
    if (bytes > set.free_left) {
        room_for_one(set.blocks);
        set.blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
        set.free_at = set.blocks.back().get();
        set.free_left = kBlockBytes;
    }
    char *room = set.free_at;
    set.free_at += bytes;
    set.free_left -= bytes;
    return room;
}

long text_set_add(text_set &set, const text_key &key)
{
    long found = text_set_find(set, key);
    if (found >= 0)
        return found;
    try {
        if (2 * (set.entries.size() + 1) > set.slots.size())
            grow_slots(set);
        room_for_one(set.entries);
        char *text = text_room(set, key.length);
        memcpy(text, key.text, key.length);
        text[key.length] = '\0';
        set.entries.push_back(text_entry{text, key.length, key.hash});
    } catch (const std::bad_alloc &) {
        return -1;
    }
    set.slots[find_slot(set, key)] = uint32_t(set.entries.size());
    return long(set.entries.size()) - 1;
}
