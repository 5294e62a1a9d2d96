// Listing the AudioUnits of the component registry. Nothing is loaded: the
// registry describes each component, so this runs in the scan itself.
#include "scanner/scanner.h"

#include "host/platform.h"

#include <cstring>

struct au_type_row {
    uint32_t type;
    const char *folder;    // path part of the identifier
    const char *category;
    bool instrument;
};

// Folder and category by component type. For the five types that the
// module's registry scan records, the category is the word that scan adds to
// a plug-in name that several components share, so that the import names a
// shared name's records as that scan does; a type not here gets no folder.
static const au_type_row s_au_types[] = {
    {FOURCC('a', 'u', 'f', 'x'), "Effects", "Effect", false},
    {FOURCC('a', 'u', 'm', 'f'), "Effects", "Effect", false},
    {FOURCC('a', 'u', 'm', 'u'), "Synths", "Synth", true},
    {FOURCC('a', 'u', 'g', 'n'), "Generators", "Generator", false},
    {FOURCC('a', 'u', 'p', 'n'), "Panners", "Panner", false},
    {FOURCC('a', 'u', 'm', 'x'), "Mixers", "Mixer", false},
    {FOURCC('a', 'u', 'm', 'i'), "MidiEffects", "MIDI Effect", false},
    {FOURCC('a', 'u', 'o', 'u'), "Outputs", "Output", false},
    {FOURCC('a', 'u', 'f', 'c'), "FormatConverters", "Format Converter", false},
    {FOURCC('a', 'u', 'o', 'l'), "Offline", "Offline Effect", false},
};

static const au_type_row *type_row(uint32_t type)
{
    for (const au_type_row &row : s_au_types) {
        if (row.type == type)
            return &row;
    }
    return nullptr;
}

// Each byte of a code is the character of that value (0 to 255) in UTF-8.
// An encoder, which the host's UTF-8 family (check, cut, make valid) has not.
static void append_code(std::string *text, uint32_t code)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned char byte = static_cast<unsigned char>((code >> shift) & 0xff);
        if (byte < 0x80) {
            *text += char(byte);
        } else {
            *text += char(0xc0 | (byte >> 6));
            *text += char(0x80 | (byte & 0x3f));
        }
    }
}

std::string au_identifier(uint32_t type, uint32_t subtype, uint32_t manufacturer)
{
    const au_type_row *row = type_row(type);
    std::string id = "AudioUnit:";
    if (row)
        id += row->folder;
    id += '/';
    append_code(&id, type);
    id += ',';
    append_code(&id, subtype);
    id += ',';
    append_code(&id, manufacturer);
    return id;
}

// "Acme: Delay" is the plug-in Delay of the maker Acme.
static void split_name(const std::string &full, std::string *name, std::string *maker)
{
    size_t colon = full.find(':');
    if (colon == std::string::npos) {
        *name = full;
        maker->clear();
        return;
    }
    *maker = full.substr(0, colon);
    size_t start = full.find_first_not_of(" \t", colon + 1);
    *name = start == std::string::npos ? std::string() : full.substr(start);
}

std::vector<known_plugin> probe_au_registry()
{
    std::vector<known_plugin> plugins;
    audio_component_description any {};
    audio_component comp = nullptr;
    while ((comp = AudioComponentFindNext(comp, &any)) != nullptr) {
        audio_component_description desc {};
        if (AudioComponentGetDescription(comp, &desc) != 0)
            continue;
        std::string full;
        cf_string cf_name = nullptr;
        if (AudioComponentCopyName(comp, &cf_name) == 0 && cf_name) {
            char text[PATH_SIZE] = {0};
            if (CFStringGetCString(cf_name, text, sizeof text, kCFStringEncodingUTF8))
                full = text;
            CFRelease(cf_name);
        }
        known_plugin plugin;
        split_name(full, &plugin.name, &plugin.manufacturer);
        if (plugin.name.empty())
            continue;
        const au_type_row *row = type_row(desc.componentType);
        plugin.descriptive_name = plugin.name;
        plugin.format = "AudioUnit";
        plugin.category = row ? row->category : "Unknown";
        plugin.file = au_identifier(desc.componentType, desc.componentSubType,
                                    desc.componentManufacturer);
        // The subtype, as the module's own registry scan keeps it.
        plugin.unique_id = desc.componentSubType;
        plugin.uid = desc.componentSubType;
        plugin.is_instrument = row && row->instrument;
        plugin.info_update_ms = now_ms();
        plugins.push_back(plugin);
    }
    return plugins;
}
