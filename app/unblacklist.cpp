#include "unblacklist.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "contract/scanner_contract.h"
#include "host/host.h"
#include "host/system.h"
#include "infostore/infostore.h"
#include "exitstatus.h"
#include "linuxview.h"
#include "scannerfiles.h"
#include "shellword.h"

extern char **environ;

namespace velkhost {

namespace fs = std::filesystem;

namespace {

// Where a bundle keeps its resources, the scanner among them, as the module finds it.
constexpr const char *kResourcesFolder = "Contents/Resources";

struct candidate {
    const format_rules *format;
    std::string id;
};

std::string absolute_path(const std::string &text)
{
    std::error_code ec;
    // The path is tidied as text, without following links: in /a, "./Foo.vst/" becomes
    // "/a/Foo.vst/", and the loop below drops the last slash, since ids are compared as whole
    // strings.
    std::string path = fs::absolute(text, ec).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// in_view: the bundle of velkhost's view that stands for the path query
// names in a Linux plug-in folder, or "".
bool names_id(const std::string &query, const std::string &in_view, const std::string &id)
{
    if (id == query || (!in_view.empty() && id == in_view))
        return true;
    if (query.find('/') != std::string::npos) {
        std::error_code ec;
        const std::string absolute = absolute_path(query);
        const fs::path own = fs::canonical(absolute, ec);
        return id == absolute || (!ec && id == own.string());
    }
    const std::string entry = blacklist_entry_name(id);
    return entry == query || stem_of(entry) == query;
}

std::vector<candidate> blacklisted_named(const std::string &prefs, const std::string &query)
{
    std::vector<candidate> found;
    const std::string in_view =
        query.find('/') != std::string::npos ? view_bundle_of(prefs, absolute_path(query)) : std::string();
    for (const format_rules *format : kAllFormats) {
        for (const std::string &id : read_known_file(prefs, *format).blacklisted) {
            if (names_id(query, in_view, id))
                found.push_back({format, id});
        }
    }
    return found;
}

// The scanner's own exit status, or -1 with *error set when it did not run.
// Its command line starts with the preferences folder, as every launch of it
// does: VelkPlugInScanner PREFS --unblacklist BUNDLE-PATH.
int run_scanner(const std::string &scanner, const std::string &prefs, const std::string &id, int *error)
{
    std::vector<std::string> args = {scanner, prefs, kScannerUnblacklistOption, id};
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn
    // has returned.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    host_spawn_plan plan{};
    plan.standard_fds[0] = HOST_SPAWN_DEVNULL;
    plan.standard_fds[1] = HOST_SPAWN_INHERIT;
    plan.standard_fds[2] = HOST_SPAWN_INHERIT;
    plan.extra_fd = -1;
    pid_t pid = 0;
    *error = host_spawn(scanner.c_str(), argv.data(), environ, &plan, &pid, nullptr);
    if (*error != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait; it is taken up again so that the child's status is still
    // collected.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A scanner killed by signal 9 gives 137. No result here is negative, which keeps -1 free for
    // a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

enum class listed_drop { dropped, not_listed, unwritten };

// The entries of a listed blacklist file, or none when there is none, or
// when it holds anything but texts (symbols, which nobody frees): then it is
// not one the import wrote, and it is left for the next import.
std::optional<std::vector<symbol *>> read_listed(path_id folder)
{
    dictionary *blacklist = nullptr;
    // One past the module's bound is not read, and so not written either.
    if (int err = host_dictionary_read(kBlacklistFile, folder, kMaxBlacklistBytes, &blacklist); err != 0) {
        char path[PATH_SIZE] = "";
        path_topathname(folder, kBlacklistFile, path);
        if (err == EFBIG)
            std::cerr << "velkhost: " << path << " is not read: it is larger than " << kMaxBlacklistBytesText
                      << ", the bound of a blacklist file; it is left as it is\n";
        else if (err == EINVAL)
            std::cerr << "velkhost: " << path << " is not read: it is not a regular file; it is left as it is\n";
        return std::nullopt;
    }
    long count = 0;
    atom *entries = nullptr;
    std::optional<std::vector<symbol *>> listed;
    if (dictionary_copyatoms(blacklist, gensym("blacklist"), &count, &entries) == 0) {
        listed.emplace();
        for (long i = 0; listed && i < count; ++i) {
            if (atom_gettype(&entries[i]) == ATOM_SYMBOL)
                listed->push_back(atom_getsym(&entries[i]));
            else
                listed.reset();
        }
        sysmem_freeptr(entries);
    }
    object_free(blacklist);
    return listed;
}

bool write_listed(path_id folder, const std::vector<symbol *> &entries)
{
    dictionary *blacklist = dictionary_new();
    atomarray *array = atomarray_new(0, nullptr);
    bool ok = blacklist && array;
    for (size_t i = 0; ok && i < entries.size(); ++i) {
        atom value;
        atom_setsym(&value, entries[i]);
        ok = atomarray_appendatom(array, &value) == 0;
    }
    // The dictionary owns the array once it holds it; until then it is ours.
    if (ok && dictionary_appendatomarray(blacklist, gensym("blacklist"), array) == 0) {
        array = nullptr;
        ok = dictionary_write(blacklist, kBlacklistFile, folder) == 0;
    } else {
        ok = false;
    }
    if (array)
        object_free(array);
    if (blacklist)
        object_free(blacklist);
    return ok;
}

// The listing shows the module's blacklist file, which only the next import
// writes again from the known-plug-ins file, and that import waits for a
// start-up under fast scanning or for the next scan. Until then the listing
// would still call the bundle blacklisted while the scanner no longer does:
// one entry of the name it is listed by goes now, as that import will take
// it; every other entry stays as it is.
listed_drop drop_listed_entry(const format_rules &format, const std::string &id)
{
    path_id prefs = 0, folder = 0;
    if (preferences_path("", 0, &prefs) != 0 || prefs == 0 || path_getpath(prefs, format.info_folder, &folder) != 0)
        return listed_drop::not_listed;
    std::optional<std::vector<symbol *>> listed = read_listed(folder);
    if (!listed)
        return listed_drop::not_listed;
    const std::string name = blacklist_entry_name(id);
    auto it = std::find_if(listed->begin(), listed->end(), [&](const symbol *entry) { return name == entry->name; });
    if (it == listed->end())
        return listed_drop::not_listed;
    listed->erase(it);
    return write_listed(folder, *listed) ? listed_drop::dropped : listed_drop::unwritten;
}

}  // namespace

int unblacklist_command(const std::string &query, const std::string &prefs, const std::string &app_bundle,
                        const std::string &program, terminal &term)
{
    const std::vector<candidate> found = blacklisted_named(prefs, query);
    if (found.empty()) {
        std::cerr << "velkhost unblacklist: nothing blacklisted is named " << query
                  << " (" << program << " list vst blacklisted shows what is; " << program << " why " << shell_word(query)
                  << " tells more)\n";
        return EXIT_USAGE;
    }
    if (found.size() > 1) {
        std::cerr << "velkhost unblacklist: " << query << " names " << found.size()
                  << " blacklisted bundles; give the path of one:\n";
        for (const candidate &c : found)
            std::cerr << "  " << program << " unblacklist " << shell_word(c.id) << "   (" << c.format->word << ")\n";
        return EXIT_USAGE;
    }
    const candidate &chosen = found.front();
    const std::string scanner = (fs::path(app_bundle) / kResourcesFolder / kScannerResourceName).string();
    if (access(scanner.c_str(), X_OK) != 0) {
        std::cerr << "velkhost: could not locate VelkPlugInScanner in " << app_bundle
                  << " (--app names the application bundle)\n";
        return EXIT_SCAN_NOT_RUN;
    }
    int error = 0;
    const int status = run_scanner(scanner, prefs, chosen.id, &error);
    if (status < 0) {
        std::cerr << "velkhost: could not start " << scanner << ": " << strerror(error) << "\n";
        return EXIT_SCAN_NOT_RUN;
    }
    if (status != 0) {
        std::cerr << "velkhost: VelkPlugInScanner " << kScannerUnblacklistOption << " " << chosen.id
                  << " failed (exit status " << status << ")\n";
        return EXIT_RECORDS_UNWRITTEN;
    }
    const listed_drop listed = drop_listed_entry(*chosen.format, chosen.id);
    if (term.json())
        term.print_line("{\"unblacklisted\":{\"format\":" + json_quote(chosen.format->word) +
                        ",\"bundle\":" + json_quote(chosen.id.c_str()) + "}}");
    else
        term.print_line("unblacklisted " + chosen.id + " (" + chosen.format->word + ")");
    if (listed == listed_drop::unwritten) {
        std::cerr << "velkhost: could not write " << chosen.format->info_folder << "/" << kBlacklistFile
                  << ": " << program << " list " << chosen.format->list_word << " blacklisted shows "
                  << blacklist_entry_name(chosen.id) << " until the next scan\n";
    }
    term.print_note("velkhost: run " + program + " scan to probe it again");
    return listed == listed_drop::unwritten ? EXIT_RECORDS_UNWRITTEN : EXIT_OK;
}

}  // namespace velkhost
