// Record file names that two plug-ins of one run would share. Each writer
// that names records after plug-ins (the AudioUnit scan, the import) first
// forms every file name as usual, then settles the few that clash: the first
// plug-in of such a name keeps it, the others are numbered. The order is the
// plug-ins' own, never the order the writer met them in, so a rerun over the
// same plug-ins gives every record the same file again.
#pragma once

#include <cstdint>
#include <vector>

#include "host/host.h"
#include "infostore/textset.h"

// One plug-in of a clashing file name: what its name is formed from, and what
// orders it among the others.
struct record_claim {
    const char *plug_name;     // the plug-in's name
    const char *name;          // the name its file name is formed from
    const char *word;          // the word its file name takes, or none
    const char *identifier;    // juce_id, ordered from its first '/'
    const char *category;      // none: empty
    const char *manufacturer;  // none: empty
    const char *suffix;
    size_t item;               // the writer's number for the plug-in
    char filename[NAME_SIZE];  // settled
};

// The numbers (in files) of the file names that two or more items claim, in
// byte order of the names. claimed holds each item's file number, or -1 for
// an item that gets no record.
std::vector<int32_t> vesper_clashing_files(const text_set &files, const std::vector<int32_t> &claimed);

// Settles one clashing file name among its claims, whose order on entry does
// not matter: plug-ins whose name takes no word come first, then they go by
// identifier, plug-in name, category and manufacturer. The first keeps shared; each
// next one takes " (2)", " (3)", ... after its name and word, the lowest
// number whose file name is not in taken. Claims equal in all of these are
// one plug-in listed twice, and share a file. The numbered names join taken.
// False when memory runs out.
bool vesper_settle_clash(std::vector<record_claim> &claims, const char *shared, text_set &taken);

// Settles a whole run at once, as its writers do one clashing name at a
// time: each claim's filename holds its file name as first formed, and on
// return its own. The clashing names go in byte order, each among the names
// of the whole run; item is not read. False when memory runs out, with some
// claims perhaps settled.
bool vesper_settle_claims(std::vector<record_claim> &claims);
