// Known-plug-ins import, blacklist file, AudioUnit identifier check.
#pragma once

#include <cstddef>

#include "host/host.h"

void vesper_scanxml(const char *filename, path_id prefs, linklist *names, path_id info_folder);
hashtab *vesper_xml_getnamecounts(linklist *elements);
long vesper_xml_getcatcountforname(linklist *elements, const char *name);
bool vesper_au_shouldskip(const char *identifier);

// A four-character code from the first four of length bytes (first the most
// significant); a shorter text is filled up with zero bytes.
uint32_t vesper_au_code(const char *bytes, size_t length);

// The blacklist file of an info folder.
extern const char *const kBlacklistFile;   // "_Blacklisted.json"
// Deletes the info folder's blacklist file when there is one.
void vesper_blacklist_delete(path_id info_folder);
// Writes the blacklist file from BLACKLISTED elements (document order), one entry
// per non-empty id; the array may stay empty. A failed write is not reported.
void vesper_blacklist_write(linklist *blacklisted, path_id info_folder);
// The entry for one blacklisted id into out (NAME_SIZE bytes): an AudioUnit
// id's registered plug-in name, else the file name of the id taken as a path,
// else the id itself.
void vesper_blacklist_entry(const char *id, char *out);
