// The scanner program's own structures and the calls between its files.
//
// The scanner runs in two roles: the scan (main.cpp), which walks the plug-in
// folders, keeps the known-plug-ins files and talks to the host over the pipe,
// and the probe (probe_child.cpp), a re-executed copy of itself that loads one
// plug-in bundle and reports what it found. Plug-in code is only ever loaded
// in a probe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// --- Formats -------------------------------------------------------------------
enum scan_format { FORMAT_VST = 0, FORMAT_VST3 = 1, FORMAT_AU = 2, FORMAT_COUNT = 3 };

struct format_info {
    const char *word;          // "format" attribute and status "format"
    const char *known_file;    // known-plug-ins file in the preferences folder
    const char *guard_file;    // guard file in the preferences folder
    const char *plugins_sub;   // sub-folder of the audio plug-ins folder; none for AU
    const char *bundle_suffix; // bundle folder suffix, compared with case
    const char *probe_word;    // value of --probe
};
const format_info &format_of(scan_format format);

// --- One plug-in as the known-plug-ins file holds it ---------------------------
struct known_plugin {
    std::string name;
    std::string descriptive_name;   // written only when it differs from name
    std::string format;             // "VST", "VST3", "AudioUnit"
    std::string category;
    std::string manufacturer;
    std::string version;
    std::string file;               // bundle path or AudioUnit identifier
    uint32_t unique_id = 0;         // written as lowercase hex
    uint32_t uid = 0;
    bool is_instrument = false;
    int64_t file_time_ms = 0;       // bundle modification time
    int64_t info_update_ms = 0;     // when the probe ran
    int num_inputs = 0;
    int num_outputs = 0;
    bool is_shell = false;
};

// A bundle that was probed and is not a plug-in (a helper library): neither
// listed nor blacklisted, and not probed again while it is unchanged.
struct passed_over {
    std::string file;
    int64_t file_time_ms = 0;
};

struct known_list {
    std::vector<known_plugin> plugins;
    std::vector<std::string> blacklist;
    std::vector<passed_over> passed;
};

// knownlist.cpp
// The scanner's input files are read only when they are regular files of at
// most these sizes: a pipe or a device in their place must not hang the
// scan or fill its memory. A known-plug-ins file of 100,000 plug-ins is
// about 50 MB.
constexpr size_t MAX_KNOWN_FILE_BYTES = 512u << 20;
constexpr size_t MAX_MODULEINFO_BYTES = 16u << 20;
// Reads the whole of path into text; false (with one line on the standard
// error unless the file is missing) when it is missing, not a regular file,
// larger than max_bytes or unreadable.
bool read_input_file(const std::string &path, size_t max_bytes, std::string *text);
// Reads a known-plug-ins file. A missing or unreadable file, or one without
// KNOWNPLUGINS, gives an empty list (and false); bad elements are skipped.
bool knownlist_read(const std::string &path, known_list *list);
// Writes the list atomically (temporary file in the same folder, renamed over
// the target). On failure the old file is left as it was; gives false.
bool knownlist_write(const std::string &path, const known_list &list);
std::string knownlist_to_xml(const known_list &list);
bool knownlist_is_blacklisted(const known_list &list, const std::string &id);
// Removes every PLUGIN and PASSEDOVER entry of a file; gives how many went.
size_t knownlist_forget_file(known_list *list, const std::string &file);
// Lowercase hex without leading zeros ("0" for zero).
std::string hex_lower(uint64_t value);

// Writes bytes to path through a temporary file and a rename; false on failure
// with errno saying why (the temporary file is removed, the target untouched).
bool write_file_atomic(const std::string &path, const std::string &bytes);
// Removes from folder the temporary files of the named files that a scanner
// killed inside write_file_atomic left behind ("<name>.tmp-" and six
// characters), in one walk of the folder: regular files only, never a link.
void remove_stale_temporaries(const std::string &folder, const std::vector<std::string> &names);

// guard.cpp
// Writes the guard file naming ids, or removes it when ids is empty.
bool guard_write(const std::string &path, const std::vector<std::string> &ids);

// What a guard file names, one identifier a line; none when it is missing
// or cannot be read.
std::vector<std::string> guard_read(const std::string &path);

