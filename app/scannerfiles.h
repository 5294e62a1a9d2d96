// What the scanner program leaves in the preferences folder, as velkhost
// reads it: the known-plug-ins files (PLUGIN, BLACKLISTED and PASSEDOVER
// elements), its bookkeeping file with the reason each blacklisted bundle
// is kept for, and the plug-in info records of the info folders. Reads only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "folderrules.h"

namespace velkhost {

struct known_plugin {
    std::string name, manufacturer, file, format;
    std::optional<std::string> category;
    std::optional<long long> described_ms;   // infoUpdateTime: when it was probed
};

struct known_file {
    std::string path;
    bool present = false;   // a file that can be read
    long long mtime = 0;    // seconds since the epoch
    std::vector<known_plugin> plugins;
    std::vector<std::string> blacklisted;   // the ids, in file order
    std::vector<std::string> passed_over;   // bundle paths
};
// A missing or unreadable file is not present and holds nothing.
known_file read_known_file(const std::string &prefs, const format_rules &format);

// The "blacklisted" note of a bundle (contract/scanner_contract.h).
struct blacklist_note {
    std::string reason, detail, at;
    std::optional<long long> signal;
    std::optional<double> seconds;
    std::string json;   // the note's object as the file holds it, unknown members included
};

struct bookkeeping_entry {
    std::optional<long long> probe_ms;
    std::optional<blacklist_note> blacklisted;
};
// By bundle path; a missing or broken file gives none, a malformed member is
// left out.
using bookkeeping = std::map<std::string, bookkeeping_entry>;
bookkeeping read_bookkeeping(const std::string &prefs);

// "crashed (signal 11, Segmentation fault)", "timed out after 30 s", ...;
// "no reason kept" without a note.
std::string reason_text(const blacklist_note *note);
// The same in a few words, for a listing: "crashed: signal 11", "skipped".
std::string reason_short(const blacklist_note *note);
// The note's object, or null.
std::string reason_json(const blacklist_note *note);

// The name the blacklist file lists a BLACKLISTED id by, when the id is a
// path whose folder exists: its file name; else the id whole
// (import/blacklist.cpp; an AudioUnit's component name is not looked up).
std::string blacklist_entry_name(const std::string &id);

// The notes of a format's blacklist entries by the name each is listed by,
// in the known-plug-ins file's order, which is the blacklist file's.
struct blacklist_reasons {
    std::map<std::string, std::vector<std::optional<blacklist_note>>> by_name;
    std::map<std::string, size_t> taken;
    // The next entry of that name: false when the known-plug-ins file lists
    // none (left), else true with its note, or none when it has none.
    bool take(const std::string &name, std::optional<blacklist_note> *note);
};
// list_word: vst, vst3 or au.
blacklist_reasons read_blacklist_reasons(const std::string &prefs, const std::string &list_word);

// A plug-in info record.
struct record_info {
    std::string file;   // its file name in the info folder
    std::string plug_name, manu_name, juce_id;
    std::optional<std::string> category;
};
// The records of a format's info folder, in the folder's order; a record
// that cannot be read is left out.
std::vector<record_info> read_records(const std::string &prefs, const format_rules &format);

// "YYYY-MM-DDTHH:MM:SSZ" of seconds since the epoch, in UTC.
std::string utc_time(long long seconds);

}  // namespace velkhost
