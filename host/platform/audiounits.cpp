// The AudioUnit component registry, read once from the registry file (a host
// setting): a JSON array of {"type", "subtype", "manufacturer", "name"}.
//
// A code is a text of four characters, each U+0000..U+00FF standing for one
// byte (first the most significant), or an integer 0..4294967295. An entry
// that is not an object, lacks a code, has a code of another form, or has a
// "name" that is not a text is skipped; the file then gets one line on
// standard error that names the skipped indexes, so that a hand-written
// registry can be put right. No file set: the registry is empty. A file that
// cannot be read or is no JSON array: empty too, with a line that says so.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <rapidjson/document.h>

#include "host/platform.h"
#include "internal.h"

struct audio_component_s {
    uint32_t type;
    uint32_t subtype;
    uint32_t manufacturer;
    bool has_name;
    std::string name;
};

namespace {

constexpr int kNoErr = 0;
constexpr int kParamErr = -50;

// Filled once and never changed afterwards, so components stay put and the
// registry is read without a lock.
std::vector<audio_component_s> s_components;
std::once_flag s_loaded;

// Positions of the components of each exact (type, subtype, manufacturer),
// in registry order: a search that names all three codes, as the identifier
// check does once per imported AudioUnit, then does not walk the registry.
struct exact_key {
    uint32_t type, subtype, manufacturer;
    bool operator==(const exact_key &) const = default;
};
struct exact_hash {
    size_t operator()(const exact_key &k) const
    {
        uint64_t mixed = (uint64_t(k.type) << 32 | k.subtype) ^ (uint64_t(k.manufacturer) * 0x9E3779B97F4A7C15ull);
        return std::hash<uint64_t>()(mixed);
    }
};
std::unordered_map<exact_key, std::vector<size_t>, exact_hash> s_exact;

// The next code point of UTF-8 text, or false on a malformed sequence.
// Not host_utf8_sequence: this one takes overlong forms too (a code byte 0
// written "\xC0\x80"), which registries could always use.
bool next_code_point(const unsigned char *&p, const unsigned char *end, uint32_t *cp)
{
    unsigned char c = *p++;
    if (c < 0x80) {
        *cp = c;
        return true;
    }
    int extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || end - p < extra)
        return false;
    uint32_t value = c & (0x3F >> extra);
    for (int i = 0; i < extra; i++) {
        if ((*p & 0xC0) != 0x80)
            return false;
        value = (value << 6) | (*p++ & 0x3F);
    }
    *cp = value;
    return true;
}

bool parse_code(const rapidjson::Value &value, uint32_t *code)
{
    if (value.IsUint()) {
        *code = value.GetUint();
        return true;
    }
    if (!value.IsString())
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(value.GetString());
    const unsigned char *end = p + value.GetStringLength();
    uint32_t result = 0;
    for (int i = 0; i < 4; i++) {
        uint32_t cp = 0;
        if (p == end || !next_code_point(p, end, &cp) || cp > 0xFF)
            return false;
        result = (result << 8) | cp;
    }
    if (p != end)
        return false;
    *code = result;
    return true;
}

bool parse_component(const rapidjson::Value &entry, audio_component_s *out)
{
    if (!entry.IsObject())
        return false;
    const char *keys[] = {"type", "subtype", "manufacturer"};
    uint32_t *codes[] = {&out->type, &out->subtype, &out->manufacturer};
    for (int i = 0; i < 3; i++) {
        auto member = entry.FindMember(keys[i]);
        if (member == entry.MemberEnd() || !parse_code(member->value, codes[i]))
            return false;
    }
    auto name = entry.FindMember("name");
    out->has_name = name != entry.MemberEnd();
    if (out->has_name) {
        if (!name->value.IsString())
            return false;
        out->name.assign(name->value.GetString(), name->value.GetStringLength());
    }
    return true;
}

// Thousands of components take a few hundred kilobytes.
const size_t kMaxRegistryBytes = 64u << 20;

void load_registry()
{
    std::string file = hostimpl::setting_au_registry();
    if (file.empty())
        return;
    std::string text;
    int err = hostimpl::read_regular_file(file.c_str(), kMaxRegistryBytes, &text);
    if (err != 0) {
        fprintf(stderr, "%s: AudioUnit registry %s cannot be read (%s); the registry is empty\n",
                hostimpl::program_name(), file.c_str(), hostimpl::read_error_text(err));
        return;
    }
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsArray()) {
        fprintf(stderr, "%s: AudioUnit registry %s is not a JSON array; it is empty\n",
                hostimpl::program_name(), file.c_str());
        return;
    }
    std::string skipped;
    for (rapidjson::SizeType i = 0; i < doc.Size(); i++) {
        audio_component_s component{};
        if (parse_component(doc[i], &component))
            s_components.push_back(std::move(component));
        else
            skipped += (skipped.empty() ? "" : ", ") + std::to_string(i);
    }
    if (!skipped.empty())
        fprintf(stderr, "%s: AudioUnit registry %s: skipped malformed entries at index %s\n",
                hostimpl::program_name(), file.c_str(), skipped.c_str());
}

void index_registry()
{
    for (size_t i = 0; i < s_components.size(); i++) {
        const audio_component_s &c = s_components[i];
        s_exact[exact_key{c.type, c.subtype, c.manufacturer}].push_back(i);
    }
}

const std::vector<audio_component_s> &registry()
{
    std::call_once(s_loaded, [] {
        load_registry();
        index_registry();
    });
    return s_components;
}

// The first component at or after start with exactly these codes, or none.
audio_component find_exact(const audio_component_description &desc, size_t start)
{
    auto found = s_exact.find(exact_key{desc.componentType, desc.componentSubType, desc.componentManufacturer});
    if (found == s_exact.end())
        return nullptr;
    auto next = std::lower_bound(found->second.begin(), found->second.end(), start);
    return next == found->second.end() ? nullptr : &s_components[*next];
}

bool field_matches(uint32_t wanted, uint32_t actual)
{
    return wanted == 0 || wanted == actual;
}

}  // namespace

audio_component AudioComponentFindNext(audio_component previous,
                                       const audio_component_description *desc)
{
    const auto &components = registry();
    size_t start = 0;
    if (previous) {
        if (components.empty() || previous < components.data() ||
            previous >= components.data() + components.size())
            return nullptr;
        start = size_t(previous - components.data()) + 1;
    }
    // A zero field matches any value, so only a search with all three codes
    // set can use the index.
    if (desc && desc->componentType && desc->componentSubType && desc->componentManufacturer)
        return find_exact(*desc, start);
    for (size_t i = start; i < components.size(); i++) {
        const audio_component_s &c = components[i];
        if (!desc || (field_matches(desc->componentType, c.type) &&
                      field_matches(desc->componentSubType, c.subtype) &&
                      field_matches(desc->componentManufacturer, c.manufacturer)))
            return &c;
    }
    return nullptr;
}

int AudioComponentGetDescription(audio_component comp, audio_component_description *desc)
{
    if (!comp || !desc)
        return kParamErr;
    *desc = audio_component_description{comp->type, comp->subtype, comp->manufacturer, 0, 0};
    return kNoErr;
}

// Fails with *name untouched when the component has no name.
int AudioComponentCopyName(audio_component comp, cf_string *name)
{
    if (!comp || !name || !comp->has_name)
        return kParamErr;
    cf_string text = CFStringCreateWithCString(kCFAllocatorDefault, comp->name.c_str(),
                                               kCFStringEncodingUTF8);
    if (!text)
        return kParamErr;
    *name = text;
    return kNoErr;
}
