// One scan: the known-plug-ins lists as they were, the guard files left
// behind, the mode, the bundles on disk, the probes, the status lines and
// the saves.
#include "scanner/scanner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

// Saves after this many finished probes, so that a killed scan loses little.
static const int SAVE_EVERY = 5;

struct scan_state {
    std::string prefs;
    known_list lists[FORMAT_COUNT];
    bool dirty[FORMAT_COUNT] = {};
    bool save_failed = false;
    size_t total = 0;
    size_t done = 0;
    int since_save = 0;
    std::vector<std::string> guard_ids[FORMAT_COUNT];
    std::set<std::string> second_chance[FORMAT_COUNT];   // named by a leftover guard file
    std::vector<const probe_job *> timed_out;   // oldest first
};

// Leads a guard file's line for a plug-in on its second chance.
static const char AGAIN_MARK[] = "again ";

static std::string prefs_file(const scan_state &s, const char *name)
{
    return s.prefs + "/" + name;
}

static double progress_of(const scan_state &s)
{
    return s.total == 0 ? 1.0 : double(s.done) / double(s.total);
}

static void save_all(scan_state *s, bool every_file)
{
    for (int f = 0; f < FORMAT_COUNT; ++f) {
        if (!every_file && !s->dirty[f])
            continue;
        std::string path = prefs_file(*s, format_of(scan_format(f)).known_file);
        if (knownlist_write(path, s->lists[f])) {
            s->dirty[f] = false;
        } else {
            scanner_warn("cannot write %s", path.c_str());
            s->save_failed = true;
        }
    }
    s->since_save = 0;
}

// --- Scheduler hooks ---------------------------------------------------------------
static void on_inflight(void *ctx, const std::vector<const probe_job *> &inflight)
{
    scan_state *s = static_cast<scan_state *>(ctx);
    for (int f = 0; f < FORMAT_COUNT; ++f) {
        std::vector<std::string> ids;
        for (const probe_job *job : inflight) {
            if (job->format == f)
                ids.push_back(s->second_chance[f].count(job->bundle.path) ? AGAIN_MARK + job->bundle.path
                                                                           : job->bundle.path);
        }
        if (ids == s->guard_ids[f])
            continue;
        if (guard_write(prefs_file(*s, format_of(scan_format(f)).guard_file), ids))
            s->guard_ids[f] = ids;
    }
}

// While a probe is past its timeout the status names it, so that the host's
// prompt stays with that plug-in while others come and go.
static bool report_timeout(const scan_state &s)
{
    if (s.timed_out.empty())
        return false;
    const probe_job *job = s.timed_out.front();
    status_send("timeout", format_of(job->format).word, job->bundle.file_name, progress_of(s));
    return true;
}

static void on_started(void *ctx, const probe_job &job)
{
    scan_state *s = static_cast<scan_state *>(ctx);
    if (!report_timeout(*s))
        status_send("scanning", format_of(job.format).word, job.bundle.file_name, progress_of(*s));
}

static void on_timed_out(void *ctx, const probe_job &job)
{
    scan_state *s = static_cast<scan_state *>(ctx);
    s->timed_out.push_back(&job);
    report_timeout(*s);
}

static void on_finished(void *ctx, const probe_done &done)
{
    scan_state *s = static_cast<scan_state *>(ctx);
    const probe_job &job = *done.job;
    known_list *list = &s->lists[job.format];
    const std::string &file = job.bundle.path;
    std::erase(s->timed_out, &job);
    knownlist_forget_file(list, file);

    const char *status = "scanning";
    std::string current = job.bundle.file_name;
    const probe_result &r = done.result;
    if (r.outcome == PROBE_PLUGIN && !r.plugins.empty()) {
        for (known_plugin p : r.plugins) {
            p.file = file;
            p.file_time_ms = job.bundle.file_time_ms;
            list->plugins.push_back(p);
        }
        current = r.plugins.front().name;
    } else if (r.outcome != PROBE_ERROR) {
        list->passed.push_back({file, job.bundle.file_time_ms});
    } else {
        knownlist_blacklist(list, file);
        status = done.skipped ? "skipped" : "blacklisted";
        scanner_warn("blacklisted %s: %s", file.c_str(), r.error.c_str());
    }
    s->done++;
    s->dirty[job.format] = true;
    // A skip comes just before the host kills the scanner: save first.
    if (done.skipped || ++s->since_save >= SAVE_EVERY)
        save_all(s, false);
    if (!report_timeout(*s))
        status_send(status, format_of(job.format).word, current, progress_of(*s));
}

