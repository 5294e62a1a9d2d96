// The names list of one info folder and the index that finds its entries, so
// that a writer's take does not walk the list.
//
// Invariant: from names_index_new to names_index_free the index mirrors its
// list. Every entry on the list has a slot in the table, holding the position
// that the Fenwick tree turns into the entry's present index; an entry taken
// off keeps its slot without a text and no longer counts in the tree. The list
// holds each text once, as a folder walk yields it. Only the calls below change
// the list, each keeping the index in step in the same call; everyone else only
// reads it. The scan context owns one per format, made and freed with it.
#pragma once

#include <vector>

#include "host/host.h"

struct names_index {
    linklist *list;                   // host string objects, in the folder walk's order
    std::vector<const char *> texts;  // each entry's own text, by its position when the index was made;
                                      // none once the entry is taken
    std::vector<long> tree;           // Fenwick tree, 1-based: how many of those entries are on the list
    std::vector<long> slots;          // open-addressing table of positions, -1 empty; a power of two
};

// Takes the list over and indexes it; a later entry equal to an earlier one
// leaves the list. None when memory runs out, and the list is freed then.
names_index *names_index_new(linklist *list);
// Frees the list, its entries and the index; accepts none.
void names_index_free(names_index *names);
// Takes the entry equal to filename off the list, the others keeping their
// order; false when there is none. A failed deletion leaves both as they were.
bool names_index_take(names_index *names, const char *filename);
// Takes every entry off the list.
void names_index_clear(names_index *names);
