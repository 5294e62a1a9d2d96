// One "scanstatus" notification of the module as velkhost decides on it:
// the dictionary read once, the held timeout's marker told apart there.
#pragma once

#include "host/host.h"

namespace velkhost {

// What a status dictionary says. A key that is missing, or holds no text,
// reads as the empty symbol.
struct scan_status {
    symbol *state;     // the status; a held timeout's repeat reads as "timeout", with repeat set
    symbol *format;
    symbol *current;   // the plug-in's name
    symbol *bundle;    // the bundle the line is about; the plug-in's name when the scanner does not say
    bool repeat;       // the module repeats a timeout it holds ("timeout_laststatus"): nothing new
};

// Any thread: the module notifies on its scanner supervisor's thread.
scan_status read_scan_status(dictionary *status);

}  // namespace velkhost
