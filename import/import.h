// Known-plug-ins import, blacklist file, AudioUnit identifier check.
#pragma once

#include <cstddef>

#include "host/host.h"
#include "infostore/infostore.h"

// Imports each format's known-plug-ins file that the scanner left whole (no
// guard file) into the context's info folders.
void vesper_finishscan(scan_context *context);
// The post-scan import, in the form defer_low takes: a new context, the
// import, and the deletion of every record that no file claimed.
void vesper_finishscan_fn(void *obj, symbol *s, long count, atom *atoms);

void vesper_scanxml(const char *filename, path_id prefs, names_index *names, path_id info_folder);
// The counts vesper_scanxml makes of PLUGIN elements, in the forms that
// callers outside the import take: a new table from each interned name to
// the elements that carry it (freed with hashtab_chuck), and the number of
// distinct categories among the elements of one name. Names are compared as
// the import compares them, in their UTF-8 form.
hashtab *vesper_xml_getnamecounts(linklist *elements);
long vesper_xml_getcatcountforname(linklist *elements, const char *name);
bool vesper_au_shouldskip(const char *identifier);

// One character of a code text (length bytes) into *byte: the UTF-8 of a
// character U+0080 to U+00FF gives that value, any other byte itself. Gives
// the bytes the character takes, 0 when length is 0.
size_t vesper_au_codechar(const char *text, size_t length, uint8_t *byte);
// A four-character code from the first four characters of a text of length
// bytes (first the most significant), each read by vesper_au_codechar; a
// shorter text is filled up with zero bytes.
uint32_t vesper_au_code(const char *text, size_t length);

// Deletes the info folder's blacklist file when there is one.
void vesper_blacklist_delete(path_id info_folder);
// Writes the blacklist file from BLACKLISTED elements (document order), one entry
// per non-empty id; the array may stay empty. It replaces the old file only
// when it is written whole; a failed write leaves the old one and is not
// reported.
void vesper_blacklist_write(linklist *blacklisted, path_id info_folder);
// The entry for one blacklisted id into out (NAME_SIZE bytes): an AudioUnit
// id's registered plug-in name, else the file name of the id taken as a path,
// else the id itself; made UTF-8.
void vesper_blacklist_entry(const char *id, char *out);