// blame.cpp: the bundles in flight at a death of the scanner that the host
// did not cause (kScannerSuspectsFile), of the scan given (see
// status_scan_id); none for another scan, or none.
std::set<std::string> suspects_read(const std::string &prefs, const std::string &scan);
// Writes the suspects of the scan, or removes the file when there are none.
bool suspects_write(const std::string &prefs, const std::string &scan, const std::set<std::string> &suspects);
bool suspects_remove(const std::string &prefs);

// progress.cpp: the scan's own bookkeeping across the host's relaunches.
// The last progress that an earlier launch of the same scan (scan: see
// status_scan_id) sent, from VelkPlugInScanner_Progress.txt; 0 when there is
// none, when it is another scan's, when scan is empty (or it is unreadable).
double progress_file_read(const std::string &prefs, const std::string &scan);
// Whether the file belongs to the scan given (a non-empty one): an earlier
// launch of that scan wrote it, so this launch is a relaunch of it.
bool progress_file_of_scan(const std::string &prefs, const std::string &scan);
// Keeps progress as the progress of what the scan has saved; false when it
// cannot be written.
bool progress_file_write(const std::string &prefs, double progress, const std::string &scan);
// Removes the file: the scan is complete, or a new one starts.
bool progress_file_remove(const std::string &prefs);
extern const char PROGRESS_FILE[];

// bookkeeping.cpp: what the scanner notes about each bundle across scans
// (kScannerBookkeepingFile).
// Why a bundle is blacklisted (kNoteBlacklisted), kept while it is.
struct blacklist_note {
    std::string reason;   // a kBlacklistReason word; a later one is kept as read
    std::string detail;   // the probe's own text; the signal's name for a crash
    int signal = 0;       // a crash only; 0: none
    double seconds = 0;   // a time-out only; 0: none
    std::string at;       // "YYYY-MM-DDTHH:MM:SSZ"
};
struct bundle_notes {
    int64_t probe_ms = -1;   // how long its last probe took; -1: never timed
    std::optional<blacklist_note> blacklisted;
};
struct bookkeeping {
    std::map<std::string, bundle_notes> bundles;   // by bundle path
    bool dirty = false;                            // changed since read or written
};
// Failure policy: a missing, unreadable or broken file gives no notes (and
// false); an entry or member that is not as written here is skipped.
bool bookkeeping_read(const std::string &path, bookkeeping *book);
bool bookkeeping_parse(const std::string &text, bookkeeping *book);
// Writes the notes atomically; on failure the old file is left as it was.
bool bookkeeping_write(const std::string &path, const bookkeeping &book);
std::string bookkeeping_to_json(const bookkeeping &book);
// Notes the time of a bundle's last probe.
void bookkeeping_note_probe(bookkeeping *book, const std::string &bundle, int64_t ms);
struct probe_result;
// Notes why the bundle was blacklisted, at the time given.
void bookkeeping_note_blacklisted(bookkeeping *book, const std::string &bundle,
                                  const probe_result &result, time_t at);
// Drops the blacklist note of the bundle; gives whether it had one.
bool bookkeeping_drop_blacklisted(bookkeeping *book, const std::string &bundle);
// Drops every blacklist note of a bundle that blacklisted (sorted) does not
// hold; gives whether any went.
bool bookkeeping_keep_blacklisted(bookkeeping *book, const std::vector<std::string> &blacklisted);
// Drops the notes of every bundle that is not in present (sorted), but the
// blacklist note of one that is still blacklisted (sorted): that note is
// kept for as long as the blacklist names it.
void bookkeeping_keep_only(bookkeeping *book, const std::vector<std::string> &present,
                           const std::vector<std::string> &blacklisted = {});
// "YYYY-MM-DDTHH:MM:SSZ" of a time, in UTC.
std::string utc_time_text(time_t at);

// writable.cpp
// Whether a file can be made, written and removed in folder; otherwise the
// error number of the step that failed.
bool folder_writable(const std::string &folder, int *error);
// The name of the file that check makes (its temporaries are stale files).
extern const char WRITE_CHECK_FILE[];

