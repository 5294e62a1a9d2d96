// How the listing sorts a record into instruments and effects by its
// category. No module state: velkhost links the same code to tell a record's
// kind as the listing gives it.
#pragma once

// True when the category holds "Synth", "Generator" or "Instrument", case
// included; a record of any other category is an effect.
bool vesper_category_is_instrument(const char *category);
