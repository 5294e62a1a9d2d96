/*
 * Renders where each folder setting came from, and the Linux plug-in folders in use, once as text
 * lines and once as JSON members. Both public functions go through the settings in the order of
 * kFolderSettings and then through folders_in_use, so the two forms list the same things in the
 * same order. Nothing is kept between calls; whether a folder is there is looked up as its line is
 * made.
 */
#include "configview.h"

#include <sys/stat.h>

#include "folderrules.h"
#include "linuxfolders.h"
#include "terminal.h"

namespace velkhost {

namespace {

// A local or user root that nothing sets is the view of the Linux folders.
bool linux_default(const resolved_folders &folders, size_t i)
{
    return linux_default_root(folders, folder_setting(i));
}

// The fixed words of the JSON form. The fallback case leaves the switch because it needs a second
// test: a root shown through the Linux view is "linux-default", any other unset folder "default".
const char *source_word(const resolved_folders &folders, size_t i)
{
    switch (folders[i].source) {
    case folder_source::option: return "option";
    case folder_source::saved: return "saved";
    case folder_source::environment: return "environment";
    case folder_source::fallback: break;
    }
    return linux_default(folders, i) ? "linux-default" : "default";
}

// Wording for a setting that nothing sets. The two roots share one text, and the last case serves
// the application folder.
std::string fallback_text(size_t i)
{
    switch (folder_setting(i)) {
    case kLocalRoot:
    case kUserRoot: return std::string(kLinuxDefault) + ": the view of the Linux plug-in folders";
    case kAuRegistry: return "default: no AudioUnit registry";
    default: return "default: Velk.app beside velkhost";
    }
}

// Names the exact place to change: the option, the file or the variable. Only the saved case needs
// prefs, to build the file's path.
std::string source_text(const resolved_folders &folders, size_t i, const std::string &prefs)
{
    switch (folders[i].source) {
    case folder_source::option: return std::string("option ") + kFolderSettings[i].option;
    case folder_source::saved: return "saved in " + attributes_file(prefs);
    case folder_source::environment: return std::string("environment ") + kFolderSettings[i].variable;
    case folder_source::fallback: break;
    }
    return fallback_text(i);
}

// The Linux folders of the domains that show them, in search order.
std::vector<linux_folder> folders_in_use(const resolved_folders &folders)
{
    const bool local = linux_default_root(folders, kLocalRoot), user = linux_default_root(folders, kUserRoot);
    std::vector<linux_folder> used;
    // With a root set for both domains no Linux folder is in play, and the list is not even asked
    // for.
    if (!local && !user)
        return used;
    for (const linux_folder &folder : linux_plugin_folders()) {
        // Each folder is judged by its own domain: with only the user root set, the local folders
        // are still listed and those of the user left out.
        if (folder.user ? user : local)
            used.push_back(folder);
    }
    return used;
}

const char *format_word(const linux_folder &folder)
{
    return folder.family == linux_family::vst3 ? "VST3" : "VST";
}

std::string linux_folder_line(const linux_folder &folder)
{
    return "linux_folder " + folder.path + " (" + format_word(folder) + ", " + (folder.user ? "user" : "local") +
           " domain, " + folder.source + ", " + (is_folder(folder.path) ? "there" : "not there") + ")";
}

// The extra member depends on the source: "option", "file" or "variable", and none for a fallback.
// The path is quoted with json_quote because it may hold characters that JSON must escape; option
// and variable names are inserted as they are.
std::string source_json(const resolved_folders &folders, size_t i, const std::string &prefs)
{
    std::string json = std::string("{\"source\":\"") + source_word(folders, i) + "\"";
    switch (folders[i].source) {
    case folder_source::option: json += std::string(",\"option\":\"") + kFolderSettings[i].option + "\""; break;
    case folder_source::saved: json += ",\"file\":" + json_quote(attributes_file(prefs).c_str()); break;
    case folder_source::environment: json += std::string(",\"variable\":\"") + kFolderSettings[i].variable + "\""; break;
    case folder_source::fallback: break;
    }
    return json + "}";
}

// Carries the same facts as linux_folder_line, so a field added to one belongs in the other too.
std::string linux_folder_json(const linux_folder &folder)
{
    return "{\"path\":" + json_quote(folder.path.c_str()) + ",\"format\":\"" + format_word(folder) +
           "\",\"domain\":\"" + (folder.user ? "user" : "local") + "\",\"source\":" + json_quote(folder.source) +
           ",\"exists\":" + (is_folder(folder.path) ? "true" : "false") + "}";
}

}  // namespace

std::vector<std::string> folder_source_lines(const resolved_folders &folders, const std::string &prefs)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < kFolderSettingCount; ++i)
        lines.push_back(std::string(kFolderSettings[i].key) + "_source " + source_text(folders, i, prefs));
    for (const linux_folder &folder : folders_in_use(folders))
        lines.push_back(linux_folder_line(folder));
    return lines;
}

std::string folder_source_members(const resolved_folders &folders, const std::string &prefs)
{
    // Starts with a comma and closes no outer brace: the text is to be inserted into an object
    // that already has at least one member.
    std::string json = ",\"sources\":{";
    for (size_t i = 0; i < kFolderSettingCount; ++i)
        json += std::string(i ? "," : "") + "\"" + kFolderSettings[i].key + "\":" + source_json(folders, i, prefs);
    json += "},\"linux_folders\":[";
    bool first = true;
    for (const linux_folder &folder : folders_in_use(folders)) {
        // The flag puts commas between entries only; with no folder in use the result is an empty
        // array, not a missing member.
        json += (first ? "" : ",") + linux_folder_json(folder);
        first = false;
    }
    return json + "]";
}

}  // namespace velkhost
