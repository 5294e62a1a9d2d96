#include "scanstatus.h"

#include "contract/scanner_contract.h"

namespace velkhost {

namespace {

// The keys and words a status is read with, interned once.
struct status_symbols {
    symbol *empty = gensym(""), *status = gensym(kStatusKeyStatus), *format = gensym(kStatusKeyFormat),
           *current = gensym(kStatusKeyCurrent), *bundle = gensym(kStatusKeyBundle),
           *timeout = gensym(kStatusTimeout), *held_timeout = gensym("timeout_laststatus");
};

}  // namespace

scan_status read_scan_status(dictionary *status)
{
    static const status_symbols s;
    scan_status said;
    said.state = dictionary_getdefsym(status, s.status, s.empty);
    said.format = dictionary_getdefsym(status, s.format, s.empty);
    said.current = dictionary_getdefsym(status, s.current, s.empty);
    said.bundle = dictionary_getdefsym(status, s.bundle, s.empty);
    if (said.bundle == s.empty)
        said.bundle = said.current;
    // The module marks the timeout it holds so that its repeats are told
    // from a new one; velkhost reads the mark here and nowhere else.
    said.repeat = said.state == s.held_timeout;
    if (said.repeat)
        said.state = s.timeout;
    return said;
}

}  // namespace velkhost
