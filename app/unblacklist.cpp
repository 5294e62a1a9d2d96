/*
 * Turns a name or path into exactly one blacklisted bundle and has the scanner executable of the
 * application bundle take it off the list. The query is matched against the blacklisted ids of
 * each format; no match, or more than one, ends the command before anything is started. Otherwise
 * the scanner runs as a child process that is waited for, and its exit status is turned into the
 * command's own exit code. The known-plug-ins files are only read here.
 */
#include "unblacklist.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include "contract/scanner_contract.h"
#include "host/system.h"
#include "scannerfiles.h"
#include "session.h"
#include "why.h"

extern char **environ;

namespace velkhost {

namespace fs = std::filesystem;

namespace {

// The scanner's resource name in the application bundle (fullscan/supervisor.cpp).
constexpr const char *kScannerResource = "Contents/Resources/VelkPlugInScanner";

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

bool names_id(const std::string &query, const std::string &id)
{
    if (id == query)
        return true;
    // A query with a slash is taken as a path only and is never tried as a name.
    if (query.find('/') != std::string::npos) {
        std::error_code ec;
        const std::string absolute = absolute_path(query);
        // canonical fails when the bundle is gone; ec then rules its result out, and a deleted
        // bundle can still be named by its absolute path.
        const fs::path own = fs::canonical(absolute, ec);
        return id == absolute || (!ec && id == own.string());
    }
    const std::string entry = blacklist_entry_name(id);
    return entry == query || stem_of(entry) == query;
}

std::vector<candidate> blacklisted_named(const std::string &prefs, const std::string &query)
{
    std::vector<candidate> found;
    for (const format_rules *format : kAllFormats) {
        for (const std::string &id : read_known_file(prefs, *format).blacklisted) {
            if (names_id(query, id))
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
        // Each candidate is shown as a whole command with its id quoted for the shell, ready to be
        // pasted.
        for (const candidate &c : found)
            std::cerr << "  " << program << " unblacklist " << shell_word(c.id) << "   (" << c.format->word << ")\n";
        return EXIT_USAGE;
    }
    const candidate &chosen = found.front();
    const std::string scanner = (fs::path(app_bundle) / kScannerResource).string();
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
    if (term.json())
        term.print_line("{\"unblacklisted\":{\"format\":" + json_quote(chosen.format->word) +
                        ",\"bundle\":" + json_quote(chosen.id.c_str()) + "}}");
    else
        term.print_line("unblacklisted " + chosen.id + " (" + chosen.format->word + ")");
    // This goes to standard error, so it does not mix with the JSON object on standard output.
    term.print_note("velkhost: run " + program + " scan to probe it again");
    return EXIT_OK;
}

}  // namespace velkhost
