// The AudioUnit identifier check: is an imported AudioUnit left out?
#include <cstring>

#include "import/import.h"
#include "scan/scan.h"

constexpr size_t kCodeBytes = 4;

// The records and the scanner write a code byte of 0x80 or more as the UTF-8
// of the character of that value, two bytes led by 0xC2 or 0xC3. Any other
// byte, and so every byte of a code written raw, stands for itself.
size_t vesper_au_codechar(const char *text, size_t length, uint8_t *byte)
{
    if (length == 0)
        return 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    uint8_t lead = bytes[0];
    if ((lead == 0xC2 || lead == 0xC3) && host_utf8_sequence(bytes, bytes + length) == 2) {
        *byte = static_cast<uint8_t>(((lead & 0x03) << 6) | (bytes[1] & 0x3F));
        return 2;
    }
    *byte = lead;
    return 1;
}

uint32_t vesper_au_code(const char *text, size_t length)
{
    uint32_t code = 0;
    for (size_t i = 0; i < kCodeBytes; ++i) {
        uint8_t byte = 0;
        size_t used = vesper_au_codechar(text, length, &byte);
        text += used;
        length -= used;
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
// They are read as bytes, not characters: every skipped code is ASCII, and a
// manufacturer with a byte of 0x80 or more ends in a byte of that range either
// way, so it is never taken for one.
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
