// The AudioUnit identifier check: is an imported AudioUnit left out?
#include <cstring>

#include "import/import.h"
#include "scan/scan.h"

constexpr size_t kCodeBytes = 4;

uint32_t vesper_au_code(const char *bytes, size_t length)
{
    uint32_t code = 0;
    for (size_t i = 0; i < kCodeBytes; ++i) {
        uint8_t byte = i < length ? static_cast<uint8_t>(bytes[i]) : 0;
        code = (code << 8) | byte;
    }
    return code;
}

// One field of "type,subtype,manufacturer": from *cursor to the next ',' or the
// end. Moves *cursor past the separator; at the end it stays there, so the
// fields after it are empty.
static uint32_t next_field_code(const char **cursor)
{
    const char *start = *cursor;
    const char *comma = strchr(start, ',');
    size_t length = comma ? size_t(comma - start) : strlen(start);
    *cursor = comma ? comma + 1 : start + length;
    return vesper_au_code(start, length);
}

// The fields start after the first '/', whatever path comes before it; an empty
// field is a zero code, which the registry takes as matching any value.
static bool registered(const char *slash)
{
    const char *cursor = slash + 1;
    audio_component_description desc = {};
    desc.componentType = next_field_code(&cursor);
    desc.componentSubType = next_field_code(&cursor);
    desc.componentManufacturer = next_field_code(&cursor);
    return AudioComponentFindNext(nullptr, &desc) != nullptr;
}

// For a well-formed identifier the last four bytes are the manufacturer code,
// so this refuses exactly the manufacturers the registry scan passes over.
static bool trailing_code_skipped(const char *identifier)
{
    size_t length = strlen(identifier);
    if (length < kCodeBytes)
        return false;
    return vesper_au_manufacturer_skipped(
        vesper_au_code(identifier + length - kCodeBytes, kCodeBytes));
}

bool vesper_au_shouldskip(const char *identifier)
{
    const char *slash = strchr(identifier, '/');
    if (slash && !registered(slash))
        return true;
    return trailing_code_skipped(identifier);
}
