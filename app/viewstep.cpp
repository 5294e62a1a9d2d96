/*
 * Syncs the view for the domains whose root is the Linux default and turns the report into lines
 * on standard error. The order of the checks counts: with no such domain nothing is synced, a
 * failure ends the step with one line, and only then come the unread folders and the hint that
 * nothing is installed.
 */
#include "viewstep.h"

#include <cstring>
#include <iostream>

#include "exitstatus.h"
#include "linuxview.h"

namespace velkhost {

namespace {

void say(const std::string &line)
{
    std::cerr << ("velkhost: " + line + "\n") << std::flush;
}

std::string unread_line(const unread_folder &folder)
{
    return "the plug-in folder " + folder.path + " cannot be read (" + strerror(folder.error) +
           "); the records of its plug-ins are kept as they are";
}

std::string folders_or_none(bool local, bool user)
{
    const std::string folders = joined_linux_folders(local, user);
    return folders.empty() ? "none" : folders;
}

std::string empty_line(bool local, bool user)
{
    return "no plug-in is installed in the Linux plug-in folders (" + folders_or_none(local, user) +
           "); install some there, name other folders in LXVST_PATH, VST_PATH or VST3_PATH (colon-separated), "
           "or give --local-root and --user-root";
}

}  // namespace

int bring_linux_view_in_step(const resolved_folders &folders, const std::string &prefs)
{
    const bool local = linux_default_root(folders, kLocalRoot);
    const bool user = linux_default_root(folders, kUserRoot);
    if (!local && !user)
        return EXIT_OK;
    const view_sync_report report = sync_linux_view(prefs, linux_plugin_folders(), local, user);
    if (!report.failure.empty()) {
        say(report.failure + "; no record was touched");
        return EXIT_PREFS_UNUSABLE;
    }
    for (const unread_folder &folder : report.unread)
        say(unread_line(folder));
    // A count of 0 proves an empty installation only when both domains use these folders and each
    // could be read; otherwise plug-ins may lie where the count does not reach.
    if (local && user && report.bundles == 0 && report.unread.empty())
        say(empty_line(local, user));
    return EXIT_OK;
}

}  // namespace velkhost
