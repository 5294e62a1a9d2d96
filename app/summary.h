// What a run of velkhost did, told at its end: the records it wrote, kept and
// deleted, what the scanner knows, and the course of a scan as a person
// follows it (skips, blacklistings, a scanner that crashed and came back).
#pragma once

#include <cstddef>
#include <map>
#include <unordered_map>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "infostore/records.h"

namespace velkhost {

// --- Records -----------------------------------------------------------------------

// The info folders in the preferences folder and the suffix of their records:
// the module's formats (folder, suffix), in their order.
using info_folder = ::info_format;
inline constexpr info_folder kInfoFolders[] = {kInfoVST, kInfoVST3, kInfoAU};

// Record files of the three info folders, by path, with their inode. The
// host writes a record by renaming a new file over the old one, so a
// rewrite always gives another inode: the old file still existed when the
// new one was made. The folder walk tells the inode, so no file is opened
// or examined.
using record_snapshot = std::unordered_map<std::string, unsigned long long>;

// The .vstinfo, .vst3info and .auinfo entries of <prefs>/VSTs, VST3s and
// AudioUnits; a folder that cannot be read adds nothing.
record_snapshot snapshot_records(const std::string &prefs);

struct record_counts {
    size_t written = 0, kept = 0, deleted = 0;
};
// Written: new or of another identity after; deleted: gone after; the rest kept.
record_counts compare_records(const record_snapshot &before, const record_snapshot &after);

// --- What the scanner knows ----------------------------------------------------------

struct known_counts {
    size_t described = 0, blacklisted = 0;
};
// The PLUGIN and BLACKLISTED elements of the three known-plug-ins files in
// prefs; a missing or unreadable file counts nothing.
known_counts count_known(const std::string &prefs);

// --- How a scan ended ----------------------------------------------------------------

// The head of the summary line ("scan finished: ...") and its word in JSON.
struct scan_outcome {
    const char *head;
    const char *word;
};
inline constexpr scan_outcome kScanFinished{"finished", "finished"};
inline constexpr scan_outcome kScanStopped{"stopped", "stopped"};
inline constexpr scan_outcome kScanCancelled{"cancelled", "cancelled"};

// "velkhost: scan finished: 4 plug-ins described, 1 blacklisted, 0 skipped; records: ..."
std::string scan_summary_line(const scan_outcome &outcome, const known_counts &known, size_t skipped,
                              const record_counts &records);
std::string scan_summary_json(const scan_outcome &outcome, const known_counts &known, size_t skipped,
                              const record_counts &records);
// "velkhost: records: 0 written, 217 kept, 0 deleted"
std::string records_summary_line(const record_counts &records);
std::string records_summary_json(const record_counts &records);

// --- The course of a scan ------------------------------------------------------------

// What a person needs to hear of a scan, beside the bar.
struct course_event {
    enum kind { blacklisted, skipped, crashed, failed, relaunched } what;
    std::string format, plugin;   // blacklisted and skipped only; format may be empty
};

// Follows the statuses of one scan in the order the vstscan object sends
// them. The module reports a skip as "killed", perhaps "crashed" (the
// scanner was ended by the kill), then "startup"; the scanner usually says
// "skipped" for the plug-in before it is killed, and when it did not, the
// plug-in is the one the timeout question asked about. A cancel is "killed"
// then "finished". Main thread only.
class scan_course {
public:
    // A timeout question about plugin (of format) was put.
    void question_asked(const std::string &format, const std::string &plugin);
    // The events a status list (progress, status, format, plug-in) adds, in
    // order; repeats of a line the scanner sent once (the supervisor repeats
    // a quiet scanner's last status) add none.
    std::vector<course_event> on_status(long count, const atom *atoms);
    // Distinct plug-ins skipped so far.
    size_t skipped() const { return skipped_.size(); }

private:
    void add_skip(std::vector<course_event> &events, const std::string &format, const std::string &plugin);
    // The steps of on_status: a plug-in's "skipped" or "blacklisted", a
    // launch, and the statuses around the scanner's end.
    void on_plugin_status(symbol *status, const std::string &format, const std::string &plugin,
                          std::vector<course_event> &events);
    void on_launch(std::vector<course_event> &events);
    void on_scanner_end(symbol *status, std::vector<course_event> &events);

    bool launched_ = false;       // the first "startup" has come
    bool after_kill_ = false;     // "killed" came; a relaunch makes it a skip
    bool skip_reported_ = false;  // the scanner said "skipped" since the question
    std::string asked_format_, asked_plugin_;
    std::set<std::string> skipped_, blacklisted_;
};

}  // namespace velkhost