// --- Bundles on disk (bundles.cpp) ----------------------------------------------
struct bundle_entry {
    std::string path;       // absolute path of the bundle folder
    std::string file_name;  // "Foo.vst"
    int64_t file_time_ms = 0;
};
// The plug-in folders of a format: local domain, then user domain, as the
// module finds them. Folders that do not exist are left out. A domain whose
// plug-ins folder cannot be looked at ("local", "user") goes to
// *hidden_domains when given.
std::vector<std::string> plugin_folders(scan_format format, std::vector<std::string> *hidden_domains = nullptr);
// A folder of the walk that could not be opened, read to its end or looked
// into, and why (the system's text, led by the entry's name for an entry).
// An empty path stands for a whole domain that could not be reached: it
// hides every bundle of the format.
struct unreadable_folder {
    std::string path;
    std::string reason;
};
struct bundle_walk {
    std::vector<bundle_entry> bundles;
    std::vector<unreadable_folder> unreadable;   // in walk order, each once
};
// Every bundle of the format below the folders, in walk order; a folder
// reached twice is walked once.
bundle_walk find_bundles(scan_format format, const std::vector<std::string> &folders);
// Whether file (a bundle path) lies below a folder the walk could not read:
// what the lists hold of it stays as it was.
bool below_unreadable(const bundle_walk &walk, const std::string &file);
// The newest modification time of the bundle folder, its binary folder and
// the files in it (ms since the epoch); 0 when nothing can be read.
int64_t bundle_time_ms(const std::string &bundle_path);
// Candidate binaries of a bundle: Contents/x86_64-linux/<Name>.so first, then
// the other *.so files there in name order.
std::vector<std::string> bundle_binaries(const std::string &bundle_path);
int64_t now_ms();

// --- Probing (probe_*.cpp) ------------------------------------------------------
enum probe_outcome {
    PROBE_PLUGIN,      // one or more plug-ins found
    PROBE_NOT_PLUGIN,  // loads, but has no entry point of the format
    PROBE_ERROR        // cannot be loaded or refused to open
};
// Why a probe failed, as the bookkeeping keeps it (the kBlacklistReason
// words, in this order).
enum failure_reason {
    REASON_CRASHED,
    REASON_TIMED_OUT,
    REASON_SKIPPED,
    REASON_NO_BINARY,
    REASON_LOAD_FAILED,   // the loader or the entry point refused it
    REASON_FAILED,        // any other failure
    REASON_SCANNER_DIED,  // in flight at two deaths of the scanner in a row
    REASON_COUNT
};
const char *reason_word(failure_reason reason);
// The reason of a word; REASON_FAILED for a word that names none.
failure_reason reason_of_word(const std::string &word);

struct probe_result {
    probe_outcome outcome = PROBE_ERROR;
    std::string error;              // the text of a failure, as shown
    failure_reason reason = REASON_FAILED;
    int signal = 0;                 // the signal of a crash
    double seconds = 0;             // the timeout a time-out ran past
    std::vector<known_plugin> plugins;
};
// A failed result with its text and reason.
probe_result probe_failure(failure_reason reason, const std::string &error);
// Run inside the probe process only: these load plug-in code.
probe_result probe_vst2_bundle(const std::string &bundle_path);
probe_result probe_vst3_bundle(const std::string &bundle_path);
// The AudioUnit registry stand-in; loads nothing, so it runs in the scan.
std::vector<known_plugin> probe_au_registry();
// The identifier form "AudioUnit:Effects/aufx,dely,Acme".
std::string au_identifier(uint32_t type, uint32_t subtype, uint32_t manufacturer);

// probe_child.cpp
// The probe role: probes the bundle in a loader child whose address space is
// bounded to memory_bytes (0: no bound), writes the report to descriptor fd,
// unloads, then writes the completion mark; every process the plug-in
// started is ended before it returns. Gives the process's exit code.
int probe_child_main(const std::string &format_word, const std::string &bundle_path,
                     long parent_pid, uint64_t memory_bytes, int fd);
// The report of a probe: the result as one JSON line, then "unloaded" once
// the plug-in is gone.
std::string probe_report_line(const probe_result &result);
bool probe_report_parse(const std::string &report, probe_result *result, bool *unloaded);
constexpr int PROBE_REPORT_FD = 3;

// --- Status lines over the pipe (status.cpp) ---------------------------------------
// Connects to the host's pipe when it is there; the scan works without it.
// False, with a warning, when a listener other than the process that
// launched the scanner holds the pipe: the scan must not run then.
bool status_connect();
bool status_connected();
// What tells the host's scan from another: the identity of its pipe, which
// the host makes anew for each scan and keeps across the relaunches of one;
// empty when none was connected to.
const std::string &status_scan_id();
// Queues one status line; sent as soon as the pipe takes it, never blocking.
// bundle names the bundle the line is about (its file name); an empty one
// is left out of the line.
// saved is how many results this launch has saved (kStatusKeySaved).
void status_send(const char *status, const char *format, const std::string &current,
                 const std::string &bundle, double progress, size_t saved);
