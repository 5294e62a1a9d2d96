// The keys of a status dictionary, read in one place: the pipe poll, which
// sets the broadcaster from a scanner's line, and the vstscan object, which
// turns every notification into a status list, both read them here.
#pragma once

#include "host/host.h"

// What a status dictionary says, each key read once. A symbol that is
// missing, or whose entry holds no text, is none; progress counts only with
// has_progress, when the entry is a number. Each reader gives absence its
// own value: the broadcaster the empty symbol and -1.0, the status list
// "<none>" and 0.0.
struct status_fields {
    symbol *status;
    symbol *format;
    symbol *current;
    double progress;
    bool has_progress;
};

// Reads "status", "format", "current" and "progress" of d; none: all absent.
status_fields vesper_readstatus(dictionary *d);
