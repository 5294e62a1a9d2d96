// VelkPlugInScanner <preferences folder> [--partial|--full|--reset]
// VelkPlugInScanner <preferences folder> --unblacklist BUNDLE-PATH
//
// Probes the installed VST and VST3 plug-ins, each in a child process of its
// own, lists the AudioUnit registry, and writes the known-plug-ins files into
// the preferences folder. Exit code 0 when the scan is complete, 1 when it
// failed, 2 on a usage error. Settings come from the environment so that the
// host's launch (folder and mode only) carries them: VELK_SCAN_JOBS (probes
// at once, at most the number of cores; default 8), VELK_SCAN_TIMEOUT
// (seconds per plug-in; default 10), VELK_SCAN_MEMORY (MiB of address
// space per probe, 0 for no bound; default 4096) and VELK_SCAN_TOTAL_MEMORY
// (MiB of resident memory of all probes together, 0 for no bound; default
// 4096), beside the host's own folder settings. --unblacklist probes nothing: it takes one bundle off its
// blacklist and exits with 0, or with 3 when no blacklist names the bundle.
#include "scanner/scanner.h"

#include "contract/scanner_contract.h"
#include "host/settings.h"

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
#include <vector>

// The address space a probe may take, in MiB. AddressSanitizer and
// ThreadSanitizer reserve terabytes of address space for their shadow
// memory, which any bound would refuse: their builds have none by default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED_BUILD 1
#endif
#endif
// The resident memory that the probes in flight may hold together, in MiB,
// so that the scan as a whole, not only each probe, stays within what a
// machine has. The sanitizers' runtimes make every probe much larger than
// its plug-in: their builds have none by default either.
#ifdef SANITIZED_BUILD
static const int64_t DEFAULT_MEMORY_MIB = 0;
static const int64_t DEFAULT_TOTAL_MEMORY_MIB = 0;
#else
static const int64_t DEFAULT_MEMORY_MIB = 4096;
static const int64_t DEFAULT_TOTAL_MEMORY_MIB = 4096;
#endif

static std::string self_path()
{
    char path[PATH_MAX + 1] = {0};
    ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0)
        return std::string();
    path[n] = '\0';
    return std::string(path);
}

// "velkscan-<pid>-" and six characters: a probe home of the scanner pid.
static bool probe_home_pid(const std::string &name, long *pid)
{
    static const char prefix[] = "velkscan-";
    const size_t prefix_size = sizeof prefix - 1;
    if (name.compare(0, prefix_size, prefix) != 0 || name.size() <= prefix_size)
        return false;
    size_t dash = name.find('-', prefix_size);
    if (dash == std::string::npos || dash == prefix_size || name.size() - dash - 1 != 6)
        return false;
    *pid = 0;
    for (size_t i = prefix_size; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9' || *pid > 100000000)
            return false;
        *pid = *pid * 10 + (name[i] - '0');
    }
    return *pid > 0;
}

// The homes of scanners that are gone: the host kills the scanner on every
// skip, so nobody else removes them. Only real folders (not links) of ours
// whose scanner is dead are removed; remove_all does not follow the links
// inside them.
static void remove_dead_probe_homes(const std::filesystem::path &tmp)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(tmp, ec)) {
        long pid = 0;
        struct stat st {};
        if (!probe_home_pid(entry.path().filename().string(), &pid) ||
            lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != getuid())
            continue;
        if (kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            fs::remove_all(entry.path(), ec);
    }
}

// The probes' home and working folder: a fresh private folder made by
// mkdtemp in the temporary folder, removed at the end; "" when it cannot be
// made. A fixed name would let a folder planted there by anyone stop every
// scan.
static std::string make_probe_home()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec)
        tmp = "/tmp";
    remove_dead_probe_homes(tmp);
    std::string pattern = (tmp / ("velkscan-" + std::to_string(getpid()) + "-XXXXXX")).string();
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (!mkdtemp(path.data()))
        return std::string();
    return std::string(path.data());
}

