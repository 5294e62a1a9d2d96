// One scan: the known-plug-ins lists as they were, the guard files left
// behind and the suspects they make, the mode, the bundles on disk, the
// probes (suspects first, one at a time, then the slowest first), the status
// lines with the progress of what was saved kept across launches, and the
// saves.
#include "scanner/scanner.h"

#include "contract/scanner_contract.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <set>
#include <unordered_map>

// Saves after this many finished probes, so that a killed scan loses little.
static const int SAVE_EVERY = 5;

// How many entries at the end of each list of a format this launch's probes
// added (see "Results in walk order").
struct added_counts {
    size_t plugins = 0, passed = 0, blacklist = 0;
};

struct scan_state {
    std::string prefs;
    known_list lists[FORMAT_COUNT];
    bool dirty[FORMAT_COUNT] = {};
    bool save_failed = false;
    bookkeeping book;
    bool book_failed = false;   // said once; the notes only speed scans up
    bool reasons_behind = false;   // a blacklist note changed since the file was written
    std::unordered_map<std::string, size_t> walk_rank;   // of each bundle to probe
    added_counts added[FORMAT_COUNT];
    size_t total = 0;
    size_t done = 0;
    int since_save = 0;
    double base = 0;    // progress that earlier launches of this scan saved
    double kept = 0;    // progress in the progress file
    std::string scan;   // the scan this launch belongs to (status_scan_id)
    size_t results = 0;   // this launch's: probes finished, bundles blacklisted on a death
    size_t saved = 0;     // of those, how many the files hold (kStatusKeySaved)
    // The bundles in flight at the last death the host did not cause that
    // have not finished a probe since, and of those, the ones in flight at
    // the death before it too (see "Deaths of the scanner").
    std::set<std::string> suspects;
    std::set<std::string> culprits;
    bool suspects_failed = false;   // said once
    std::vector<std::string> guard_ids[FORMAT_COUNT];
    bundle_walk walks[FORMAT_COUNT];   // the bundles on disk, and what could not be read
    std::vector<const probe_job *> timed_out;   // oldest first
};

static std::string prefs_file(const scan_state &s, const char *name)
{
    return s.prefs + "/" + name;
}

// What earlier launches did counts as done; this launch's jobs share the rest.
static double progress_of(const scan_state &s)
{
    double own = s.total == 0 ? 0.0 : double(s.done) / double(s.total);
    double progress = s.base + (1.0 - s.base) * own;
    return progress < s.base ? s.base : progress > 1.0 ? 1.0 : progress;
}

static void save_bookkeeping(scan_state *s)
{
    if (!s->book.dirty)
        return;
    std::string path = prefs_file(*s, kScannerBookkeepingFile);
    if (bookkeeping_write(path, s->book)) {
        s->book.dirty = false;
        s->reasons_behind = false;
    } else if (!s->book_failed) {
        scanner_warn("cannot write %s", path.c_str());
        s->book_failed = true;
    }
}

// Keeps the progress of what the files now hold, for a relaunch to go on
// from: never more, since what was not saved is probed again. One that cannot
// be kept is a failed save, and the scan stops.
static void keep_progress(scan_state *s)
{
    double progress = progress_of(*s);
    if (progress <= s->kept)
        return;
    if (progress_file_write(s->prefs, progress, s->scan)) {
        s->kept = progress;
    } else {
        if (!s->save_failed)
            scanner_warn("cannot write %s", prefs_file(*s, PROGRESS_FILE).c_str());
        s->save_failed = true;
    }
}

static void save_all(scan_state *s, bool every_file)
{
    bool failed = false;
    for (int f = 0; f < FORMAT_COUNT; ++f) {
        if (!every_file && !s->dirty[f])
            continue;
        std::string path = prefs_file(*s, format_of(scan_format(f)).known_file);
        if (knownlist_write(path, s->lists[f])) {
            s->dirty[f] = false;
        } else {
            scanner_warn("cannot write %s", path.c_str());
            s->save_failed = true;
            failed = true;
        }
    }
    s->since_save = 0;
    // A blacklist entry and its reason go out together, so that a kill (a
    // cancel, a quit) leaves no entry with another's reason or none. They
    // change seldom; the probe times wait for the end.
    if (s->reasons_behind)
        save_bookkeeping(s);
    if (failed)
        return;
    // Every result so far is in the files now.
    s->saved = s->results;
    keep_progress(s);
}

