// The folder walk's verdict on one entry.
#include "scan/walkrules.h"

#include <cstring>

const vst_family *vesper_family_oftype(uint32_t type)
{
    if (type == kFamilyVST.bundle_type)
        return &kFamilyVST;
    return type == kFamilyVST3.bundle_type ? &kFamilyVST3 : nullptr;
}

// The host types a folder as a bundle by its suffix in any case, as the
// plug-ins' home platform does; the walk takes only the exact suffix, from
// the name's last '.'.
walk_verdict vesper_walk_verdict(const vst_family &family, uint32_t type, const char *name)
{
    if (type == TYPE_FOLDER)
        return kWalkFolder;
    if (type == family.bundle_type) {
        const char *dot = strrchr(name, '.');
        return dot && strcmp(dot, family.bundle_suffix) == 0 ? kWalkBundle : kWalkSuffixCase;
    }
    return vesper_family_oftype(type) ? kWalkOtherFormat : kWalkPassOver;
}
