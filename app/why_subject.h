// The bundles and AudioUnit identifiers a why query names: the query's
// forms, and what is known of each subject once gathered.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "why_linux.h"
#include "why_world.h"

namespace velkhost {

// The query in the forms a bundle can be named by.
struct query_forms {
    std::string text;
    bool is_path = false;
    std::string absolute, canonical;
    // The bundle of the view that a Linux path stands for, in its spellings.
    std::vector<std::string> view_bundles;

    explicit query_forms(const std::string &q);
    bool names_path(const std::string &path) const;
};

// A record file that a bundle's plug-in is written to, and who else is.
struct mapped_record {
    std::string file;                     // in the info folder
    const record_info *record = nullptr;  // none: not written yet
    std::vector<std::string> shared_with; // the other bundles of that file name
    std::string renamed;                  // why the file is not named as the plug-in is, or ""
};

// What one bundle (or one AudioUnit identifier) is, gathered from every file.
struct subject {
    const format_rules *format;
    std::string bundle;   // a bundle path, an AudioUnit identifier, or a record's name
    std::vector<const bundle_sighting *> sightings;
    bool outside = false;   // a path given that no plug-in folder holds
    bool gone = false;      // a bundle path that the files name but that is not on disk
    std::vector<const known_plugin *> described;
    bool passed_over = false;
    bool blacklisted = false;
    const blacklist_note *note = nullptr;
    // The records it maps to: one per plug-in the scanner described in it
    // (a VST3 bundle may hold several), else the walk's one.
    std::vector<mapped_record> records;
    // Where it is installed in the Linux plug-in folders, for a bundle of
    // the view or a path in a Linux folder that the view does not hold yet.
    std::optional<linux_place> installed;
};

// The bundles and identifiers the query names, each once, with their
// format and name alone (gather, why_gather.h, fills in the rest).
std::vector<subject> match_subjects(const why_world &world, const query_forms &q);

// The walk's sighting that found it, or none.
const bundle_sighting *found_sighting(const subject &s);

// A name that nothing has may be a slip: the known name it differs from in
// case alone, else the nearest within two edits; "" for none.
std::string nearest_name(const why_world &world, const std::string &query);

}  // namespace velkhost