// Every line tells how many results this launch has saved: the host counts
// a launch that saved none as fruitless, whatever its progress says.
static void send_status(scan_state *s, const char *status, const char *format,
                        const std::string &current, const std::string &bundle, double progress)
{
    status_send(status, format, current, bundle, progress, s->saved);
}

// --- Results in walk order ----------------------------------------------------------
// The probes end in any order (several at once, the slowest started first),
// but what one launch adds to a list stays in the order of the walk, as one
// probe at a time in walk order leaves it: the files, and what the import
// makes of them (it writes the blacklist in the file's order), do not
// depend on how long each probe took. This launch's entries are the last of
// each list, since it only ever removes older ones.

static size_t rank_of(const scan_state &s, const std::string &file)
{
    auto it = s.walk_rank.find(file);
    return it == s.walk_rank.end() ? 0 : it->second;
}

template <class Entry, class FileOf>
static void add_in_walk_order(const scan_state &s, std::vector<Entry> *list, size_t *added,
                              size_t rank, Entry entry, FileOf file_of)
{
    auto first = list->end() - std::ptrdiff_t(std::min(*added, list->size()));
    auto at = std::upper_bound(first, list->end(), rank, [&](size_t r, const Entry &e) {
        return r < rank_of(s, file_of(e));
    });
    list->insert(at, std::move(entry));
    ++*added;
}

static void add_plugin(scan_state *s, const probe_job &job, known_plugin p)
{
    add_in_walk_order(*s, &s->lists[job.format].plugins, &s->added[job.format].plugins,
                      job.walk_rank, std::move(p), [](const known_plugin &e) -> const std::string & { return e.file; });
}

static void add_passed(scan_state *s, const probe_job &job, passed_over e)
{
    add_in_walk_order(*s, &s->lists[job.format].passed, &s->added[job.format].passed,
                      job.walk_rank, std::move(e), [](const passed_over &x) -> const std::string & { return x.file; });
}

static void add_blacklisted(scan_state *s, const probe_job &job)
{
    known_list *list = &s->lists[job.format];
    if (knownlist_is_blacklisted(*list, job.bundle.path))
        return;
    add_in_walk_order(*s, &list->blacklist, &s->added[job.format].blacklist, job.walk_rank,
                      job.bundle.path, [](const std::string &id) -> const std::string & { return id; });
}

// Writes the suspects as they are now; a file that cannot be written is said
// once, and costs the scan nothing else: it can then blame nobody.
static void write_suspects(scan_state *s)
{
    if (suspects_write(s->prefs, s->scan, s->suspects) || s->suspects_failed)
        return;
    scanner_warn("cannot write %s", prefs_file(*s, kScannerSuspectsFile).c_str());
    s->suspects_failed = true;
}

// --- Scheduler hooks ---------------------------------------------------------------
static void on_inflight(void *ctx, const std::vector<const probe_job *> &inflight)
{
    scan_state *s = static_cast<scan_state *>(ctx);
    for (int f = 0; f < FORMAT_COUNT; ++f) {
        std::vector<std::string> ids;
        for (const probe_job *job : inflight) {
            if (job->format == f)
                ids.push_back(job->bundle.path);
        }
        if (ids == s->guard_ids[f])
            continue;
        if (guard_write(prefs_file(*s, format_of(scan_format(f)).guard_file), ids))
            s->guard_ids[f] = ids;
    }
}

// While a probe is past its timeout, its line follows every other one: the
// newest status, which the host's prompt and progress text show, stays with
// that plug-in while the others' statuses still reach the host.
static void report_timeout(scan_state *s)
{
    if (s->timed_out.empty())
        return;
    const probe_job *job = s->timed_out.front();
    send_status(s, kStatusTimeout, format_of(job->format).word, job->bundle.file_name,
                job->bundle.file_name, progress_of(*s));
}

static void on_started(void *ctx, const probe_job &job)
{
    scan_state *s = static_cast<scan_state *>(ctx);
    send_status(s, kStatusScanning, format_of(job.format).word, job.bundle.file_name,
                job.bundle.file_name, progress_of(*s));
    report_timeout(s);
}

