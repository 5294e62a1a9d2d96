// velkhost's settings: command-line options, the environment they are handed
// on in, and the application object's attributes kept across runs.
#pragma once

#include <optional>
#include <string>

namespace velkhost {

enum class on_timeout { ask, skip, cancel, wait };

struct options {
    std::string prefs, local_root, user_root, au_registry, app, module;
    bool yes = false;
    bool json = false;
    bool verbose = false;   // every status on a terminal too
    bool no_wait = false;   // exit instead of waiting for another velkhost
    std::optional<on_timeout> timeout_answer;   // none: ask on a terminal, else wait
};

// The preferences folder of this run as an absolute path: the option (or
// VELK_PREFS), else $XDG_CONFIG_HOME/Velk, else $HOME/.config/Velk.
std::string prefs_folder(const options &opts);

// Puts every setting given into the environment (absolute paths), so that the
// host layer and the scanner program it launches see the same folders. The
// preferences folder goes there even when it is the default, so that the
// host layer works in the very folder whose lock this process holds.
void export_settings(const options &opts);

// The module file: the option, else vesper.so beside this program.
std::string module_file(const options &opts);

// <prefs>/velkhost.json: "vstscanmode" and an optional "islib" override.
struct saved_attributes {
    long long vstscanmode = 0;
    std::optional<long long> islib;
};
saved_attributes load_attributes(void);
// false when the file could not be written.
bool save_attributes(const saved_attributes &attrs);

}  // namespace velkhost
