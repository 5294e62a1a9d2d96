// velkhost's settings: command-line options, the environment they are handed
// on in, and what it keeps across runs in velkhost.json.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "host/system.h"

namespace velkhost {

enum class on_timeout { ask, skip, cancel, wait };

// The folder settings that velkhost remembers, so that a later command walks
// the folders of the one before instead of the defaults.
enum folder_setting : size_t { kLocalRoot, kUserRoot, kAuRegistry, kAppBundle, kFolderSettingCount };

struct folder_setting_names {
    const char *option;     // on the command line
    const char *help;       // its line in --help
    const char *key;        // in velkhost.json and in config's output
    const char *variable;   // what the host layer and the scanner read
    const char *title;      // in the line that says a root has changed
    bool root;              // its walk decides which records stay
};
extern const folder_setting_names kFolderSettings[kFolderSettingCount];

// A value per folder setting; none where nothing was given or saved.
using folder_values = std::array<std::optional<std::string>, kFolderSettingCount>;

struct options {
    std::string prefs, module;
    bool prefs_on_command_line = false;   // not only from VELK_PREFS
    // As given on the command line; an empty value forgets the saved one.
    folder_values folders;
    bool yes = false;
    bool json = false;
    bool verbose = false;   // every status on a terminal too
    bool no_wait = false;   // exit instead of waiting for another velkhost
    std::optional<on_timeout> timeout_answer;   // none: ask on a terminal, else wait

    bool folders_given() const;
};

// The preferences folder of this run as an absolute path: the option (or
// VELK_PREFS), else $XDG_CONFIG_HOME/Velk, else $HOME/.config/Velk.
std::string prefs_folder(const options &opts);

// Puts the preferences folder into the environment, even when it is the
// default, so that the host layer works in the very folder whose lock this
// process holds, and the scanner program it launches there too.
void export_prefs_folder(const options &opts);

// The variable that names the module file in place of the option.
#define VELKHOST_MODULE_VARIABLE "VELK_MODULE"
// The module file: the option, else the variable, else vesper.so beside
// this program.
std::string module_file(const options &opts);

// <prefs>/velkhost.json: "vstscanmode", an optional "islib" override and the
// saved folder settings (absolute paths, never empty).
struct saved_attributes {
    long long vstscanmode = 0;
    std::optional<long long> islib;
    folder_values folders;
};
// Reads <prefs>/velkhost.json into *attrs; "" when it could be used, a file
// that is not there included (nothing saved). Otherwise why it cannot be,
// for the one line that names the file, and *attrs holds nothing saved: a
// file that is no regular file of the folder's owner, cannot be read, is no
// JSON object (with the line and column of the fault) or holds an entry of
// the wrong type. Saving over such a file would lose what it holds.
std::string load_attributes(const std::string &prefs, saved_attributes *attrs);
std::string attributes_file(const std::string &prefs);
// Why host_open_own_file (host/system.h) refused a file velkhost keeps in
// the preferences folder, as part of the one line that names it: "it is a
// symbolic link, not a regular file", "it belongs to uid 1001, not to the
// preferences folder's owner (uid 1000)", ...
std::string own_file_fault(const host_own_file &file);
// false when the file could not be written; the file on disk is then as it was.
bool save_attributes(const saved_attributes &attrs);

// Where a folder setting of this run comes from.
enum class folder_source { option, saved, environment, fallback };

// A folder setting as this run uses it.
struct resolved_folder {
    std::string value;         // an absolute path; "" for no AudioUnit registry
    bool is_default = true;    // neither saved nor in the environment
    bool from_environment = false;
    folder_source source = folder_source::fallback;
};
using resolved_folders = std::array<resolved_folder, kFolderSettingCount>;

// Takes the given folder options into saved, as absolute paths; an empty one
// removes the saved value. True when saved changed.
bool remember_given_folders(const folder_values &given, folder_values *saved);

// Each setting: the saved value (given ones were taken into it first), else
// its environment variable (an empty one counts as unset), else the
// default. The default roots are the view of the Linux plug-in folders in
// the preferences folder (linuxview.h).
resolved_folders resolve_folders(const folder_values &saved, const folder_values &given, const std::string &prefs);

// The domains whose root is the Linux default: the view velkhost keeps.
bool linux_default_root(const resolved_folders &folders, folder_setting root);

// Why a root setting (a local or user root, the AudioUnit registry) of this
// value can give nothing to walk: "no such folder", "not a folder", "no such
// file"; "" when it can. A root that is not there would make the start-up
// delete the records of every plug-in it held.
std::string root_fault(folder_setting setting, const std::string &value);

// One line per root of this run, saved or from the environment, that
// root_fault refuses, naming where the value came from and how to mend it;
// none when all can be walked. The defaults are not checked.
std::vector<std::string> unusable_root_lines(const resolved_folders &folders, const std::string &prefs);

// One line per local or user root given on the command line that holds
// neither plug-in folder (Library/Audio/Plug-Ins/VST, VST3), as when a
// plug-in folder itself is given as the root. Told when given, the moment of
// a slip: a saved or inherited root that holds none (a user whose plug-ins
// are all in the other domain) would repeat the line at every run.
std::vector<std::string> empty_root_lines(const folder_values &given);

// Hands the settings on to the host layer and the scanner: each variable
// holds the value, or is unset where the value is the default.
void export_folders(const resolved_folders &folders);

// One line on the roots that differ from what was saved before this run,
// without its line end; "" when none does. A root of which nothing was saved
// is not compared.
std::string root_change_line(const folder_values &saved_before, const resolved_folders &now);

}  // namespace velkhost