// --- Before the probes -------------------------------------------------------------------
// A guard file left behind means a scanner was killed while it probed what
// the file names. Mostly the host killed it (a cancel, a skip, a quit) and
// those plug-ins are innocent: each is probed once more, marked so in the
// guard. One still named with the mark after a second kill is blacklisted.
// AudioUnits are never probed here, so no second chance can come: a guard
// file of theirs, another scanner's, is taken at its word.
static void take_leftover_guards(scan_state *s)
{
    bool blacklisted = false;
    for (int f = 0; f < FORMAT_COUNT; ++f) {
        for (const std::string &line :
             guard_take_leftover(prefs_file(*s, format_of(scan_format(f)).guard_file))) {
            bool again = line.rfind(AGAIN_MARK, 0) == 0;
            if (again || f == FORMAT_AU) {
                knownlist_blacklist(&s->lists[f], again ? line.substr(strlen(AGAIN_MARK)) : line);
                s->dirty[f] = true;
                blacklisted = true;
            } else {
                s->second_chance[f].insert(line);
            }
        }
    }
    if (blacklisted)
        save_all(s, false);
}

// What a full or partial scan forgets is forgotten in the files at once: the
// host relaunches the scanner without the mode option after a crash or a
// skip, and the relaunch must go on with the same scan.
static void apply_mode(scan_state *s, scan_mode mode)
{
    if (mode != MODE_FULL && mode != MODE_PARTIAL)
        return;
    for (int f = 0; f < FORMAT_COUNT; ++f) {
        if (mode == MODE_FULL)
            s->lists[f] = known_list();
        else
            s->lists[f].blacklist.clear();
        s->dirty[f] = true;
    }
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

// Drops the entries of bundles that are gone and queues the bundles to probe.
static void plan_format(scan_state *s, scan_format format, std::vector<probe_job> *jobs)
{
    known_list *list = &s->lists[format];
    std::vector<bundle_entry> bundles = find_bundles(format, plugin_folders(format));
    std::set<std::string> present;
    for (const bundle_entry &b : bundles)
        present.insert(b.path);
    size_t before = list->plugins.size() + list->passed.size();
    std::erase_if(list->plugins, [&](const known_plugin &p) { return !present.count(p.file); });
    std::erase_if(list->passed, [&](const passed_over &e) { return !present.count(e.file); });
    if (list->plugins.size() + list->passed.size() != before)
        s->dirty[format] = true;
    for (const bundle_entry &b : bundles) {
        if (!knownlist_is_blacklisted(*list, b.path) && !unchanged(*list, b))
            jobs->push_back({format, b});
    }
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
        status_send("scanning", format_of(FORMAT_AU).word, p.name, progress_of(*s));
    }
    s->dirty[FORMAT_AU] = true;
}

// A scanner killed while it wrote a file leaves the temporary file behind;
// the host kills it right after a skip's save, so they would pile up.
static void remove_stale_files(const std::string &prefs)
{
    std::vector<std::string> names;
    for (int f = 0; f < FORMAT_COUNT; ++f) {
        names.push_back(format_of(scan_format(f)).known_file);
        names.push_back(format_of(scan_format(f)).guard_file);
    }
    remove_stale_temporaries(prefs, names);
}

int scan_run(const std::string &prefs, scan_mode mode, const scan_settings &settings)
{
    scan_state s;
    s.prefs = prefs;
    remove_stale_files(prefs);
    for (int f = 0; f < FORMAT_COUNT; ++f)
        knownlist_read(prefs_file(s, format_of(scan_format(f)).known_file), &s.lists[f]);
    take_leftover_guards(&s);
    apply_mode(&s, mode);

    std::vector<probe_job> jobs;
    plan_format(&s, FORMAT_VST, &jobs);
    plan_format(&s, FORMAT_VST3, &jobs);
    std::vector<known_plugin> units = probe_au_registry();
    s.total = jobs.size() + units.size();

    status_send("scanning", format_of(FORMAT_VST).word, "", 0.0);
    scan_hooks hooks {&s, on_inflight, on_started, on_finished, on_timed_out};
    bool complete = scheduler_run(jobs, settings, hooks);
    apply_audiounits(&s, units);
    save_all(&s, true);
    complete = complete && !s.save_failed;
    status_send(complete ? "done" : "error", "", "", complete ? 1.0 : progress_of(s));
    status_flush(2000);
    return complete ? 0 : 1;
}

int scan_reset(const std::string &prefs)
{
    int code = 0;
    remove_stale_files(prefs);
    for (int f = 0; f < FORMAT_COUNT; ++f) {
        for (const char *name : {format_of(scan_format(f)).known_file, format_of(scan_format(f)).guard_file}) {
            std::string path = prefs + "/" + name;
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                scanner_warn("cannot remove %s", path.c_str());
                code = 1;
            }
        }
    }
    return code;
}
