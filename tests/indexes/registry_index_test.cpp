// A registry search that names all three codes uses an index; it must find
// what the walk of the registry finds: the first match after the previous
// component, in registry order, also when several components share codes.
#include <random>
#include <string>
#include <vector>

#include "host/platform.h"
#include "support/testsupport.h"

namespace {

struct entry {
    uint32_t type, subtype, manufacturer;
};

uint32_t code(const std::string &text)
{
    return FOURCC(text[0], text[1], text[2], text[3]);
}

std::string name_of(audio_component component)
{
    cf_string name = nullptr;
    if (AudioComponentCopyName(component, &name) != 0)
        return "<none>";
    char text[64];
    bool ok = CFStringGetCString(name, text, sizeof text, kCFStringEncodingUTF8);
    CFRelease(name);
    return ok ? text : "<none>";
}

// What a plain walk of the registry finds after position start.
long first_match(const std::vector<entry> &all, const audio_component_description &d, long start)
{
    for (long i = start; i < long(all.size()); ++i) {
        const entry &e = all[size_t(i)];
        if ((!d.componentType || d.componentType == e.type) && (!d.componentSubType || d.componentSubType == e.subtype) &&
            (!d.componentManufacturer || d.componentManufacturer == e.manufacturer))
            return i;
    }
    return -1;
}

TEST(RegistryIndex, ExactSearchesFindWhatTheWalkFinds)
{
    testsupport::TempDir tmp;
    // Few distinct codes, so that many components share all three.
    const std::vector<std::string> types = {"aufx", "aumu"}, subtypes = {"dely", "rvrb", "comp"},
                                   manufacturers = {"Acme", "Bcme", "cop1"};
    std::mt19937 random(7);
    std::vector<entry> all;
    std::string json = "[";
    for (int i = 0; i < 200; ++i) {
        const std::string &t = types[random() % types.size()], &s = subtypes[random() % subtypes.size()],
                          &m = manufacturers[random() % manufacturers.size()];
        all.push_back({code(t), code(s), code(m)});
        json += std::string(i ? "," : "") + "{\"type\":\"" + t + "\",\"subtype\":\"" + s + "\",\"manufacturer\":\"" +
                m + "\",\"name\":\"c" + std::to_string(i) + "\"}";
    }
    testsupport::write_file(tmp / "registry.json", json + "]");
    setenv("VELK_AU_REGISTRY", (tmp / "registry.json").c_str(), 1);

    std::vector<audio_component> components;
    for (audio_component c = AudioComponentFindNext(nullptr, nullptr); c; c = AudioComponentFindNext(c, nullptr))
        components.push_back(c);
    ASSERT_EQ(components.size(), all.size());

    // Exact searches, an absent code, and searches with a zero field that
    // still walk the registry.
    std::vector<audio_component_description> searches;
    for (const auto &t : types)
        for (const auto &s : subtypes)
            for (const auto &m : manufacturers)
                searches.push_back({code(t), code(s), code(m), 0, 0});
    searches.push_back({code("aufx"), code("none"), code("Acme"), 0, 0});
    searches.push_back({code("aufx"), 0, code("Acme"), 0, 0});
    searches.push_back({0, code("dely"), 0, 0, 0});
    for (const audio_component_description &d : searches) {
        for (long previous = -1; previous < long(all.size()); ++previous) {
            audio_component after = previous < 0 ? nullptr : components[size_t(previous)];
            long expected = first_match(all, d, previous + 1);
            audio_component found = AudioComponentFindNext(after, &d);
            ASSERT_EQ(found ? name_of(found) : "none", expected < 0 ? "none" : "c" + std::to_string(expected))
                << "after " << previous;
        }
    }
}

}  // namespace