static void on_timed_out(void *ctx, const probe_job &job)
{
    scan_state *s = static_cast<scan_state *>(ctx);
    s->timed_out.push_back(&job);
    report_timeout(s);
}

static void on_finished(void *ctx, const probe_done &done)
{
    scan_state *s = static_cast<scan_state *>(ctx);
    const probe_job &job = *done.job;
    known_list *list = &s->lists[job.format];
    const std::string &file = job.bundle.path;
    std::erase(s->timed_out, &job);
    // A suspect that finished its probe is cleared, before anything else: a
    // death from now on is no longer its doing. Its result is saved at once.
    const bool suspect = s->suspects.erase(file) > 0;
    if (suspect)
        write_suspects(s);
    // Only older entries of the bundle go: it is probed once per launch.
    knownlist_forget_file(list, file);
    bookkeeping_note_probe(&s->book, file, done.ran_ms);

    const char *status = kStatusScanning;
    std::string current = job.bundle.file_name;
    const probe_result &r = done.result;
    if (r.outcome == PROBE_PLUGIN && !r.plugins.empty()) {
        for (known_plugin p : r.plugins) {
            p.file = file;
            p.file_time_ms = job.bundle.file_time_ms;
            add_plugin(s, job, std::move(p));
        }
        current = r.plugins.front().name;
    } else if (r.outcome != PROBE_ERROR) {
        add_passed(s, job, {file, job.bundle.file_time_ms});
    } else {
        add_blacklisted(s, job);
        bookkeeping_note_blacklisted(&s->book, file, r, time(nullptr));
        s->reasons_behind = true;
        status = done.skipped ? kStatusSkipped : kStatusBlacklisted;
        scanner_warn("blacklisted %s: %s", file.c_str(), r.error.c_str());
    }
    s->done++;
    s->results++;
    s->dirty[job.format] = true;
    // A skip comes just before the host kills the scanner: save first, the
    // notes with it (see save_all). So does a suspect's result: the scanner
    // has died before in this scan.
    if (done.skipped || suspect || ++s->since_save >= SAVE_EVERY)
        save_all(s, false);
    // Saved, the skip leaves the list whole up to the kill that follows it:
    // no guard is left to keep the list from being imported (see the
    // scheduler's apply_skip).
    if (done.skipped && !s->save_failed)
        on_inflight(s, {});
    send_status(s, status, format_of(job.format).word, current, job.bundle.file_name,
                progress_of(*s));
    report_timeout(s);
}

static bool on_give_up(void *ctx)
{
    return static_cast<scan_state *>(ctx)->save_failed;
}

// --- Deaths of the scanner ----------------------------------------------------------------
// A guard file left behind names what was in flight when a scanner died.
// When the host killed it (a cancel or a quit end the scan, and the next one
// is another; a skip is saved and its guard dropped before the kill), the
// plug-ins it names are innocent. A leftover guard at the start of a
// relaunch of the same scan marks a death the host did not cause: every
// probe runs in a child of its own, but a plug-in may still reach out of its
// probe and kill the scanner. What it names becomes a suspect, and the
// suspects are probed first, one at a time, so that a death while one of
// them is in flight names it alone: a bundle in flight at two such deaths in
// a row is blacklisted for it, with no probe. A suspect that finishes its
// probe is cleared. A slow innocent plug-in in flight beside a killer is
// thus never blamed, and two cancels in a row blame nobody. Without a pipe
// nothing tells a death from the user's own interrupt: a leftover guard then
// blames nobody, as a fresh scan's does.

// Removes the guard files, so that none can outlive this launch; false when
// one is still there.
static bool remove_leftover_guards(const scan_state &s)
{
    bool removed = true;
    for (int f = 0; f < FORMAT_COUNT; ++f)
        removed &= guard_write(prefs_file(s, format_of(scan_format(f)).guard_file), {});
    return removed;
}

