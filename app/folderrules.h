// The fast scan's folder rules, told from outside the module: which bundles
// its walk of the plug-in folders takes, which it passes over and why, and
// the record file each one it takes is written to. velkhost's `why` answers
// by these. The rules themselves are the module's own, linked in from
// vesper_rules (scan/walkrules.h, infostore/records.h, infostore/clashes.h,
// objects/listkinds.h); what is here walks the folders by their paths and
// gives the rules C++ texts. A test compares the result with the records a
// real start-up writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scan/walkrules.h"

namespace velkhost {

// One format of the folder walk, with its files in the preferences folder.
struct format_rules {
    const char *word;            // "VST": the top folder's name, the status lines' format
    const char *bundle_suffix;   // ".vst", compared with case
    const char *info_folder;     // "VSTs"
    const char *record_suffix;   // ".vstinfo"
    const char *known_file;      // "VST_Scanned_64.xml"
    const char *list_word;       // "vst", as velkhost list names it
    const vst_family *family;    // the rules of its folder walk; none for the AudioUnits
};
extern const format_rules kVSTRules, kVST3Rules, kAURules;
// The formats of the folder walk (VST, VST3); the AudioUnits have none.
inline const format_rules *const kWalkedFormats[] = {&kVSTRules, &kVST3Rules};
inline const format_rules *const kAllFormats[] = {&kVSTRules, &kVST3Rules, &kAURules};

// Sub-folders below a top plug-in folder that the walk enters, at the most.
inline constexpr int kMaxFolderDepth = int(::kMaxFolderDepth);

enum class sighting_verdict {
    found,          // a record is kept or written for it
    suffix_case,    // "Foo.VST": the suffix differs in case
    other_format,   // "Foo.vst3" in the VST folders, or "Foo.vst" in the VST3 ones
    not_a_folder,   // a file, not a bundle folder
    too_deep        // below a folder deeper than kMaxFolderDepth
};

// A folder entry whose name ends in a bundle suffix (any case) that the walk
// of one format met, and what it made of it.
struct bundle_sighting {
    const format_rules *walk;   // the walk that met it
    const char *root;           // "local" or "user"
    std::string path;           // the folder's own path (links resolved) and the entry
    std::string entry;          // the entry's name as it stands
    sighting_verdict verdict;
    // found only:
    std::string plug_name;      // the name less its suffix, made UTF-8
    std::string manu_name;      // the name the walk entered the holding folder by
    std::string record_file;    // its record's file name in the info folder
    std::string renamed;        // why the record's name is not the bundle's, or ""
};

struct top_folder {
    const format_rules *format;
    const char *root;
    std::string path;
    bool exists;
};

struct folder_walk_report {
    std::vector<top_folder> tops;   // every plug-in folder looked for, in walk order
    std::vector<bundle_sighting> sightings;
};

// Walks the VST and VST3 folders of both roots as the fast scan does; reads
// only. A folder that cannot be read adds nothing.
folder_walk_report walk_plugin_folders(const std::string &local_root, const std::string &user_root);

// Whether path is a folder, links followed.
bool is_folder(const std::string &path);
// Whether path lies below folder (not folder itself), compared as texts; no
// path lies below "".
bool path_under(const std::string &path, const std::string &folder);

// A file name without its last suffix ("Echo.vst" gives "Echo"); a name that
// begins with its only dot is kept whole.
std::string stem_of(const std::string &name);

// A record's file name for base, escaped when asked ('/', '\', ':' as
// "&#47;", "&#92;", "&#58;"), cut at a UTF-8 character so that the whole
// name fits 255 bytes with its suffix (vesper_recordfilename).
std::string record_file_name(const std::string &base, bool escape, const char *suffix);
// The same for a name shared by plug-ins of different categories: name, "_"
// and the word; a long name gives way to the word (vesper_recordfilename_word).
std::string record_file_name_word(const std::string &name, const std::string &word, bool escape,
                                  const char *suffix);

// One plug-in's record file name, and what orders it among the plug-ins of
// its run that would share that file (infostore/clashes.h).
struct named_record {
    std::string plug_name;      // the plug-in's name
    std::string name;           // the name its file name is formed from
    std::optional<std::string> word;
    std::string identifier;     // juce_id, ordered from its first '/'
    std::string category, manufacturer;
    const char *suffix;
    std::string file;           // in: as first formed; out: its own
};
// Gives each plug-in of one run a file of its own: of those that would share
// one, plug-ins whose name takes no word come first, then by identifier,
// plug-in name, category and manufacturer; the first keeps the file, each
// next takes the lowest " (2)", " (3)", ... that no file of the run has.
// Equal ones are one plug-in and share (vesper_settle_claims). Throws
// std::bad_alloc when memory runs out.
void settle_record_files(std::vector<named_record> &records);

// Text made well-formed UTF-8 (a byte that starts no character as U+FFFD).
std::string utf8_valid(const std::string &text);

// The bytes that velkhost shows of a text read from a file (a name, a
// category, a loader's message): a few lines of a terminal at the most, and
// NAME_SIZE, so that no name the module keeps is ever cut.
constexpr size_t kMaxShownTextBytes = size_t(NAME_SIZE);
// Of a path: the longest a file's path can be (PATH_MAX), so that a path
// shown can still be given back to a command.
constexpr size_t kMaxShownPathBytes = 4096;
// Text made well-formed UTF-8 and, when longer than limit bytes, cut on a
// character's boundary and ended with "…" (within limit bytes, the mark
// included).
std::string shown_text(const std::string &text, size_t limit = kMaxShownTextBytes);

// How the listing sorts a record: "instrument" when its category holds
// Synth, Generator or Instrument (case included), "effect" for any other
// category, "" for a record without one (vesper_category_is_instrument).
const char *listed_kind(const std::string *category);

}  // namespace velkhost
