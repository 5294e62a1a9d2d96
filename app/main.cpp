// velkhost: the stand-in host. Loads the module, runs its start-up, lists
// plug-ins through a vstscan object, runs full scans, and keeps the host's
// scanning and folder settings.
#include <csignal>
#include <optional>

#include "cli.h"
#include "host/embed.h"
#include "hostlock.h"
#include "session.h"

using namespace velkhost;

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

int main(int argc, char **argv)
{
    command_line line;
    if (std::optional<int> status = parse_command_line(argc, argv, &line))
        return *status;
    const options &opts = line.opts;

    export_prefs_folder(opts);
    // Taken before the module is loaded, since loading may already run its
    // work, and before velkhost.json is read, since a folder option may
    // rewrite it; held until main returns: records are written on the main
    // thread only, so none is written after that. However else the process
    // ends, the kernel releases it. Showing the settings writes nothing.
    host_lock lock;
    // why reads only, with folder options too (it saves none), so it takes
    // no lock either, which would write velkhost.lock.
    const bool shows_only = line.command == command::why ||
                            (line.command == command::config && line.assignments.empty() && !opts.folders_given());
    const bool writes = !shows_only;
    if (writes) {
        if (int locked = lock_preferences(lock, opts); locked != EXIT_OK)
            return locked;
    }
    session s(opts);
    // Neither command needs the module; why saves no folder option given.
    // Without a usable velkhost.json, why cannot know the roots either.
    if (line.command == command::why || line.command == command::unblacklist) {
        if (int status = s.load_settings(line.command == command::unblacklist, roots_use::unused); status != EXIT_OK)
            return status;
        signal(SIGPIPE, SIG_IGN);
        return line.command == command::why ? s.why(line.target) : s.unblacklist(line.target);
    }
    const bool touches_records = line.command != command::config;
    int status = s.load(touches_records ? roots_use::walked : roots_use::shown);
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

    if (touches_records) {
        s.announce_root_changes();
        s.remove_stale_temporaries();
    }
    switch (line.command) {
    case command::startup:
        status = s.startup();
        break;
    case command::list:
        status = s.list(line.format, line.keywords);
        break;
    case command::scan:
        status = s.scan(line.mode);
        break;
    case command::config:
        status = s.config(line.assignments);
        break;
    case command::why:
    case command::unblacklist:
        break;   // run above
    }

    host_run_quittasks();
    if (touches_records && status == EXIT_OK && s.records_unwritten())
        status = EXIT_RECORDS_UNWRITTEN;
    return status;
}