// The descriptor to poll (-1 without a pipe) and the events wanted.
int status_fd();
short status_poll_events();
// Handles readiness of status_fd: sends what is queued, reads the bytes the
// host sent; gives how many 't' (skip) bytes arrived.
int status_service(short revents);
// Sends what is still queued, waiting for the pipe to take it at most
// timeout_ms in all.
void status_flush(int timeout_ms);
void status_close();
// The host that launched the scanner is gone: the pipe it connected to was
// closed by the host's end, or the host's process died (see
// status_watch_host). A scan must not go on unsupervised.
bool status_host_gone();
// Asks for SIGTERM when the launching process dies, and takes that signal as
// the host gone.
void status_watch_host();
// One line to the standard error, led by "VelkPlugInScanner: ".
void scanner_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

// --- The scheduler (scheduler.cpp) -----------------------------------------------
// Milliseconds of the monotonic clock.
int64_t monotonic_ms();

struct probe_job {
    scan_format format;
    bundle_entry bundle;
    size_t walk_rank = 0;   // place in the walk's order, which the lists keep
    bool alone = false;     // a suspect: runs with no other probe in flight
};
struct scan_settings {
    int jobs = 1;                 // probes at once
    int64_t timeout_ms = 10000;   // per-probe timeout
    int64_t memory_mib = 0;       // address space of each probe; 0: no bound
    int64_t total_memory_mib = 0; // resident memory of the probes together; 0: no bound
    std::string self_path;        // this program, re-executed for probes
    std::string home;             // throwaway HOME and working folder of the probes
};
struct probe_done {
    const probe_job *job;
    probe_result result;     // outcome PROBE_ERROR with the reason on failure
    bool skipped = false;    // blacklisted on the host's skip: save at once,
                             // the host is about to kill the scanner
    int64_t ran_ms = 0;      // from the probe's start to its end
};
// Callbacks of the scheduler into the scan.
struct scan_hooks {
    void *ctx;
    // A probe has started or ended: the in-flight set changed (guard files).
    void (*inflight)(void *ctx, const std::vector<const probe_job *> &inflight);
    void (*started)(void *ctx, const probe_job &job);
    void (*finished)(void *ctx, const probe_done &done);
    // A probe ran past the timeout (once per probe).
    void (*timed_out)(void *ctx, const probe_job &job);
    // The scan cannot keep its results (a save failed): stop probing.
    bool (*give_up)(void *ctx);
};
// Runs every job, at most settings.jobs at once, a job marked alone with no
// other in flight (the scan puts those first). False when probes could not
// be started or the scan gave up: the jobs left (and on giving up, the
// probes in flight) are not judged, and the scan is incomplete.
bool scheduler_run(const std::vector<probe_job> &jobs, const scan_settings &settings,
                   const scan_hooks &hooks);

// resident.cpp
// The resident bytes of a probe: its process and every process below it.
uint64_t probe_resident_bytes(pid_t pid);

// order.cpp
// Orders the jobs slowest first by the times of their last probes; a bundle
// never timed is taken to take the median of the known times, so that new
// plug-ins start between the slow and the fast. Jobs of equal estimates,
// and all of them when no time is known, keep their order.
void order_slowest_first(std::vector<probe_job> *jobs, const bookkeeping &book);

// --- The scan (scan.cpp) -------------------------------------------------------------
enum scan_mode {
    MODE_DEFAULT,   // relaunch form: new and changed bundles only
    MODE_PARTIAL,   // clear the blacklist and try its plug-ins again
    MODE_FULL,      // forget everything, probe all
    MODE_RESET      // remove the known-plug-ins and guard files
};
// Gives the program's exit code: 0 when the scan is complete.
int scan_run(const std::string &prefs, scan_mode mode, const scan_settings &settings);
int scan_reset(const std::string &prefs);

// unblacklist.cpp
// The exit code of an unblacklist whose bundle is on no blacklist.
constexpr int UNBLACKLIST_NOT_LISTED = 3;
// Takes the bundle off the blacklist of whichever known-plug-ins file lists
// it, and its note; gives 0, UNBLACKLIST_NOT_LISTED (files untouched), or 1
// when a file could not be written.
int unblacklist_run(const std::string &prefs, const std::string &bundle);
