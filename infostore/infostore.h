// Plug-in info records, info folders and the scan context.
#pragma once

#include "host/host.h"
#include "infostore/records.h"

struct names_index;   // infostore/namesindex.h

// One run's info folders, each with the names of the records it held when the
// run began; a folder of 0 has no names. The context owns the names lists and
// frees them in vesper_context_cleanup.
struct scan_context {
    path_id vst_folder;
    names_index *vst_names;
    path_id vst3_folder;
    names_index *vst3_names;
    path_id au_folder;
    names_index *au_names;
};

// Finds or makes the info folder in the preferences folder, writes its path
// ID into *field (0 when there is none) and gives the names of the records
// of type it holds, in the host's walk order; none when *field is 0.
names_index *vesper_getinfonames(const char *folder, uint32_t type, path_id *field);
// Takes the entry equal to filename, byte for byte, off names (none:
// nothing); no entry is no error.
void vesper_takename(names_index *names, const char *filename);
// Empties a names list so that the run deletes none of that format's records:
// for a run that could not see every plug-in of the format. Posts why, once.
void vesper_keepall(names_index *names, const char *format_word, const char *what, const char *reason);
void vesper_addpaths(scan_context *context);
void vesper_context_cleanup(scan_context *context, long delete_flag);
// Makes a context with the three formats' folders and names, as
// vesper_getinfonames finds and lists them; none on failure. A format whose
// list cannot be made is left out: folder 0, no names.
scan_context *vesper_context_new(void);

// The bounds of what the module reads whole of its own files. Past them a
// file is not read: it counts as unreadable, and one console line names it.
// A record holds a few names (at most NAME_SIZE bytes each), an identifier
// (at most PATH_SIZE) and the scanner's category: a few KiB even with every
// byte escaped as JSON's \u0000; 1 MiB is far beyond any record written.
constexpr size_t kMaxRecordBytes = size_t(1) << 20;
constexpr const char kMaxRecordBytesText[] = "1 MiB";
// A blacklist file lists names of at most NAME_SIZE bytes: 100,000
// blacklisted bundles, all of the longest name, take about 52 MB (the
// bench's 100,000 plug-ins blacklist 53, a few KiB); 64 MiB, the host's own
// bound on a dictionary file.
constexpr size_t kMaxBlacklistBytes = size_t(64) << 20;
constexpr const char kMaxBlacklistBytesText[] = "64 MiB";
static_assert(kMaxBlacklistBytes <= HOST_MAX_DICTIONARY_FILE_BYTES && kMaxRecordBytes <= kMaxBlacklistBytes);
// dictionary_read within those bounds: 0 with *d a new dictionary, or
// non-zero with *d none when the file is missing, refused or unreadable.
host_err vesper_readrecord(const char *filename, path_id folder, dictionary **d);
host_err vesper_readblacklist(path_id folder, dictionary **d);

// Writes a record with dictionary_write; a failure is counted against the
// folder for the one console line per format that the run's clean-up posts.
host_err vesper_writerecord(dictionary *record, const char *filename, path_id folder);
// Posts the folder's count of failed writes, if any, and clears it.
void vesper_report_writefailures(path_id folder, const char *format_word);
