// Plug-in info records, info folders and the scan context.
#pragma once

#include "host/host.h"

struct names_index;   // infostore/namesindex.h

struct info_format {
    const char *folder;    // "VSTs"
    const char *suffix;    // ".vstinfo"
    uint32_t type;         // TYPE_VSTINFO
    const char *volume;    // "Z58_VST:/"
    const char *word;      // "VST", as console lines name the format
};
extern const info_format kInfoVST, kInfoVST3, kInfoAU;

// The blacklist file of an info folder: the import writes it, the listing reads it.
extern const char *const kBlacklistFile;   // "_Blacklisted.json"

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

// base (escaped when escape is true: '/' -> "&#47;", '\' -> "&#92;",
// ':' -> "&#58;") followed by suffix, within NAME_SIZE bytes; a name too
// long is shortened at a UTF-8 character boundary so that the suffix stays
// whole.
void vesper_recordfilename(const char *base, bool escape, const char *suffix, char *out);
// The name of a record whose plug-in shares its name: name, "_" and the
// distinguishing word (both escaped when escape is true), then suffix, within
// the bound of vesper_recordfilename. A name too long is shortened (at a UTF-8
// character boundary, never inside an escape) so that "_", the whole word and
// the suffix stay; only a word that alone does not fit is cut.
void vesper_recordfilename_word(const char *name, const char *word, bool escape, const char *suffix, char *out);
// The name of a record whose file name another plug-in of the run has
// already: name, "_" and word when there is a word, then " (number)" and
// suffix, within the same bound. The number and the suffix stay whole; the
// rest gives way as in vesper_recordfilename_word.
void vesper_recordfilename_numbered(const char *name, const char *word, long number, bool escape,
                                    const char *suffix, char *out);
