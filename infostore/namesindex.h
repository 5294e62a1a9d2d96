// The names list of one info folder: the file names of the records it held
// when the run began, in the folder walk's order, each kept once with its
// length and hash, so that a writer's take is one lookup and a comparison
// never measures a name again.
//
// Invariant: a name is on the list from names_index_add until a take or a
// clear takes it off; a taken name keeps its entry (and its place in the
// order) but is never found or given again. The scan context owns one per
// format, made and freed with it.
#pragma once

#include <cstdint>
#include <vector>

#include "infostore/textset.h"

struct names_index {
    text_set names;              // every name added, by number in the order added
    std::vector<uint8_t> taken;  // by number: taken off the list
    long present;                // names still on the list
};

// An empty list; none when memory runs out.
names_index *names_index_new(void);
// Frees the list; accepts none.
void names_index_free(names_index *names);
// Puts name at the end of the list. A name on it already, or taken off it,
// is left out: the list holds each name once, where it came first. False
// when memory runs out, and the list is as it was then.
bool names_index_add(names_index *names, const char *name);
// Takes the name equal to filename off the list, the others keeping their
// order; false when there is none.
bool names_index_take(names_index *names, const char *filename);
// Takes every name off the list.
void names_index_clear(names_index *names);
// How many names are still on the list.
long names_index_size(const names_index *names);
// The names still on the list, in order: the one at or after *cursor, which
// then points past it; none at the end. Start with *cursor 0.
const char *names_index_next(const names_index *names, size_t *cursor);
