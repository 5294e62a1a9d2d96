// The view of the Linux plug-in folders that the module walks as its local
// and user domains: <prefs>/LinuxPlugIns/{local,user}, the roots the host
// layer takes when none is given (host/settings.h), each holding
// Library/Audio/Plug-Ins/VST and VST3 as the module and the scanner read
// them. The module's algorithm stays as it is; velkhost brings the view in
// step before each command that walks it.
//
// In the view, a bare VST 2 library <folder>/<sub>/<Name>.so is the bundle
// VST/<sub>/<Name>.vst, a folder that holds Contents/x86_64-linux/<Name>.so,
// a link to the library; a bundle found as one (a VST 3 bundle, a VST 2
// bundle with its Contents folder) is a folder of its name at VST3/<sub>/ or
// VST/<sub>/ whose Contents links to the bundle's own. Every bundle of the
// view is a folder of the view's own, so that the module finds it as a
// bundle while what it stands for cannot be reached, and keeps its record.
// A folder named <Name>.vst without Contents (as some packages install)
// makes no sub-folder of its own. One library or bundle reached by
// two paths (a link, a folder listed twice) is one plug-in: the path that
// is its own wins, else the first in search order. Of two plug-ins that
// would take one place, the first in search order does, as on a search path.
#pragma once

#include <string>
#include <vector>

#include "linuxfolders.h"

namespace velkhost {

// <prefs>/LinuxPlugIns, and the root of one domain in it.
std::string linux_view_folder(const std::string &prefs);
std::string linux_view_root(const std::string &prefs, bool user);

// A Linux folder, or one below it, that could not be read to its end.
struct unread_folder {
    std::string path;
    int error;     // errno
};

struct view_sync_report {
    size_t bundles = 0;                    // the plug-ins the view holds now
    size_t made = 0, removed = 0;          // what this call changed
    std::vector<unread_folder> unread;     // their plug-ins stay in the view as they were
    std::string failure;                   // "" or why the view could not be brought in step
};

// Brings the view of the domains asked for in step with what the folders
// hold: makes what is new, removes what is gone, and leaves what is still
// there alone, so that a command after no change costs a walk and no
// write. The plug-ins under a folder that cannot be read stay as they were:
// its walk did not finish, so nothing of it is known to be gone. Call with
// the preferences folder locked; the view is velkhost's alone.
view_sync_report sync_linux_view(const std::string &prefs, const std::vector<linux_folder> &folders, bool local,
                                 bool user);

// One plug-in of the view: its bundle's path and the path it stands for
// (the library of a bare VST 2 plug-in, else the bundle), as found in a
// Linux folder.
struct view_entry {
    std::string bundle;
    std::string target;
};
// What the view holds now, without looking at the Linux folders.
std::vector<view_entry> read_linux_view(const std::string &prefs);

// The path a bundle of the view stands for; "" for a path elsewhere.
std::string linux_target_of(const std::string &prefs, const std::string &bundle);

// The bundle of the view that stands for path: the path found in a Linux
// folder, or any other path of the same file or folder (through a link);
// "" when the view holds none.
std::string view_bundle_of(const std::string &prefs, const std::string &path);
// The same among entries read once (read_linux_view), for a caller that
// asks about several paths.
std::string view_bundle_among(const std::vector<view_entry> &entries, const std::string &path);

}  // namespace velkhost
