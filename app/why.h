// velkhost why NAME-OR-PATH: why a plug-in is listed, or is not. It reads
// the plug-in folders, the records, the scanner's files and its bookkeeping,
// and writes nothing: no record, no scan, no velkhost.json.
#pragma once

#include <string>

#include "terminal.h"

namespace velkhost {

struct why_folders {
    std::string prefs, local_root, user_root;
    // How the commands it proposes begin: "velkhost", with the --prefs
    // option when one was given, so that each can be run as it stands.
    std::string program;
    // vstscanmode non-zero: a start-up writes no record of its own but
    // scans, so a new bundle's next step is a scan.
    bool complete_scanning = false;
};

// Tells each bundle or plug-in the query names, in plain lines or (json) as
// one object; EXIT_OK also when nothing is named so.
int why_command(const std::string &query, const why_folders &folders, terminal &term);

}  // namespace velkhost
