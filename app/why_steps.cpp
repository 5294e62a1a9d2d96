#include "why_steps.h"

#include <algorithm>
#include <optional>

#include "shellword.h"

namespace velkhost {

namespace {

// A bundle the walk passed over, moved or made where it takes it.
std::optional<next_step> walk_step(const why_world &world, const bundle_sighting &seen)
{
    const std::string folder = seen.path.substr(0, seen.path.size() - seen.entry.size());
    const std::string stem = stem_of(seen.entry);
    switch (seen.verdict) {
    case sighting_verdict::found:
        break;
    case sighting_verdict::suffix_case:
        return next_step{"mv " + shell_word(seen.path) + " " + shell_word(folder + stem + seen.walk->bundle_suffix) +
                             " && " + world.velkhost + " startup",
                         "give the bundle its suffix in lower case"};
    case sighting_verdict::other_format:
        return next_step{"mv " + shell_word(seen.path) + " " +
                             shell_word(top_folder_of(world, seen.walk == &kVSTRules ? &kVST3Rules : &kVSTRules,
                                                      seen.root) + "/") +
                             " && " + world.velkhost + " startup",
                         "move it to the folder of its format"};
    case sighting_verdict::not_a_folder:
        return next_step{"", "make it a bundle folder, " + stem + seen.walk->bundle_suffix + "/Contents/x86_64-linux/" +
                                 stem + ".so, then run " + world.velkhost + " startup"};
    case sighting_verdict::too_deep:
        return next_step{"", "move it up a folder or more, to at most " + std::to_string(kMaxFolderDepth) +
                                 " folders below " + top_folder_of(world, seen.walk, seen.root) + ", then run " +
                                 world.velkhost + " startup"};
    }
    return std::nullopt;
}

// A bundle of the view that the walk passed over: the view is velkhost's
// own, so what is to mend is the plug-in where it is installed.
std::optional<next_step> view_walk_step(const why_world &world, const bundle_sighting &seen, const linux_place &place)
{
    if (seen.verdict == sighting_verdict::found)
        return std::nullopt;
    return next_step{"", "the view of the Linux plug-in folders shows " + place.path + " as it is: put a build of it "
                         "that is a " + seen.walk->word + " bundle (Name" + seen.walk->bundle_suffix +
                         "/Contents/x86_64-linux/Name.so) or library in its place, then run " + world.velkhost +
                         " startup"};
}

// A path that no plug-in folder holds: into one, where the user keeps
// plug-ins. Where a domain shows the Linux folders, those are the places.
next_step outside_step(const why_world &world, const subject &s)
{
    if (!world.linux_user && !world.linux_local)
        return {"", "move the bundle into " + top_folder_of(world, s.format, "user") +
                        " (or give --local-root or --user-root), then run " + world.velkhost + " startup"};
    const bool vst3 = s.format == &kVST3Rules;
    return {"", "install it into a Linux plug-in folder (" +
                    joined_linux_folders(world.linux_local, world.linux_user, vst3 ? linux_family::vst3 : linux_family::vst2) + "), or name its folder in " +
                    linux_variables_of(vst3) + ", then run " + world.velkhost + " startup"};
}

// A path in a Linux folder that the view does not hold yet.
next_step outside_view_step(const why_world &world, const linux_place &place)
{
    if (!place.takes)
        return {"", "nothing to do: the view takes only plug-ins (.so files, .vst and .vst3 bundles)"};
    return {world.velkhost + " startup", "the start-up takes it into the view and writes its record"};
}

next_step probe_step(const why_world &world, const subject &s)
{
    return world.known.at(s.format).present
               ? next_step{world.velkhost + " scan", "the scanner probes the new plug-ins"}
               : next_step{world.velkhost + " --yes scan full", "the scanner probes every plug-in"};
}

// Under complete scanning a start-up writes no record of its own: the
// import after a scan does.
next_step record_step(const why_world &world, const subject &s)
{
    if (!world.complete_scanning)
        return {world.velkhost + " startup", "the fast scan writes its record"};
    if (s.described.empty())
        return probe_step(world, s);
    return {world.velkhost + " scan", "the import after the scan writes its record"};
}

// What the scanner's verdict, or a record still to be written, asks for.
void add_scanner_steps(const why_world &world, const subject &s, std::vector<next_step> &steps)
{
    if (s.blacklisted) {
        steps.push_back({world.velkhost + " unblacklist " + shell_word(s.bundle) + " && " + world.velkhost + " scan",
                         "give this one plug-in another chance"});
        steps.push_back({world.velkhost + " --yes scan partial", "try every blacklisted plug-in again"});
    } else if (s.gone) {
        if (!s.described.empty() || !s.records.empty() || s.passed_over)
            steps.push_back({world.velkhost + " scan",
                             "the scanner forgets a bundle that is gone, and the import after it its records"});
    } else if (s.passed_over && s.installed) {
        // A library beside the plug-ins, as packages install them: it
        // stays where its package put it.
        steps.push_back({"", std::string("nothing to do: ") + s.installed->path + " holds no " + s.format->word +
                                 " plug-in (a library beside the plug-ins, as a package may install); every scan "
                                 "passes it over"});
    } else if (s.passed_over) {
        // A start-up or another scan would pass it over again.
        steps.push_back({"", std::string("it holds no ") + s.format->word +
                                 " plug-in: remove the bundle from the plug-in folder, or put a build of it that "
                                 "holds one in its place, then run " + world.velkhost + " scan"});
    } else if (found_sighting(s) && (s.records.empty() || !s.records.front().record)) {
        steps.push_back(record_step(world, s));
    } else if (found_sighting(s) && s.described.empty()) {
        steps.push_back(probe_step(world, s));
    }
}

bool shares_a_record(const subject &s)
{
    return std::any_of(s.records.begin(), s.records.end(),
                       [](const mapped_record &m) { return !m.shared_with.empty(); });
}

}  // namespace

std::vector<next_step> next_steps(const why_world &world, const subject &s)
{
    std::vector<next_step> steps;
    if (s.outside || (s.installed && !s.installed->in_view)) {
        steps.push_back(s.outside ? outside_step(world, s) : outside_view_step(world, *s.installed));
        return steps;
    }
    for (const bundle_sighting *seen : s.sightings) {
        std::optional<next_step> step = s.installed ? view_walk_step(world, *seen, *s.installed) : walk_step(world, *seen);
        if (step)
            steps.push_back(*step);
    }
    add_scanner_steps(world, s, steps);
    if (shares_a_record(s))
        steps.push_back({"", "rename one of the bundles, so that each has a record of its own, then run " +
                                 world.velkhost + " startup"});
    return steps;
}

}  // namespace velkhost
