// The keys of a status dictionary, read once.
#include "base/status.h"

#include "base/symbols.h"

status_fields vesper_readstatus(dictionary *d)
{
    status_fields fields{nullptr, nullptr, nullptr, 0.0, false};
    if (!d)
        return fields;
    // A symbol value is never none in a dictionary, so none tells absence.
    fields.status = dictionary_getdefsym(d, ps_status, nullptr);
    fields.format = dictionary_getdefsym(d, ps_format, nullptr);
    fields.current = dictionary_getdefsym(d, ps_current, nullptr);
    fields.has_progress = dictionary_getfloat(d, ps_progress, &fields.progress) == 0;
    return fields;
}
