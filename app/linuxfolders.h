// Where the plug-ins of a Linux machine are installed: the folders that
// Linux hosts look in, from the environment or by their default. velkhost
// presents what they hold to the module as the local and user domains
// (linuxview.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velkhost {

enum class linux_family { vst2, vst3 };

struct linux_folder {
    std::string path;        // absolute, as listed; links are not resolved
    linux_family family;
    bool user;               // in the user's home: the user domain; else the local one
    const char *source;      // "LXVST_PATH", "VST_PATH", "VST3_PATH", or kLinuxDefault
};

// The source of a folder that no variable names.
inline constexpr const char *kLinuxDefault = "Linux default";

// The folders in search order. VST 2: the folders of LXVST_PATH, then of
// VST_PATH, when either is set (colon-separated; entries that are empty or
// not absolute are left out); else ~/.lxvst, ~/.vst, then /usr/local/lib
// and /usr/lib, each with lxvst before vst, and the lib64 forms of those
// where they exist. VST 3: the folders of VST3_PATH, else ~/.vst3,
// /usr/local/lib/vst3, /usr/lib/vst3 (and lib64). Read from the environment
// at each call; a folder need not exist.
std::vector<linux_folder> linux_plugin_folders();

// The paths of the folders of the domains asked for, and of one family
// when given, in search order, joined by ", " for a line; "" for none.
std::string joined_linux_folders(bool local, bool user, std::optional<linux_family> family = std::nullopt);

// The variables that name the folders, for the help and the lines that say
// how to give others.
inline constexpr const char *kLinuxPathVariables[] = {"LXVST_PATH", "VST_PATH", "VST3_PATH"};

}  // namespace velkhost
