// velkhost: the stand-in host. Loads the module, runs its start-up, lists
// plug-ins through a vstscan object, runs full scans, and keeps the host's
// scanning settings.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>

#include <CLI/CLI.hpp>

#include "host/embed.h"
#include "hostlock.h"
#include "session.h"

using namespace velkhost;

static const char *kExitCodes =
    "Exit status: 0 the command did its work; 1 usage error; 2 the module could not be\n"
    "loaded; 3 the scan did not run (declined, or the scanner is missing); 4 some records\n"
    "could not be written; 5 the scan stopped before it finished; 6 the preferences folder is\n"
    "in use by another velkhost; 7 the preferences folder cannot be used; 130 quit by Ctrl-C.";

static void add_host_options(CLI::App &app, options &opts, std::string &timeout)
{
    app.add_option("--prefs", opts.prefs, "Host preferences folder (default $XDG_CONFIG_HOME/Velk, else ~/.config/Velk)")
        ->envname("VELK_PREFS");
    app.add_option("--local-root", opts.local_root, "Root of the local domain's Library folder (default /)")
        ->envname("VELK_LOCAL_ROOT");
    app.add_option("--user-root", opts.user_root, "Root of the user domain's Library folder (default $HOME)")
        ->envname("VELK_USER_ROOT");
    app.add_option("--au-registry", opts.au_registry, "AudioUnit registry file, a JSON array (default: empty registry)")
        ->envname("VELK_AU_REGISTRY");
    app.add_option("--app", opts.app, "Application bundle holding the scanner (default: Velk.app beside velkhost)")
        ->envname("VELK_APP");
    app.add_option("--module", opts.module, "Module to load (default: vesper.so beside velkhost)")
        ->envname("VELK_MODULE");
    app.add_flag("--yes", opts.yes, "Answer confirmation dialogs with yes without asking");
    app.add_option("--on-timeout", timeout,
                   "Answer to the Scan Timeout prompt: ask, skip, cancel or wait (default: ask on a terminal, wait otherwise)")
        ->check(CLI::IsMember({"ask", "skip", "cancel", "wait"}));
    app.add_flag("--json", opts.json, "Machine-readable output, one JSON object per line");
    app.add_flag("--verbose", opts.verbose, "On a terminal, print every status line of a scan, not only what needs attention");
    app.add_flag("--no-wait", opts.no_wait,
                 "When another velkhost is using the preferences folder, exit with 6 instead of waiting");
}

// Takes the preferences folder's lock for a command that may touch the
// records, run a scan or write velkhost.json; EXIT_OK once it is held.
static int lock_preferences(host_lock &lock, const options &opts)
{
    switch (lock.take(prefs_folder(opts), !opts.no_wait)) {
    case lock_outcome::held:
        return EXIT_OK;
    case lock_outcome::in_use:
        return EXIT_PREFS_IN_USE;
    case lock_outcome::unusable:
        return EXIT_PREFS_UNUSABLE;
    case lock_outcome::interrupted:
        return EXIT_INTERRUPTED;
    }
    return EXIT_PREFS_UNUSABLE;
}

// The whole text is one decimal integer that fits in a long long.
static bool is_integer(const std::string &text)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && !isspace(static_cast<unsigned char>(text[0]));
}

int main(int argc, char **argv)
{
    CLI::App app{"velkhost - the stand-in host of the plug-in registry module.\n"
                 "Console lines of the module go to standard error."};
    app.footer(kExitCodes);
    app.set_version_flag("--version", "velkhost " VELK_VERSION);
    app.require_subcommand(1, 1);

    options opts;
    std::string timeout;
    add_host_options(app, opts, timeout);

    auto *startup = app.add_subcommand("startup", "Run the module's start-up: keep the plug-in info records in step with what is installed");

    std::string format;
    std::vector<std::string> keywords;
    auto *list = app.add_subcommand("list", "List plug-ins of one format: instruments, effects, blacklisted");
    list->add_option("format", format, "vst, vst3 or au")->required()->check(CLI::IsMember({"vst", "vst3", "au"}));
    list->add_option("keywords", keywords, "instrument(s), effect(s), blacklist(ed); none lists everything");

    std::string mode;
    auto *scan = app.add_subcommand("scan", "Run a full scan with the scanner program and print its statuses");
    scan->add_option("mode", mode, "default, partial, full, reset or an integer (default: default)");

    std::vector<std::string> assignments;
    auto *config = app.add_subcommand("config", "Show, or set then show, the host's vstscanmode and islib");
    config->add_option("assignments", assignments, "vstscanmode N and/or islib N");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? EXIT_OK : EXIT_USAGE;
    }

    if (config->parsed()) {
        if (assignments.size() % 2 != 0) {
            std::cerr << "velkhost config: expected pairs of NAME VALUE\n";
            return EXIT_USAGE;
        }
        for (size_t i = 0; i < assignments.size(); i += 2) {
            const std::string &name = assignments[i];
            const std::string &value = assignments[i + 1];
            if (name != "vstscanmode" && name != "islib") {
                std::cerr << "velkhost config: unknown attribute '" << name << "' (vstscanmode, islib)\n";
                return EXIT_USAGE;
            }
            if (!is_integer(value)) {
                std::cerr << "velkhost config: " << name << " takes an integer\n";
                return EXIT_USAGE;
            }
        }
    }
    static const std::map<std::string, on_timeout> answers = {
        {"ask", on_timeout::ask}, {"skip", on_timeout::skip}, {"cancel", on_timeout::cancel}, {"wait", on_timeout::wait}};
    if (!timeout.empty())
        opts.timeout_answer = answers.at(timeout);

    export_settings(opts);
    // Taken before the module is loaded, since loading may already run its
    // work, and held until main returns: records are written on the main
    // thread only, so none is written after that. However else the process
    // ends, the kernel releases it. Showing the settings writes nothing.
    host_lock lock;
    const bool writes = !config->parsed() || !assignments.empty();
    if (writes) {
        if (int locked = lock_preferences(lock, opts); locked != EXIT_OK)
            return locked;
    }
    session s(opts);
    int status = s.load();
    if (status != EXIT_OK)
        return status;

    // SA_RESTART: a write to the terminal that Ctrl-C interrupts goes on
    // instead of failing, which would silence std::cerr or std::cout for good.
    struct sigaction sa {};
    sa.sa_handler = session::on_interrupt;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const bool touches_records = !config->parsed();
    if (touches_records)
        s.remove_stale_temporaries();
    if (startup->parsed())
        status = s.startup();
    else if (list->parsed())
        status = s.list(format, keywords);
    else if (scan->parsed())
        status = s.scan(mode);
    else
        status = s.config(assignments);

    host_run_quittasks();
    if (touches_records && status == EXIT_OK && s.records_unwritten())
        status = EXIT_RECORDS_UNWRITTEN;
    return status;
}