// Reads the guards left behind and the suspects, and removes the guards.
// Must run before start_progress, which marks the progress file as this
// scan's. The guards go before the suspects file is written (after the
// plan): a kill between the two forgets a death, and never counts one twice.
static void take_deaths(scan_state *s, scan_mode mode)
{
    const bool relaunch = mode == MODE_DEFAULT && progress_file_of_scan(s->prefs, s->scan);
    std::set<std::string> died_with;
    for (scan_format f : {FORMAT_VST, FORMAT_VST3}) {
        for (const std::string &id : guard_read(prefs_file(*s, format_of(f).guard_file)))
            died_with.insert(id);
    }
    const bool removed = remove_leftover_guards(*s);
    if (!relaunch) {
        // A new scan forgets the suspects of any other.
        suspects_remove(s->prefs);
        return;
    }
    s->suspects = suspects_read(s->prefs, s->scan);
    // A guard that could not be removed would be read again: no death is
    // taken from it.
    if (!removed)
        return;
    for (const std::string &id : died_with) {
        if (s->suspects.erase(id) > 0)
            s->culprits.insert(id);
        else
            s->suspects.insert(id);
    }
}

// Blacklists a bundle in flight at two deaths in a row, as its probe's
// failure would.
static void blacklist_culprit(scan_state *s, const probe_job &job)
{
    const std::string &file = job.bundle.path;
    probe_result r = probe_failure(REASON_SCANNER_DIED, "the scanner died while probing it");
    knownlist_forget_file(&s->lists[job.format], file);
    add_blacklisted(s, job);
    bookkeeping_note_blacklisted(&s->book, file, r, time(nullptr));
    s->reasons_behind = true;
    s->dirty[job.format] = true;
    s->results++;
    scanner_warn("blacklisted %s: %s", file.c_str(), r.error.c_str());
}

// The culprits among the jobs are blacklisted and saved; the suspects among
// them go first, one at a time; a suspect that is no job (gone, blacklisted,
// or probed and saved) is none any more. Gives the jobs to run.
static std::vector<probe_job> take_suspects(scan_state *s, std::vector<probe_job> jobs)
{
    std::vector<probe_job> run, rest, culprits;
    std::set<std::string> suspects;
    for (probe_job &job : jobs) {
        const std::string &file = job.bundle.path;
        if (s->culprits.count(file)) {
            culprits.push_back(job);
        } else if (s->suspects.count(file)) {
            job.alone = true;
            suspects.insert(file);
            run.push_back(job);
        } else {
            rest.push_back(job);
        }
    }
    s->suspects = suspects;
    for (const probe_job &job : culprits)
        blacklist_culprit(s, job);
    if (!culprits.empty())
        save_all(s, false);
    if (!s->scan.empty())
        write_suspects(s);
    for (const probe_job &job : culprits)
        send_status(s, kStatusBlacklisted, format_of(job.format).word, job.bundle.file_name,
                    job.bundle.file_name, progress_of(*s));
    run.insert(run.end(), rest.begin(), rest.end());
    return run;
}

// --- Before the probes -------------------------------------------------------------------
// A full or partial scan starts counting afresh; a launch without a mode
// option goes on from where earlier launches of the same scan were, and a
// new default scan, which finds another scan's progress or none, from 0.
// The file is written at once with this scan's mark, so that a relaunch
// knows itself one even when this launch saves nothing.
static void start_progress(scan_state *s, scan_mode mode)
{
    if (mode == MODE_FULL || mode == MODE_PARTIAL) {
        progress_file_remove(s->prefs);
        s->base = 0.0;
    } else {
        s->base = progress_file_read(s->prefs, s->scan);
    }
    s->kept = s->base;
    if (!progress_file_write(s->prefs, s->base, s->scan)) {
        scanner_warn("cannot write %s", prefs_file(*s, PROGRESS_FILE).c_str());
        s->save_failed = true;
    }
}

