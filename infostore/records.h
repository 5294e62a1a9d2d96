// Info record formats and record file names: what a record's file is called
// and where it lives. No module state: velkhost links the same code to tell
// which file a plug-in's record is written to.
#pragma once

#include "host/host.h"

struct info_format {
    const char *folder;    // "VSTs"
    const char *suffix;    // ".vstinfo"
    uint32_t type;         // TYPE_VSTINFO
    const char *volume;    // "Z58_VST:/"
    const char *word;      // "VST", as console lines name the format
};
inline constexpr info_format kInfoVST = {"VSTs", ".vstinfo", TYPE_VSTINFO, "Z58_VST:/", "VST"};
inline constexpr info_format kInfoVST3 = {"VST3s", ".vst3info", TYPE_VST3INFO, "Z58_VST3:/", "VST3"};
inline constexpr info_format kInfoAU = {"AudioUnits", ".auinfo", TYPE_AUINFO, "Z58_AU:/", "AudioUnit"};

// The blacklist file of an info folder: the import writes it, the listing reads it.
extern const char *const kBlacklistFile;   // "_Blacklisted.json"

// base (escaped when escape is true: '/' -> "&#47;", '\' -> "&#92;",
// ':' -> "&#58;") followed by suffix, within 255 bytes (the file system's
// bound on a name, below NAME_SIZE); a name too long is shortened at a UTF-8
// character boundary so that the suffix stays whole.
void vesper_recordfilename(const char *base, bool escape, const char *suffix, char *out);
// The name of a record whose plug-in shares its name: name, "_" and the
// distinguishing word (both escaped when escape is true), then suffix, within
// the bound of vesper_recordfilename. A name too long is shortened (at a UTF-8
// character boundary, never inside an escape) so that "_", the whole word and
// the suffix stay; only a word that alone does not fit is cut.
void vesper_recordfilename_word(const char *name, const char *word, bool escape, const char *suffix, char *out);
// The name of a record whose file name another plug-in of the run has
// already: name, "_" and word when there is a word, then " (number)" and
// suffix, within the same bound. The number and the suffix stay whole; the
// rest gives way as in vesper_recordfilename_word.
void vesper_recordfilename_numbered(const char *name, const char *word, long number, bool escape,
                                    const char *suffix, char *out);
