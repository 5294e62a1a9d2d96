// What the walk of the VST and VST3 plug-in folders makes of each entry,
// told from the entry's host type code and name alone. No module state:
// velkhost links the same code to explain the walk (why), so that the two
// cannot disagree on which entry is a bundle of which format.
#pragma once

#include "host/host.h"
#include "infostore/records.h"

struct vst_family {
    const char *plugin_folder;   // sub-folder of the audio plug-ins folder; also the family word
    uint32_t bundle_type;
    const char *bundle_suffix;   // compared with case
    const info_format *info;     // its records
};
inline constexpr vst_family kFamilyVST = {"VST", TYPE_VSTBUNDLE, ".vst", &kInfoVST};
inline constexpr vst_family kFamilyVST3 = {"VST3", TYPE_VST3BUNDLE, ".vst3", &kInfoVST3};

// Sub-folders are walked this deep at the most: a chain of linked folders,
// each new to the walk, could otherwise recurse until the stack runs out.
constexpr long kMaxFolderDepth = 128;

enum walk_verdict {
    kWalkFolder,        // an ordinary folder: walked, unless the walk has been there
    kWalkBundle,        // a bundle of the walk's format: its record is kept or written
    kWalkSuffixCase,    // typed a bundle of the walk's format, but its suffix differs in case ("Foo.VST")
    kWalkOtherFormat,   // a bundle of the other format ("Foo.vst3" in a VST walk)
    kWalkPassOver,      // anything else: a file, a record
};

// The family whose bundles the host types with this code; none for any other code.
const vst_family *vesper_family_oftype(uint32_t type);
// What the walk of family makes of the entry name, of the type code the
// host's folder walk gave it.
walk_verdict vesper_walk_verdict(const vst_family &family, uint32_t type, const char *name);
