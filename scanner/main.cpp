// VelkPlugInScanner <preferences folder> [--partial|--full|--reset]
//
// Probes the installed VST and VST3 plug-ins, each in a child process of its
// own, lists the AudioUnit registry, and writes the known-plug-ins files into
// the preferences folder. Exit code 0 when the scan is complete, 1 when it
// failed, 2 on a usage error. Settings come from the environment so that the
// host's launch (folder and mode only) carries them: VELK_SCAN_JOBS (probes
// at once, at most the number of cores; default 8) and VELK_SCAN_TIMEOUT
// (seconds per plug-in; default 10), beside the host's own folder settings.
#include "scanner/scanner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

static std::string self_path()
{
    char path[PATH_MAX + 1] = {0};
    ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0)
        return std::string();
    path[n] = '\0';
    return std::string(path);
}

// The probes' home folder: <tmp>/velkscan-<uid>/home-<pid>, removed at the
// end. The host kills the scanner on every skip, so the homes of scanners
// that are gone are removed here too.
static std::string make_probe_home()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec)
        tmp = "/tmp";
    fs::path base = tmp / ("velkscan-" + std::to_string(getuid()));
    mkdir(base.c_str(), 0700);
    struct stat st {};
    // In a shared temporary folder, use only a folder that is really ours.
    if (lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0)
        return std::string();
    for (const fs::directory_entry &entry : fs::directory_iterator(base, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("home-", 0) != 0)
            continue;
        long pid = strtol(name.c_str() + 5, nullptr, 10);
        if (pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            fs::remove_all(entry.path(), ec);
    }
    fs::path home = base / ("home-" + std::to_string(getpid()));
    fs::remove_all(home, ec);
    if (mkdir(home.c_str(), 0700) != 0)
        return std::string();
    return home.string();
}

static int run_scan(const std::string &prefs, scan_mode mode, int jobs, double timeout_s)
{
    struct stat st {};
    if (stat(prefs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        scanner_warn("no preferences folder %s", prefs.c_str());
        return 1;
    }
    if (mode == MODE_RESET)
        return scan_reset(prefs);
    // What the scan needs is checked before anything is probed: a scan that
    // cannot keep its results, or cannot probe, fails at once.
    int error = 0;
    if (!folder_writable(prefs, &error)) {
        scanner_warn("cannot save in the preferences folder %s: %s", prefs.c_str(), strerror(error));
        return 1;
    }

    scan_settings settings;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    settings.jobs = std::clamp(jobs, 1, int(cores));
    settings.timeout_ms = int64_t(timeout_s * 1000.0);
    settings.self_path = self_path();
    if (settings.self_path.empty() || access(settings.self_path.c_str(), X_OK) != 0) {
        scanner_warn("cannot prepare the probes: this program cannot be run again for them");
        return 1;
    }
    settings.home = make_probe_home();
    if (settings.home.empty()) {
        scanner_warn("cannot prepare the probes: no home folder for them in the temporary folder");
        return 1;
    }
    status_connect();
    int code = scan_run(prefs, mode, settings);
    status_close();
    std::error_code ec;
    std::filesystem::remove_all(settings.home, ec);
    return code;
}

int main(int argc, char **argv)
{
    CLI::App app {"Probes the installed plug-ins and writes the known-plug-ins files."};
    std::string prefs;
    bool partial = false, full = false, reset = false;
    int jobs = 8;
    double timeout_s = 10.0;
    std::string probe_format, probe_bundle;
    long parent_pid = 0;

    app.add_option("preferences", prefs, "The host preferences folder");
    auto *o_partial = app.add_flag("--partial", partial, "Try the blacklisted plug-ins again, and new or changed ones");
    auto *o_full = app.add_flag("--full", full, "Forget everything and probe every plug-in");
    auto *o_reset = app.add_flag("--reset", reset, "Remove the known-plug-ins and guard files");
    o_partial->excludes(o_full)->excludes(o_reset);
    o_full->excludes(o_reset);
    app.add_option("--jobs", jobs, "Probes at once (at most the number of cores)")
        ->envname("VELK_SCAN_JOBS")
        ->check(CLI::Range(1, 64));
    app.add_option("--timeout", timeout_s, "Seconds a plug-in may take")
        ->envname("VELK_SCAN_TIMEOUT")
        ->check(CLI::Range(0.05, 3600.0));
    // The probe role, run by the scan itself.
    app.add_option("--probe", probe_format)->group("");
    app.add_option("--bundle", probe_bundle)->group("");
    app.add_option("--parent", parent_pid)->group("");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    if (!probe_format.empty())
        return probe_child_main(probe_format, probe_bundle, parent_pid, PROBE_REPORT_FD);
    if (prefs.empty()) {
        fprintf(stderr, "VelkPlugInScanner: the preferences folder is required\n%s",
                app.help().c_str());
        return 2;
    }
    // Launched by the host (input from /dev/null), the scanner still shares the
    // host's terminal: an interrupt typed there is the host's, which cancels
    // the scan itself. Run by hand on a terminal, Ctrl-C stops the scanner.
    if (!isatty(STDIN_FILENO))
        signal(SIGINT, SIG_IGN);
    // A message to a standard error that nobody reads any more must not end
    // the scan; the write fails and the scan goes on.
    signal(SIGPIPE, SIG_IGN);
    scan_mode mode = reset ? MODE_RESET : full ? MODE_FULL : partial ? MODE_PARTIAL : MODE_DEFAULT;
    return run_scan(prefs, mode, jobs, timeout_s);
}
