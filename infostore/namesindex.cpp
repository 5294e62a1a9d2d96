// The names list as a text set with a taken mark per entry: no object per
// name, and a take neither walks nor moves the list.
#include "infostore/namesindex.h"

#include <algorithm>
#include <new>

names_index *names_index_new(void)
{
    return new (std::nothrow) names_index{{}, {}, 0};
}

void names_index_free(names_index *names)
{
    delete names;
}

bool names_index_add(names_index *names, const char *name)
{
    try {
        // Room first, so that a name in the set always has its mark.
        if (names->taken.size() == names->taken.capacity())
            names->taken.reserve(2 * names->taken.capacity() + 8);
    } catch (const std::bad_alloc &) {
        return false;
    }
    size_t before = names->names.entries.size();
    if (text_set_add(names->names, text_key_of(name)) < 0)
        return false;
    if (names->names.entries.size() == before)
        return true;   // on the list already, or taken off it
    names->taken.push_back(0);
    ++names->present;
    return true;
}

bool names_index_take(names_index *names, const char *filename)
{
    long number = text_set_find(names->names, text_key_of(filename));
    if (number < 0 || names->taken[size_t(number)])
        return false;
    names->taken[size_t(number)] = 1;
    --names->present;
    return true;
}

void names_index_clear(names_index *names)
{
    std::fill(names->taken.begin(), names->taken.end(), 1);
    names->present = 0;
}

long names_index_size(const names_index *names)
{
    return names->present;
}

const char *names_index_next(const names_index *names, size_t *cursor)
{
    const std::vector<text_entry> &entries = names->names.entries;
    for (size_t number = *cursor; number < entries.size(); ++number) {
        if (!names->taken[number]) {
            *cursor = number + 1;
            return entries[number].text;
        }
    }
    *cursor = entries.size();
    return nullptr;
}