static bool prefs_folder_found(const std::string &prefs)
{
    struct stat st {};
    if (stat(prefs.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    scanner_warn("no preferences folder %s", prefs.c_str());
    return false;
}

static int run_scan(const std::string &prefs, scan_mode mode, int jobs, double timeout_s,
                    int64_t memory_mib, int64_t total_memory_mib)
{
    if (!prefs_folder_found(prefs))
        return 1;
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
    settings.memory_mib = memory_mib;
    settings.total_memory_mib = total_memory_mib;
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
    status_watch_host();
    int code = status_connect() ? scan_run(prefs, mode, settings) : 1;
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
    int64_t memory_mib = DEFAULT_MEMORY_MIB;
    int64_t total_memory_mib = DEFAULT_TOTAL_MEMORY_MIB;
    std::string probe_format, probe_bundle, unblacklist;
    long parent_pid = 0;

    app.add_option("preferences", prefs, "The host preferences folder");
    auto *o_partial = app.add_flag("--partial", partial, "Try the blacklisted plug-ins again, and new or changed ones");
    auto *o_full = app.add_flag("--full", full, "Forget everything and probe every plug-in");
    auto *o_reset = app.add_flag("--reset", reset, "Remove the known-plug-ins and guard files");
    auto *o_unblacklist =
        app.add_option(kScannerUnblacklistOption, unblacklist,
                       "Take one bundle off its blacklist, so that the next scan probes it again; "
                       "probe nothing (exit status 3: no blacklist names it)")
            ->type_name("BUNDLE-PATH");
    o_partial->excludes(o_full)->excludes(o_reset)->excludes(o_unblacklist);
    o_full->excludes(o_reset)->excludes(o_unblacklist);
    o_reset->excludes(o_unblacklist);
    app.add_option("--jobs", jobs, "Probes at once (at most the number of cores)")
        ->envname("VELK_SCAN_JOBS")
        ->check(CLI::Range(1, 64));
    app.add_option("--timeout", timeout_s, "Seconds a plug-in may take")
        ->envname("VELK_SCAN_TIMEOUT")
        ->check(CLI::Range(0.05, 3600.0));
    app.add_option("--memory", memory_mib, "MiB of address space a probe may take (0: no bound)")
        ->envname("VELK_SCAN_MEMORY")
        ->check(CLI::Range(int64_t(0), int64_t(1) << 30));
    app.add_option("--total-memory", total_memory_mib,
                   "MiB of resident memory the probes in flight may hold together, the scan's "
                   "bound; past it the biggest probe fails (0: no bound)")
        ->envname("VELK_SCAN_TOTAL_MEMORY")
        ->check(CLI::Range(int64_t(0), int64_t(1) << 30));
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
        return probe_child_main(probe_format, probe_bundle, parent_pid,
                                uint64_t(memory_mib) << 20, PROBE_REPORT_FD);
    if (prefs.empty()) {
        fprintf(stderr, "VelkPlugInScanner: the preferences folder is required\n%s",
                app.help().c_str());
        return 2;
    }
    // The host layer's default roots are the view in the preferences folder
    // (host/settings.h): the folder named here, also when the scanner is run
    // by hand with another or no VELK_PREFS.
    setenv(HOST_PREFS_VARIABLE, prefs.c_str(), 1);
    if (o_unblacklist->count() > 0) {
        if (unblacklist.empty()) {
            fprintf(stderr, "VelkPlugInScanner: %s needs a bundle path\n", kScannerUnblacklistOption);
            return 2;
        }
        signal(SIGPIPE, SIG_IGN);
        return prefs_folder_found(prefs) ? unblacklist_run(prefs, unblacklist) : 1;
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
    return run_scan(prefs, mode, jobs, timeout_s, memory_mib, total_memory_mib);
}
