// What config shows of the folders beyond their values: where each setting
// comes from, and the Linux plug-in folders that a domain without a root of
// its own shows through the view.
#pragma once

#include <string>
#include <vector>

#include "hostconfig.h"

namespace velkhost {

// Beneath the "key value" lines, which scripts read and which stay as they
// are: "local_root_source saved in /p/velkhost.json", ..., then one
// "linux_folder /usr/lib/vst (VST, local domain, Linux default, there)"
// per Linux folder of a domain that uses them, in search order.
std::vector<std::string> folder_source_lines(const resolved_folders &folders, const std::string &prefs);

// The same as JSON members to add to config's object:
// ,"sources":{"local_root":{"source":"saved","file":...},...},"linux_folders":[...]
std::string folder_source_members(const resolved_folders &folders, const std::string &prefs);

}  // namespace velkhost
