// The index of a names list: an open-addressing table from a text to its
// entry's position when the index was made, and a Fenwick tree over the
// entries still on the list that turns that position into the entry's
// present index. One block per vector, no allocation per entry.
#include "infostore/namesindex.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

constexpr size_t kMinSlots = 16;

static const char *entry_text(linklist *list, long index)
{
    return string_getptr(static_cast<string_object *>(linklist_getindex(list, index)));
}

// The slot that holds the position of the entry equal to text, or the empty
// slot where it would go. A taken entry keeps its slot, so that a probe goes
// on past it; as a text is on the list once, it is never the one looked for.
static size_t find_slot(const names_index &names, const char *text)
{
    size_t mask = names.slots.size() - 1;
    size_t slot = std::hash<std::string_view>()(text) & mask;
    for (long position; (position = names.slots[slot]) >= 0; slot = (slot + 1) & mask) {
        const char *entry = names.texts[size_t(position)];
        if (entry && strcmp(entry, text) == 0)
            break;
    }
    return slot;
}

// Throws bad_alloc when memory runs out. The table is at most half full.
static void build(names_index &names)
{
    size_t size = size_t(linklist_getsize(names.list));
    size_t table = kMinSlots;
    while (table < 2 * size)
        table *= 2;
    names.slots.assign(table, -1);
    names.texts.reserve(size);
    for (long index = 0; index < linklist_getsize(names.list);) {
        const char *text = entry_text(names.list, index);
        size_t slot = find_slot(names, text);
        if (names.slots[slot] >= 0) {
            // Only a walk that met a file twice (a folder changed during it) gets here.
            linklist_deleteindex(names.list, index);
            continue;
        }
        names.slots[slot] = long(names.texts.size());
        names.texts.push_back(text);
        ++index;
    }
    long count = long(names.texts.size());
    names.tree.assign(size_t(count) + 1, 0);
    // All on the list: each node counts the positions it covers.
    for (long node = 1; node <= count; ++node)
        names.tree[size_t(node)] = node & -node;
}

names_index *names_index_new(linklist *list)
{
    if (!list)
        return nullptr;
    names_index *names = new (std::nothrow) names_index{list, {}, {}, {}};
    if (!names) {
        object_free(list);
        return nullptr;
    }
    try {
        build(*names);
    } catch (const std::bad_alloc &) {
        names_index_free(names);
        return nullptr;
    }
    return names;
}

void names_index_free(names_index *names)
{
    if (!names)
        return;
    object_free(names->list);
    delete names;
}

// How many of the entries at positions 0 to position are still on the list.
static long on_list_upto(const names_index &names, long position)
{
    long count = 0;
    for (long node = position + 1; node > 0; node -= node & -node)
        count += names.tree[size_t(node)];
    return count;
}

static void mark_taken(names_index &names, long position)
{
    names.texts[size_t(position)] = nullptr;
    for (long node = position + 1; node < long(names.tree.size()); node += node & -node)
        names.tree[size_t(node)]--;
}

bool names_index_take(names_index *names, const char *filename)
{
    long position = names->slots[find_slot(*names, filename)];
    if (position < 0)
        return false;
    if (linklist_deleteindex(names->list, on_list_upto(*names, position) - 1) != 0)
        return false;
    mark_taken(*names, position);
    return true;
}

void names_index_clear(names_index *names)
{
    for (long i = linklist_getsize(names->list) - 1; i >= 0; --i)
        linklist_deleteindex(names->list, i);
    std::fill(names->texts.begin(), names->texts.end(), nullptr);
    std::fill(names->tree.begin(), names->tree.end(), 0);
}
