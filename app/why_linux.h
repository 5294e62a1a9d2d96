// What velkhost why tells of the Linux plug-in folders: the bundle of the
// view that a real path stands for, and where a plug-in of the view really
// lives. The view is velkhost's own (linuxview.h), so the user's words are
// the Linux paths, and so are the steps it proposes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "linuxfolders.h"

namespace velkhost {

// Where a plug-in is installed in the Linux plug-in folders.
struct linux_place {
    std::string path;     // as found in the Linux folder
    std::string folder;   // the Linux folder it is under, first in search order; "" when none now lists it
    std::string source;   // where that folder comes from: "LXVST_PATH", ..., or kLinuxDefault
    bool in_view = true;  // false: installed since the last command that walked the folders
    bool takes = true;    // false: nothing the view takes as a plug-in (a plug-in is a .so, .vst or .vst3)
    bool exists = true;   // false: removed since the last command that walked the folders
};

// The bundle paths of the view (its own spelling and with the links of the
// preferences folder resolved) that stand for a path the user gave: the
// library or bundle found in a Linux folder, any other path of it, a folder
// Name.vst that holds Name.so, or a file inside a bundle; empty for none.
std::vector<std::string> view_bundles_for(const std::string &prefs, const std::string &absolute);

// Where a bundle of the view is installed; none for a bundle elsewhere.
std::optional<linux_place> place_of_view_bundle(const std::string &prefs, const std::string &bundle, bool vst3);

// A path that the view does not hold but that lies in a Linux folder of a
// domain that uses them (local, user): installed since the last command,
// or nothing the view takes; none for a path elsewhere.
std::optional<linux_place> place_outside_view(const std::string &absolute, bool local, bool user);

// "/usr/lib/vst/x.so (in /usr/lib/vst, a Linux default folder)".
std::string place_text(const linux_place &place);

// The variables that name the folders of that format: "LXVST_PATH or VST_PATH".
const char *linux_variables_of(bool vst3);

}  // namespace velkhost
