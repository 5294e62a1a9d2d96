// Fast scan of the AudioUnit component registry: one record per component,
// from its description and name alone; no plug-in is loaded.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "base/symbols.h"
#include "base/text.h"
#include "infostore/clashes.h"
#include "scan/scan.h"

struct au_type {
    uint32_t type;
    const char *word;   // added to a plug-in name that several components share
};

// Scanned in this order.
static const au_type kAUTypes[] = {
    {FOURCC('a', 'u', 'f', 'x'), "Effect"},
    {FOURCC('a', 'u', 'm', 'f'), "Effect"},
    {FOURCC('a', 'u', 'g', 'n'), "Generator"},
    {FOURCC('a', 'u', 'p', 'n'), "Panner"},
    {FOURCC('a', 'u', 'm', 'u'), "Synth"},
};

// Manufacturers whose components are never recorded; '????' is a code, not a wildcard.
static const uint32_t kSkippedManufacturers[] = {
    FOURCC('?', '?', '?', '?'), FOURCC('C', 'a', 'P', 's'), FOURCC('D', 'v', 'l', 'M'),
    FOURCC('H', 'p', 'N', 'o'), FOURCC('M', 'j', 'M', 'f'), FOURCC('M', 'o', 'd', 'e'),
    FOURCC('O', 'L', 'E', 'S'), FOURCC('P', 'i', 'M', 'a'), FOURCC('U', 'p', 'M', 'i'),
    FOURCC('c', 'o', 'p', '1'),
};

constexpr long kCodeTextSize = 16;
static const char kIdentifierPrefix[] = "AudioUnit:/";

bool vesper_au_manufacturer_skipped(uint32_t code)
{
    for (uint32_t skipped : kSkippedManufacturers)
        if (code == skipped)
            return true;
    return false;
}

const char *vesper_au_typeword(uint32_t type)
{
    for (const au_type &entry : kAUTypes)
        if (entry.type == type)
            return entry.word;
    return "";
}

void vesper_au_splitname(const char *name, char *manu, char *plug)
{
    const char *colon = strchr(name, ':');
    if (!colon) {
        manu[0] = '\0';
        vesper_copy_utf8_bounded(plug, name, strlen(name), NAME_SIZE);
        return;
    }
    vesper_copy_utf8_bounded(manu, name, size_t(colon - name), NAME_SIZE);
    const char *rest = colon + 1;
    while (*rest && charset_isspace(static_cast<unsigned char>(*rest)))
        ++rest;
    vesper_copy_utf8_bounded(plug, rest, strlen(rest), NAME_SIZE);
}

static bool is_plain_ascii(uint32_t byte)
{
    return byte >= 0x01 && byte <= 0x7F;
}

// Each byte of the code stands for the character of that number, in UTF-8.
// Codes are mostly four ASCII letters, which stand for themselves.
static void code_text(uint32_t code, char *out)
{
    if (is_plain_ascii(code >> 24) && is_plain_ascii((code >> 16) & 0xFF) && is_plain_ascii((code >> 8) & 0xFF) &&
        is_plain_ascii(code & 0xFF)) {
        out[0] = char(code >> 24);
        out[1] = char((code >> 16) & 0xFF);
        out[2] = char((code >> 8) & 0xFF);
        out[3] = char(code & 0xFF);
        out[4] = '\0';
        return;
    }
    const uint16_t units[4] = {uint16_t(code >> 24), uint16_t((code >> 16) & 0xFF),
                               uint16_t((code >> 8) & 0xFF), uint16_t(code & 0xFF)};
    out[0] = '\0';
    long length = 0;
    char *utf8 = charset_unicodetoutf8(units, 4, &length);
    if (!utf8)
        return;
    strncpy_zero(out, utf8, kCodeTextSize);
    sysmem_freeptr(utf8);
}

void vesper_au_identifier(const audio_component_description *desc, char *out)
{
    char type[kCodeTextSize], subtype[kCodeTextSize], manufacturer[kCodeTextSize];
    code_text(desc->componentType, type);
    code_text(desc->componentSubType, subtype);
    code_text(desc->componentManufacturer, manufacturer);
    snprintf(out, NAME_SIZE, "%s%s,%s,%s", kIdentifierPrefix, type, subtype, manufacturer);
}

