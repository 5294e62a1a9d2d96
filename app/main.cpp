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

// why reads only, with folder options too (it saves none), so it takes no
// lock either, which would write velkhost.lock. Showing the settings writes
// nothing.
static bool shows_only(const command_line &line)
{
    return line.command == command::why ||
           (line.command == command::config && line.assignments.empty() && !line.opts.folders_given());
}

// Neither why nor unblacklist needs the module; why saves no folder option
// given. Without a usable velkhost.json, why cannot know the roots either.
static int run_without_module(session &s, const command_line &line)
{
    const bool unblacklist = line.command == command::unblacklist;
    if (int status = s.load_settings(unblacklist, roots_use::unused); status != EXIT_OK)
        return status;
    signal(SIGPIPE, SIG_IGN);
    return unblacklist ? s.unblacklist(line.target) : s.why(line.target);
}

// SA_RESTART: a write to the terminal that Ctrl-C interrupts goes on
// instead of failing, which would silence std::cerr or std::cout for good.
static void catch_interrupts()
{
    struct sigaction sa {};
    sa.sa_handler = session::on_interrupt;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

static int run_module_command(session &s, const command_line &line)
{
    switch (line.command) {
    case command::startup:
        return s.startup();
    case command::list:
        return s.list(line.format, line.keywords);
    case command::scan:
        return s.scan(line.mode);
    case command::config:
        return s.config(line.assignments);
    case command::why:
    case command::unblacklist:
        break;   // run_without_module runs these
    }
    return EXIT_OK;
}

static int run_with_module(session &s, const command_line &line)
{
    const bool touches_records = line.command != command::config;
    int status = s.load(touches_records ? roots_use::walked : roots_use::shown);
    if (status != EXIT_OK)
        return status;
    catch_interrupts();
    if (touches_records) {
        s.announce_root_changes();
        s.remove_stale_temporaries();
    }
    status = run_module_command(s, line);
    host_run_quittasks();
    if (touches_records && status == EXIT_OK && s.records_unwritten())
        status = EXIT_RECORDS_UNWRITTEN;
    return status;
}

int main(int argc, char **argv)
{
    command_line line;
    if (std::optional<int> status = parse_command_line(argc, argv, &line))
        return *status;
    export_prefs_folder(line.opts);
    // Taken before the module is loaded, since loading may already run its
    // work, and before velkhost.json is read, since a folder option may
    // rewrite it; held until main returns: records are written on the main
    // thread only, so none is written after that. However else the process
    // ends, the kernel releases it.
    host_lock lock;
    if (!shows_only(line)) {
        if (int locked = lock_preferences(lock, line.opts); locked != EXIT_OK)
            return locked;
    }
    session s(line.opts);
    if (line.command == command::why || line.command == command::unblacklist)
        return run_without_module(s, line);
    return run_with_module(s, line);
}
