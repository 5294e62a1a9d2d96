#include "why_linux.h"

#include <sys/stat.h>

#include <filesystem>

#include "folderrules.h"
#include "linuxview.h"
#include "why_world.h"

namespace velkhost {

namespace fs = std::filesystem;

namespace {

// The path itself, the library of a Name.vst folder without Contents, and
// the bundle folders it lies in, nearest first.
std::vector<std::string> candidate_paths(const std::string &absolute)
{
    std::vector<std::string> paths = {absolute};
    const std::string name = base_name(absolute);
    if (name.ends_with(kVSTRules.bundle_suffix) && is_folder(absolute))
        paths.push_back(absolute + "/" + stem_of(name) + ".so");
    for (fs::path up = fs::path(absolute).parent_path(); up.has_relative_path(); up = up.parent_path()) {
        const std::string folder = up.filename().string();
        if (folder.ends_with(kVSTRules.bundle_suffix) || folder.ends_with(kVST3Rules.bundle_suffix))
            paths.push_back(up.string());
    }
    return paths;
}

// The view's spelling of a bundle and, where the preferences folder is
// reached through a link, the walk's: the folder's own path and the entry.
std::vector<std::string> spellings(const std::string &bundle)
{
    std::vector<std::string> forms = {bundle};
    const std::string own = canonical_or_empty(fs::path(bundle).parent_path().string());
    if (!own.empty() && own + "/" + base_name(bundle) != bundle)
        forms.push_back(own + "/" + base_name(bundle));
    return forms;
}

// The first Linux folder of the domains asked for that holds the path, by
// its path as listed or with its links resolved.
const linux_folder *holding_folder(const std::vector<linux_folder> &folders, const std::string &path,
                                   std::optional<linux_family> family, bool local, bool user)
{
    const std::string own = canonical_or_empty(path);
    for (const linux_folder &folder : folders) {
        if ((folder.user ? !user : !local) || (family && folder.family != *family))
            continue;
        const std::string folder_own = canonical_or_empty(folder.path);
        if (path_under(path, folder.path) || path_under(own, folder.path) || path_under(own, folder_own))
            return &folder;
    }
    return nullptr;
}

// What the view would take: a library or a VST 2 bundle in a VST 2 folder,
// a VST 3 bundle in a VST 3 folder.
bool view_takes(const std::string &path, linux_family family)
{
    const std::string name = base_name(path);
    if (family == linux_family::vst3)
        return name.ends_with(kVST3Rules.bundle_suffix);
    return (name.ends_with(".so") && !is_folder(path)) || name.ends_with(kVSTRules.bundle_suffix);
}

// The view's own spelling of a bundle that the walk names with the links of
// the preferences folder resolved.
std::string in_view_spelling(const std::string &prefs, const std::string &bundle)
{
    const std::string view = linux_view_folder(prefs);
    const std::string own = canonical_or_empty(view);
    if (!own.empty() && own != view && path_under(bundle, own))
        return view + bundle.substr(own.size());
    return bundle;
}

}  // namespace

std::vector<std::string> view_bundles_for(const std::string &prefs, const std::string &absolute)
{
    const std::vector<view_entry> entries = read_linux_view(prefs);
    for (const std::string &path : candidate_paths(absolute)) {
        if (std::string bundle = view_bundle_among(entries, path); !bundle.empty())
            return spellings(bundle);
    }
    return {};
}

std::optional<linux_place> place_of_view_bundle(const std::string &prefs, const std::string &bundle, bool vst3)
{
    const std::string target = linux_target_of(prefs, in_view_spelling(prefs, bundle));
    if (target.empty())
        return std::nullopt;
    linux_place place{target, "", "", true, true, on_disk(target)};
    const std::vector<linux_folder> folders = linux_plugin_folders();
    if (const linux_folder *folder = holding_folder(folders, target, vst3 ? linux_family::vst3 : linux_family::vst2,
                                                    true, true)) {
        place.folder = folder->path;
        place.source = folder->source;
    }
    return place;
}

std::optional<linux_place> place_outside_view(const std::string &absolute, bool local, bool user)
{
    const std::vector<linux_folder> folders = linux_plugin_folders();
    const linux_folder *folder = holding_folder(folders, absolute, std::nullopt, local, user);
    if (!folder)
        return std::nullopt;
    return linux_place{absolute, folder->path, folder->source, false, view_takes(absolute, folder->family), true};
}

std::string place_text(const linux_place &place)
{
    std::string text = place.path;
    if (place.folder.empty())
        text += " (in no Linux plug-in folder that is listed now)";
    else if (place.source == kLinuxDefault)
        text += " (in " + place.folder + ", a Linux default folder)";
    else
        text += " (in " + place.folder + ", named in " + place.source + ")";
    return text;
}

const char *linux_variables_of(bool vst3)
{
    return vst3 ? "VST3_PATH" : "LXVST_PATH or VST_PATH";
}

}  // namespace velkhost
