// The step before a command that walks the plug-in folders: the view of the
// Linux plug-in folders brought in step for the domains that use it, and
// the lines a user needs about it.
#pragma once

#include <string>

#include "hostconfig.h"

namespace velkhost {

// Brings the view in step for each domain whose root is the Linux default
// and tells on standard error, one line each: a Linux folder that could not
// be read (its plug-ins' records are kept), and that the folders hold no
// plug-in at all, when no domain has a root of its own. EXIT_OK, or
// EXIT_PREFS_UNUSABLE with one line when the view cannot be written, before
// any record is touched.
int bring_linux_view_in_step(const resolved_folders &folders, const std::string &prefs);

}  // namespace velkhost
