// velkhost why NAME-OR-PATH: why a plug-in is listed, or is not. It reads
// the plug-in folders, the records, the scanner's files and its bookkeeping,
// and writes nothing: no record, no scan, no velkhost.json.
#pragma once

#include <string>

#include "terminal.h"
#include "why_world.h"

namespace velkhost {

// Tells each bundle or plug-in the query names, in plain lines or (json) as
// one object; EXIT_OK also when nothing is named so.
int why_command(const std::string &query, const why_folders &folders, terminal &term);

}  // namespace velkhost
