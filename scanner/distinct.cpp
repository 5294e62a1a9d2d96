// One distinct name for every plug-in of a known-plug-ins file. The import
// keeps one record per name and category, so plug-ins that share both would
// share one record and all but one would vanish from the host's lists: two
// bundles of one plug-in (a copy in each domain), several plug-ins whose
// makers gave them one name, two classes of one VST3 bundle.
//
// Within a group that shares a name and category, each plug-in takes the
// first of these words that no other member of the group shares, as
// "Name (word)": its product string (when it is not just its name), its
// bundle's file name less the suffix, its unique id in hexadecimal (only
// between plug-ins of one bundle). Members that none of these separate are
// numbered in the group's order: the first keeps the name, the next are
// "Name (2)", "Name (3)". A new name that meets another plug-in's is
// resolved the same way again. The group's order is that of the bundle
// paths, then the ids, so the names depend on the plug-ins alone, never on
// the order in which they were found or probed.
#include "scanner/names.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

// New names meeting other names again is rare; this bounds a pathological
// list, which then keeps the names of its last round.
static const int MAX_ROUNDS = 8;

static std::string bundle_stem(const std::string &path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

static bool in_stable_order(const known_plugin &a, const known_plugin &b)
{
    return std::tie(a.file, a.uid, a.unique_id, a.descriptive_name, a.manufacturer, a.version) <
           std::tie(b.file, b.uid, b.unique_id, b.descriptive_name, b.manufacturer, b.version);
}

// The candidate words of one member, in the order they are tried; empty
// where the member has none of that kind.
struct candidates {
    std::string words[3];
};
static const int CANDIDATE_KINDS = 3;

static candidates candidates_of(const std::vector<known_plugin> &plugins,
                                const std::vector<size_t> &group, size_t member)
{
    const known_plugin &p = plugins[member];
    candidates c;
    if (!p.descriptive_name.empty() && p.descriptive_name != p.name)
        c.words[0] = p.descriptive_name;
    c.words[1] = bundle_stem(p.file);
    for (size_t other : group) {
        if (other != member && plugins[other].file == p.file)
            c.words[2] = hex_lower(p.uid);
    }
    return c;
}

// Gives each member of a colliding group (in stable order) its new name.
static void resolve_group(const std::vector<known_plugin> &plugins, const std::vector<size_t> &group,
                          std::vector<std::string> *names)
{
    std::vector<candidates> all;
    std::map<std::string, int> uses[CANDIDATE_KINDS];
    for (size_t member : group) {
        all.push_back(candidates_of(plugins, group, member));
        for (int k = 0; k < CANDIDATE_KINDS; ++k)
            if (!all.back().words[k].empty())
                uses[k][all.back().words[k]]++;
    }
    int unresolved = 0;
    for (size_t i = 0; i < group.size(); ++i) {
        std::string &name = (*names)[group[i]];
        int k = 0;
        while (k < CANDIDATE_KINDS && (all[i].words[k].empty() || uses[k][all[i].words[k]] != 1))
            ++k;
        if (k < CANDIDATE_KINDS)
            name += " (" + all[i].words[k] + ")";
        else if (++unresolved > 1)
            name += " (" + std::to_string(unresolved) + ")";
    }
}

std::vector<std::string> distinct_names(const std::vector<known_plugin> &plugins)
{
    std::vector<std::string> names;
    for (const known_plugin &p : plugins)
        names.push_back(p.name);
    for (int round = 0; round < MAX_ROUNDS; ++round) {
        std::map<std::pair<std::string, std::string>, std::vector<size_t>> groups;
        for (size_t i = 0; i < plugins.size(); ++i) {
            if (plugins[i].format != "AudioUnit")
                groups[{names[i], plugins[i].category}].push_back(i);
        }
        bool collided = false;
        for (auto &[key, group] : groups) {
            if (group.size() < 2)
                continue;
            collided = true;
            std::sort(group.begin(), group.end(),
                      [&](size_t a, size_t b) { return in_stable_order(plugins[a], plugins[b]); });
            resolve_group(plugins, group, &names);
        }
        if (!collided)
            break;
    }
    return names;
}