long vesper_au_copyname(audio_component comp, char *buffer)
{
    memset(buffer, 0, PATH_SIZE);
    cf_string name = nullptr;
    if (AudioComponentCopyName(comp, &name) != 0 || !name)
        return -1;
    bool converted = CFStringGetCString(name, buffer, PATH_SIZE, kCFStringEncodingUTF8);
    CFRelease(name);
    if (!converted || buffer[0] == '\0') {
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}

static audio_component_description search_for(uint32_t type)
{
    audio_component_description desc = {};
    desc.componentType = type;
    return desc;
}

static long name_count(const au_name_counts &counts, const char *name)
{
    long number = text_set_find(counts.names, text_key_of(name));
    return number < 0 ? 0 : counts.counts[size_t(number)];
}

// Skip-listed components count too: a name they share still gets its type word.
bool vesper_component_getnamecounts(uint32_t type, au_name_counts *counts)
{
    const audio_component_description desc = search_for(type);
    char name[PATH_SIZE], manu[NAME_SIZE], plug[NAME_SIZE];
    for (audio_component comp = AudioComponentFindNext(nullptr, &desc); comp;
         comp = AudioComponentFindNext(comp, &desc)) {
        if (vesper_au_copyname(comp, name) != 0) {
            cpost("vesper: error getting name in vesper_component_getnamecounts()\n");
            continue;
        }
        vesper_au_splitname(name, manu, plug);
        long number = text_set_add(counts->names, text_key_of(plug));
        if (number < 0)
            return false;
        try {
            if (size_t(number) == counts->counts.size())
                counts->counts.push_back(0);
        } catch (const std::bad_alloc &) {
            return false;
        }
        counts->counts[size_t(number)]++;
    }
    return true;
}

static dictionary *new_au_record(const char *plug, const char *manu,
                                 const audio_component_description *desc, const char *identifier)
{
    dictionary *record = dictionary_new();
    if (!record)
        return nullptr;
    dictionary_appendstring(record, ps_plug_name, plug);
    dictionary_appendstring(record, ps_manu_name, manu);
    dictionary_appendlong(record, ps_manu_id, (long long)desc->componentManufacturer);
    dictionary_appendlong(record, ps_plug_id, (long long)desc->componentSubType);
    dictionary_appendlong(record, ps_type_id, (long long)desc->componentType);
    dictionary_appendstring(record, ps_juce_id, identifier);
    return record;
}

// The path in front of the '/' may differ (the scanner's list carries one);
// type, subtype and manufacturer must agree.
static bool can_keep_record(const char *filename, path_id folder, const char *identifier)
{
    char fullpath[PATH_SIZE];
    if (path_topathname(folder, filename, fullpath) != 0)
        return false;
    dictionary *existing = nullptr;
    if (vesper_readrecord(filename, folder, &existing) != 0 || !existing)
        return false;
    bool same = false;
    const char *old_id = nullptr;
    if (dictionary_getstring(existing, ps_juce_id, &old_id) == 0 && old_id) {
        const char *old_tail = strchr(old_id, '/');
        const char *new_tail = strchr(identifier, '/');
        same = old_tail && new_tail && strcmp(old_tail, new_tail) == 0;
    }
    object_free(existing);
    return same;
}

// A plug-in name that several components share takes the type word, which a
// long name makes room for.
static void record_filename(const char *plug, uint32_t type, const au_name_counts &counts, char *filename)
{
    if (name_count(counts, plug) < 2)
        vesper_recordfilename(plug, true, kInfoAU.suffix, filename);
    else
        vesper_recordfilename_word(plug, vesper_au_typeword(type), true, kInfoAU.suffix, filename);
}

// One component to record, its file name settled with all the others first.
struct au_record_plan {
    audio_component_description desc;
    std::string plug, manu, identifier;
    bool has_word;
    int32_t filename;   // its number in the plan's set
};

struct au_plan {
    text_set files;
    std::vector<au_record_plan> records;
};

// Plans the record of one component; false when memory runs out.
static bool plan_component(audio_component comp, const au_name_counts &counts, au_plan &plan)
{
    audio_component_description desc = {};
    if (AudioComponentGetDescription(comp, &desc) != 0)
        return true;
    if (vesper_au_manufacturer_skipped(desc.componentManufacturer))
        return true;
    char name[PATH_SIZE], manu[NAME_SIZE], plug[NAME_SIZE];
    if (vesper_au_copyname(comp, name) != 0) {
        cpost("vesper: error getting name in vesper_scan_au_plugs()\n");
        return true;
    }
    vesper_au_splitname(name, manu, plug);
    char filename[NAME_SIZE];
    record_filename(plug, desc.componentType, counts, filename);
    long number = text_set_add(plan.files, text_key_of(filename));
    if (number < 0)
        return false;
    char identifier[NAME_SIZE];
    vesper_au_identifier(&desc, identifier);
    try {
        plan.records.push_back(
            au_record_plan{desc, plug, manu, identifier, name_count(counts, plug) >= 2, int32_t(number)});
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Components that would share a file name get one each, as the import names
// them: the same order, from the identifier's '/' on.
static bool settle_files(au_plan &plan)
{
    try {
        std::vector<int32_t> claimed;
        for (const au_record_plan &record : plan.records)
            claimed.push_back(record.filename);
        for (int32_t file : vesper_clashing_files(plan.files, claimed)) {
            std::vector<record_claim> claims;
            for (size_t i = 0; i < plan.records.size(); ++i) {
                const au_record_plan &r = plan.records[i];
                if (r.filename == file)
                    claims.push_back(record_claim{r.plug.c_str(), r.plug.c_str(),
                                                  r.has_word ? vesper_au_typeword(r.desc.componentType) : nullptr,
                                                  r.identifier.c_str(), nullptr, r.manu.c_str(), kInfoAU.suffix, i,
                                                  {}});
            }
            if (!vesper_settle_clash(claims, plan.files.entries[size_t(file)].text, plan.files))
                return false;
            for (const record_claim &claim : claims)
                plan.records[claim.item].filename = int32_t(text_set_find(plan.files, text_key_of(claim.filename)));
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// A failed write is not reported; the name is already off the list, so an
// older record of that name stays.
static void record_component(const au_record_plan &planned, const char *filename, scan_context *context)
{
    vesper_takename(context->au_names, filename);
    if (can_keep_record(filename, context->au_folder, planned.identifier.c_str()))
        return;
    dictionary *record =
        new_au_record(planned.plug.c_str(), planned.manu.c_str(), &planned.desc, planned.identifier.c_str());
    if (!record)
        return;
    vesper_writerecord(record, filename, context->au_folder);
    object_free(record);
}

bool vesper_scan_au_plugs(uint32_t type, const au_name_counts &counts, au_plan *plan)
{
    const audio_component_description desc = search_for(type);
    for (audio_component comp = AudioComponentFindNext(nullptr, &desc); comp;
         comp = AudioComponentFindNext(comp, &desc))
        if (!plan_component(comp, counts, *plan))
            return false;
    return true;
}

// All names are counted, and every file name settled, before the first
// record, so that no two components share a record whatever the registry's
// order.
void vesper_scanaudiounits(scan_context *context)
{
    if (!context->au_folder || !context->au_names)
        return;
    au_name_counts counts;
    for (const au_type &entry : kAUTypes) {
        if (!vesper_component_getnamecounts(entry.type, &counts)) {
            // Without the counts no record name is settled: keep them all.
            vesper_keepall(context->au_names, kInfoAU.word, "the AudioUnit registry",
                           "the name count table could not be made");
            return;
        }
    }
    au_plan plan;
    bool planned = true;
    for (const au_type &entry : kAUTypes)
        planned = planned && vesper_scan_au_plugs(entry.type, counts, &plan);
    if (!planned || !settle_files(plan)) {
        vesper_keepall(context->au_names, kInfoAU.word, "the AudioUnit registry",
                       "the record name table could not be made");
        return;
    }
    for (const au_record_plan &planned : plan.records)
        record_component(planned, plan.files.entries[size_t(planned.filename)].text, context);
}
