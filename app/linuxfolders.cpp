/*
 * Turns the environment into the ordered list of folders that are searched for plug-ins. Each
 * family takes its folders either from its variables or from the defaults, never a mix of both.
 * Nothing is cached, so a changed variable shows at the next call. Entries are appended in search
 * order, and settle_found in linuxview.cpp relies on that order when two plug-ins claim one place.
 */
#include "linuxfolders.h"

#include <sys/stat.h>

#include <cstdlib>

#include "folderrules.h"

namespace velkhost {

namespace {

std::string variable_text(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

// The user's home without a trailing slash; "" when HOME is unset, empty or
// the root, which holds no user's own folders.
std::string home_folder()
{
    std::string home = variable_text("HOME");
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home == "/" ? "" : home;
}

bool in_home(const std::string &path, const std::string &home)
{
    // The slash is part of the comparison, so with home /home/ann the path /home/ann2/vst is not
    // in it. Only the text is compared.
    return !home.empty() && (path == home || path.compare(0, home.size() + 1, home + "/") == 0);
}

// Appends the absolute entries of a colon-separated list.
void add_listed(std::vector<linux_folder> &folders, const char *variable, linux_family family)
{
    const std::string list = variable_text(variable);
    const std::string home = home_folder();
    size_t start = 0;
    // Running up to and including size() ends the loop after the last entry: "/a/:b:" gives /a,
    // drops the relative b and the empty tail.
    while (start <= list.size()) {
        size_t colon = list.find(':', start);
        if (colon == std::string::npos)
            colon = list.size();
        std::string path = list.substr(start, colon - start);
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        if (!path.empty() && path[0] == '/')
            folders.push_back({path, family, in_home(path, home), variable});
        start = colon + 1;
    }
}

// prefix/lib/word, and prefix/lib64/word where that is a folder.
void add_system(std::vector<linux_folder> &folders, const char *prefix, const char *word, linux_family family)
{
    folders.push_back({std::string(prefix) + "/lib/" + word, family, false, kLinuxDefault});
    const std::string lib64 = std::string(prefix) + "/lib64/" + word;
    // A lib64 folder that appears later lengthens the list, so the listing sync_linux_view
    // compares differs and it walks again.
    if (is_folder(lib64))
        folders.push_back({lib64, family, false, kLinuxDefault});
}

void add_defaults(std::vector<linux_folder> &folders, linux_family family)
{
    const std::string home = home_folder();
    const bool vst2 = family == linux_family::vst2;
    const std::vector<const char *> words =
        vst2 ? std::vector<const char *>{"lxvst", "vst"} : std::vector<const char *>{"vst3"};
    for (const char *word : words) {
        if (!home.empty())
            folders.push_back({home + "/." + word, family, true, kLinuxDefault});
    }
    // /usr/local comes first so that its x.so wins over one of the same name under /usr.
    for (const char *prefix : {"/usr/local", "/usr"}) {
        for (const char *word : words)
            add_system(folders, prefix, word, family);
    }
}

}  // namespace

std::string joined_linux_folders(bool local, bool user, std::optional<linux_family> family)
{
    std::string line;
    for (const linux_folder &folder : linux_plugin_folders()) {
        if ((folder.user ? user : local) && (!family || folder.family == *family))
            line += (line.empty() ? "" : ", ") + folder.path;
    }
    return line;
}

std::vector<linux_folder> linux_plugin_folders()
{
    std::vector<linux_folder> folders;
    // A variable that is set but lists only relative paths still turns the defaults off, leaving
    // the family without folders.
    if (!variable_text("LXVST_PATH").empty() || !variable_text("VST_PATH").empty()) {
        add_listed(folders, "LXVST_PATH", linux_family::vst2);
        add_listed(folders, "VST_PATH", linux_family::vst2);
    } else {
        add_defaults(folders, linux_family::vst2);
    }
    if (!variable_text("VST3_PATH").empty())
        add_listed(folders, "VST3_PATH", linux_family::vst3);
    else
        add_defaults(folders, linux_family::vst3);
    return folders;
}

}  // namespace velkhost
