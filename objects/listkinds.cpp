// The category words that make a record an instrument.
#include "objects/listkinds.h"

#include <cstring>

// Substrings that make a category an instrument; case-sensitive, in this order.
static const char *const s_instrument_words[] = {"Synth", "Generator", "Instrument"};

bool vesper_category_is_instrument(const char *category)
{
    for (const char *word : s_instrument_words)
        if (strstr(category, word))
            return true;
    return false;
}
