// Dictionaries: ordered symbol-keyed values, stored as files.
//
// File form: one JSON object. Strings are JSON strings, integers JSON
// integers, floats JSON numbers with a fraction, symbols JSON strings,
// arrays (atom arrays) JSON arrays. Reading gives strings as string values.
// dictionary_write writes a temporary file in the same folder and renames it
// over the target, so a reader never sees half a file.
#pragma once

#include "host/atoms.h"
#include "host/containers.h"
#include "host/types.h"

extern "C" {
#pragma GCC visibility push(default)

struct dictionary;

dictionary *dictionary_new(void);
// Each append replaces an entry of the same key in place, or adds one at the end.
host_err dictionary_appendstring(dictionary *d, symbol *key, const char *value);
host_err dictionary_appendlong(dictionary *d, symbol *key, long long value);
host_err dictionary_appendfloat(dictionary *d, symbol *key, double value);
host_err dictionary_appendsym(dictionary *d, symbol *key, symbol *value);
// The dictionary takes ownership of the array.
host_err dictionary_appendatomarray(dictionary *d, symbol *key, void *array);
// The dictionary takes ownership of the nested dictionary.
host_err dictionary_appenddictionary(dictionary *d, symbol *key, void *value);

long dictionary_hasentry(dictionary *d, symbol *key);     // 1 when present
long dictionary_getentrycount(dictionary *d);
// Keys in entry order; *keys is allocated with sysmem_newptr, freed by the caller.
host_err dictionary_getkeys(dictionary *d, long *count, symbol ***keys);
// A string or symbol entry; the text belongs to the dictionary. 0 on success.
host_err dictionary_getstring(dictionary *d, symbol *key, const char **value);
host_err dictionary_getlong(dictionary *d, symbol *key, long long *value);
host_err dictionary_getfloat(dictionary *d, symbol *key, double *value);
// A symbol or string entry as a symbol; def when missing or of another type.
symbol *dictionary_getdefsym(dictionary *d, symbol *key, symbol *def);
// A number entry as a float; def when missing or of another type.
double dictionary_getdeffloat(dictionary *d, symbol *key, double def);
// The atoms of an array entry (a single value gives one atom), copied into a
// new array from sysmem_newptr that the caller frees. Objects in them stay the
// dictionary's. 0 on success.
host_err dictionary_copyatoms(dictionary *d, symbol *key, long *count, atom **atoms);
// Gives the entry as one atom (arrays: fails). 0 on success.
host_err dictionary_getatom(dictionary *d, symbol *key, atom *value);

// 0 on success with *d a new dictionary; non-zero (and *d none) when the file
// is missing, unreadable or not such an object. Never crashes.
// A file larger than HOST_MAX_DICTIONARY_FILE_BYTES, or one that is not a
// regular file (a pipe, a device), is not read: it fails as an unreadable
// one does, without waiting and without filling memory.
host_err dictionary_read(const char *filename, path_id path, dictionary **d);
// The host's bound on any dictionary file read whole: above every kind that
// its readers bound more tightly (host_dictionary_read).
#define HOST_MAX_DICTIONARY_FILE_BYTES ((size_t)64 << 20)
// As dictionary_read, within max_bytes (at most the host's bound), telling
// why it failed: 0 with *d a new dictionary, else an errno value with *d none:
// ENOENT no file there, EINVAL not a regular file, EFBIG larger than
// max_bytes, EBADMSG not one JSON object in UTF-8, or the open's or read's
// own. host_dictionary_error_text words it for a message.
int host_dictionary_read(const char *filename, path_id path, size_t max_bytes, dictionary **d);
const char *host_dictionary_error_text(int err);
host_err dictionary_write(dictionary *d, const char *filename, path_id path);
// The dictionary as JSON text, allocated with sysmem_newptr.
char *dictionary_tojson(dictionary *d);

// A maintenance run of the records, from begin to end: within it each
// dictionary file is read from disk once, and later reads of the same file
// give what the first gave, or what the process itself wrote there since
// (dictionary_write, path_deletefile). A change that another process makes
// to a file during the run is seen after the run. Runs may nest; the
// outermost end closes it. Call them in pairs, from the run's thread.
void dictionary_filecache_begin(void);
void dictionary_filecache_end(void);

#pragma GCC visibility pop
}  // extern "C"