// Every bundle on a blacklist, sorted.
static std::vector<std::string> blacklisted_bundles(const scan_state &s)
{
    std::vector<std::string> ids;
    for (const known_list &list : s.lists)
        ids.insert(ids.end(), list.blacklist.begin(), list.blacklist.end());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// A reason is kept for as long as the blacklist names the bundle: one that
// is no longer on it (a blacklist forgotten, an entry removed by hand)
// loses its reason.
static void forget_stale_reasons(scan_state *s)
{
    if (bookkeeping_keep_blacklisted(&s->book, blacklisted_bundles(*s)))
        s->reasons_behind = true;
}

// Walks the plug-in folders of each format once, and says which folders
// could not be read: what lies below them cannot be probed, so nothing of
// it is forgotten.
static void walk_formats(scan_state *s)
{
    for (scan_format format : {FORMAT_VST, FORMAT_VST3}) {
        std::vector<std::string> hidden;
        s->walks[format] = find_bundles(format, plugin_folders(format, &hidden));
        for (const std::string &domain : hidden) {
            scanner_warn("cannot reach the %s plug-in folder (a folder on its path cannot be searched); what the %s "
                         "file lists is kept as it was",
                         domain.c_str(), format_of(format).known_file);
            s->walks[format].unreadable.push_back({"", "a folder on its path cannot be searched"});
        }
        for (const unreadable_folder &folder : s->walks[format].unreadable) {
            if (!folder.path.empty())
                scanner_warn("cannot read %s (%s); what the %s file lists below it is kept as it was",
                             folder.path.c_str(), folder.reason.c_str(), format_of(format).known_file);
        }
    }
}

// What a full or partial scan forgets is forgotten in the files at once: the
// host relaunches the scanner without the mode option after a crash or a
// skip, and the relaunch must go on with the same scan. The reasons of the
// bundles that left the blacklist go with it. Entries below a folder that
// could not be read stay.
static void apply_mode(scan_state *s, scan_mode mode)
{
    const bool forgets = mode == MODE_FULL || mode == MODE_PARTIAL;
    for (int f = 0; forgets && f < FORMAT_COUNT; ++f) {
        known_list *list = &s->lists[f];
        auto forget = [&](const std::string &file) { return !below_unreadable(s->walks[f], file); };
        if (mode == MODE_FULL) {
            std::erase_if(list->plugins, [&](const known_plugin &p) { return forget(p.file); });
            std::erase_if(list->passed, [&](const passed_over &e) { return forget(e.file); });
        }
        std::erase_if(list->blacklist, forget);
        s->dirty[f] = true;
    }
    forget_stale_reasons(s);
    if (forgets)
        save_all(s, false);
}

static bool unchanged(const known_list &list, const bundle_entry &bundle)
{
    bool any = false;
    for (const known_plugin &p : list.plugins) {
        if (p.file == bundle.path) {
            if (p.file_time_ms != bundle.file_time_ms)
                return false;
            any = true;
        }
    }
    if (any)
        return true;
    for (const passed_over &e : list.passed) {
        if (e.file == bundle.path)
            return e.file_time_ms == bundle.file_time_ms;
    }
    return false;
}

// Drops the entries of bundles that are gone and queues the bundles to
// probe; adds the path of every bundle found to *found. A bundle below a
// folder that could not be read may be there still: its entries stay, and
// count as found.
static void plan_format(scan_state *s, scan_format format, std::vector<probe_job> *jobs,
                        std::vector<std::string> *found)
{
    known_list *list = &s->lists[format];
    const bundle_walk &walk = s->walks[format];
    const std::vector<bundle_entry> &bundles = walk.bundles;
    std::set<std::string> present;
    for (const bundle_entry &b : bundles) {
        present.insert(b.path);
        found->push_back(b.path);
    }
    auto kept = [&](const std::string &file) {
        if (present.count(file))
            return true;
        if (!below_unreadable(walk, file))
            return false;
        found->push_back(file);
        return true;
    };
    size_t before = list->plugins.size() + list->passed.size();
    std::erase_if(list->plugins, [&](const known_plugin &p) { return !kept(p.file); });
    std::erase_if(list->passed, [&](const passed_over &e) { return !kept(e.file); });
    if (list->plugins.size() + list->passed.size() != before)
        s->dirty[format] = true;
    for (const bundle_entry &b : bundles) {
        if (!knownlist_is_blacklisted(*list, b.path) && !unchanged(*list, b))
            jobs->push_back({format, b, jobs->size()});
    }
}

// The probes of this launch in walk order, then slowest first by the notes
// of earlier scans, whose bundles that are gone are forgotten.
static std::vector<probe_job> plan_probes(scan_state *s)
{
    std::vector<probe_job> jobs;
    std::vector<std::string> found;
    plan_format(s, FORMAT_VST, &jobs, &found);
    plan_format(s, FORMAT_VST3, &jobs, &found);
    std::sort(found.begin(), found.end());
    // A bundle that is gone stays blacklisted, and so does its reason.
    bookkeeping_keep_only(&s->book, found, blacklisted_bundles(*s));
    for (const probe_job &job : jobs)
        s->walk_rank[job.bundle.path] = job.walk_rank;
    order_slowest_first(&jobs, s->book);
    return jobs;
}

// The registry lists its components; blacklisted ones stay out.
static void apply_audiounits(scan_state *s, const std::vector<known_plugin> &units)
{
    known_list *list = &s->lists[FORMAT_AU];
    list->plugins.clear();
    for (const known_plugin &p : units) {
        if (!knownlist_is_blacklisted(*list, p.file))
            list->plugins.push_back(p);
        s->done++;
        send_status(s, kStatusScanning, format_of(FORMAT_AU).word, p.name, "", progress_of(*s));
    }
    s->dirty[FORMAT_AU] = true;
}

// A scanner killed while it wrote a file leaves the temporary file behind;
// the host kills it right after a skip's save, so they would pile up.
static void remove_stale_files(const std::string &prefs)
{
    std::vector<std::string> names = {PROGRESS_FILE, WRITE_CHECK_FILE, kScannerBookkeepingFile, kScannerSuspectsFile};
    for (int f = 0; f < FORMAT_COUNT; ++f) {
        names.push_back(format_of(scan_format(f)).known_file);
        names.push_back(format_of(scan_format(f)).guard_file);
    }
    remove_stale_temporaries(prefs, names);
}

// Ends a scan that cannot be complete: the host hears the error and relaunches.
static int scan_incomplete(scan_state *s)
{
    send_status(s, "error", "", "", "", progress_of(*s));
    status_flush(2000);
    return 1;
}

int scan_run(const std::string &prefs, scan_mode mode, const scan_settings &settings)
{
    scan_state s;
    s.prefs = prefs;
    s.scan = status_scan_id();
    remove_stale_files(prefs);
    for (int f = 0; f < FORMAT_COUNT; ++f)
        knownlist_read(prefs_file(s, format_of(scan_format(f)).known_file), &s.lists[f]);
    bookkeeping_read(prefs_file(s, kScannerBookkeepingFile), &s.book);
    take_deaths(&s, mode);
    start_progress(&s, mode);
    walk_formats(&s);
    apply_mode(&s, mode);
    if (s.save_failed)
        return scan_incomplete(&s);

    std::vector<probe_job> jobs = take_suspects(&s, plan_probes(&s));
    if (s.save_failed)
        return scan_incomplete(&s);
    std::vector<known_plugin> units = probe_au_registry();
    s.total = jobs.size() + units.size();

    send_status(&s, kStatusScanning, format_of(FORMAT_VST).word, "", "", progress_of(s));
    scan_hooks hooks {&s, on_inflight, on_started, on_finished, on_timed_out, on_give_up};
    bool complete = scheduler_run(jobs, settings, hooks);
    // Results that cannot be kept are not worth more work.
    if (s.save_failed)
        return scan_incomplete(&s);
    apply_audiounits(&s, units);
    save_all(&s, true);
    save_bookkeeping(&s);
    if (status_host_gone())
        scanner_warn("the host is gone; the scan is stopped, and what was described so far is kept");
    if (!complete || s.save_failed)
        return scan_incomplete(&s);
    send_status(&s, "done", "", "", "", 1.0);
    status_flush(2000);
    // Last: a kill before this point leaves the relaunch at the progress saved.
    suspects_remove(prefs);
    progress_file_remove(prefs);
    return 0;
}

// 0 when the file is gone (or never was), 1 with a message otherwise.
static int remove_or_warn(const std::string &path)
{
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return 0;
    scanner_warn("cannot remove %s", path.c_str());
    return 1;
}

int scan_reset(const std::string &prefs)
{
    int code = 0;
    remove_stale_files(prefs);
    for (int f = 0; f < FORMAT_COUNT; ++f) {
        for (const char *name : {format_of(scan_format(f)).known_file, format_of(scan_format(f)).guard_file})
            code |= remove_or_warn(prefs + "/" + name);
    }
    code |= remove_or_warn(prefs + "/" + PROGRESS_FILE);
    code |= remove_or_warn(prefs + "/" + kScannerBookkeepingFile);
    code |= remove_or_warn(prefs + "/" + kScannerSuspectsFile);
    return code;
}
