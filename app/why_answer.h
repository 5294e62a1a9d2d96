// velkhost why's answer as one plain structure: the query, the folders the
// walk looks in, and for each bundle or plug-in it names what every file
// says of it and what to do next, each fact with the sentence that tells
// it. why_print writes it as lines or as one JSON object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "why_subject.h"

namespace velkhost {

// A top plug-in folder the walk looks in.
struct answer_folder {
    std::string format, root, folder;
    bool exists = false;
};

// The verdicts of a sighting besides the walk's reasons to pass a bundle
// over ("too-deep", ...).
inline constexpr char kFoundVerdict[] = "found";
inline constexpr char kOutsideRootsVerdict[] = "outside-roots";

// What the walk made of the bundle at one place, or that no plug-in folder
// holds it.
struct answer_sighting {
    std::string verdict;               // kFoundVerdict, a reason to pass it over, or kOutsideRootsVerdict
    std::optional<std::string> root;   // none outside the roots
    std::string path, text;
};

// Where the walk found it.
struct answer_found {
    std::string root, path, manu_folder;
};

struct answer_record {
    std::string file;   // in the preferences folder: "VSTs/Echo.vstinfo"
    std::string text;   // what it holds, or that it is not there
    bool written = false;
    // Of a written record, as shown:
    std::string plug_name, manu_name, juce_id;
    std::optional<std::string> category, kind;
    std::vector<std::string> shared_with;
    std::optional<std::string> renamed;   // why it is not named as its plug-in is
};

// A PLUGIN element of the scanner's file, as shown.
struct answer_described {
    std::string name, manufacturer;
    std::optional<std::string> category;
    std::string when, text;
};

struct answer_blacklisting {
    std::string note_json;   // the bookkeeping's note, or null
    std::string text;
    std::optional<std::string> at;
};

// Where it is installed in the Linux plug-in folders.
struct answer_installed {
    std::string path;
    std::optional<std::string> folder, source;   // none: no Linux folder listed now holds it
    bool in_view = true, exists = true, takes = true;
    std::string text;
};

struct answer_step {
    std::optional<std::string> command;   // none: advice alone
    std::string note;
};

struct answer_plugin {
    std::string format, title, bundle;
    bool gone = false;
    std::optional<answer_installed> installed;
    std::vector<answer_sighting> sightings;
    std::optional<answer_found> found;
    // A bundle of the folders (not an AudioUnit) that the walk did not find.
    bool missed_by_walk = false;
    std::string where;   // what the sightings leave unsaid of where it is, or ""
    std::optional<std::string> renamed;   // why the walk's record is not named as the bundle is
    std::vector<answer_record> records;
    std::string scanner_state, scanner_file;
    std::string scanner_text;   // the scanner's verdict when it described none
    std::vector<answer_described> described;
    std::optional<answer_blacklisting> blacklisted;
    std::vector<answer_step> next;
};

struct why_answer {
    std::string query;
    std::optional<bool> path_exists;   // none: the query is no path
    std::string absolute;              // a path's absolute form
    std::string program;               // how the commands it proposes begin
    std::vector<answer_folder> walked;
    // The Linux folders the view shows, when a domain uses them: "~/.vst, ...".
    std::vector<std::string> linux_folders;
    std::optional<std::string> did_you_mean;   // when nothing is named so: a near name, if any
    std::vector<answer_plugin> plugins;
};

why_answer describe_answer(const why_world &world, const query_forms &q, const std::vector<subject> &subjects);

}  // namespace velkhost
