// What velkhost why reads, once: the walk of the plug-in folders, the
// scanner's files (known plug-ins and bookkeeping) and the records of the
// info folders. Reads only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "folderrules.h"
#include "scannerfiles.h"

namespace velkhost {

struct why_folders {
    std::string prefs, local_root, user_root;
    // How the commands it proposes begin: "velkhost", with the --prefs
    // option when one was given, so that each can be run as it stands.
    std::string program;
    // vstscanmode non-zero: a start-up writes no record of its own but
    // scans, so a new bundle's next step is a scan.
    bool complete_scanning = false;
    // The domains whose root is the view of the Linux plug-in folders.
    bool linux_local = false, linux_user = false;
};

struct why_world {
    std::string velkhost;   // the command line that reaches these folders again
    bool complete_scanning = false;
    std::string prefs;
    bool linux_local = false, linux_user = false;
    folder_walk_report walk;
    std::map<const format_rules *, known_file> known;
    std::map<const format_rules *, std::vector<record_info>> records;
    // The record file each PLUGIN element is imported into, by format and element.
    std::map<const known_plugin *, std::string> import_names;
    bookkeeping notes;
};

why_world read_world(const why_folders &folders);

// The format of a PLUGIN element's format attribute ("VST"), or none.
const format_rules *format_of_word(const std::string &word);
// The last name of a path, trailing slashes left aside.
std::string base_name(const std::string &path);
// Links not followed: a broken link is still something at that path.
bool on_disk(const std::string &path);
std::string canonical_or_empty(const std::string &path);
// A name or category as the import forms a record file name of it.
std::string bars_to_underscores(std::string text);
// The top plug-in folder of that format in that root ("local", "user"), or "".
std::string top_folder_of(const why_world &world, const format_rules *format, const char *root);

}  // namespace velkhost
