// Running probes: each in a re-executed child of its own, in a process group
// of its own, several at once, each with a timeout; the host's skip byte;
// and the leftovers of plug-ins whose probes were killed.
#include "scanner/scanner.h"

#include "host/processes.h"
#include "host/system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>

extern char **environ;

// A report larger than this is no honest probe's; the probe fails.
static const size_t MAX_REPORT = 1024 * 1024;
// Without a pipe nobody can answer a timeout, so the probe fails at the
// timeout; with one, the host's prompt gets this many timeouts' worth of
// time before the probe fails all the same, so that every scan ends.
static const int64_t TIMEOUTS_BEFORE_FAILING = 3;
// After a skip the host normally kills and relaunches the scanner within a
// step of 100 ms; no new probe starts meanwhile, so none is cut off halfway.
static const int64_t SKIP_GRACE_MS = 2000;
// A skip while no probe is past its timeout comes from a patch and means the
// plug-in that the host shows, from the newest status line, as being
// scanned. Only a line that has stood this long can have been meant: a byte
// sooner after a change (a prompt answered as it was withdrawn, a click as
// the line changed) names nobody rather than a plug-in nobody saw.
static const int64_t SKIP_REACTION_MS = 1000;
// The longest wait of one step: it bounds how late a timeout, the end of a
// hold or the host's death is seen. An ended probe wakes the wait at once
// through its process handle; without one (a kernel before 5.3) the step
// finds it.
static const int POLL_STEP_MS = 50;
// The shortest wait of one step while the probes' memory grows towards the
// scan's bound, and for a probe that has just started (see step_ms).
static const int MEMORY_STEP_MS = 5;
// Rounds of killing leftover children after a probe ends (see end_leftovers).
static const int MAX_LEFTOVER_ROUNDS = 100;

struct running_probe {
    const probe_job *job;
    pid_t pid;
    int fd;
    std::string report;
    int64_t started_ms;
    int pidfd = -1;      // readable once the probe has ended; -1: none
    bool timed_out = false;
    bool overflow = false;
    uint64_t resident = 0;   // bytes, as last weighed (see enforce_memory)
};

// The probe whose start the newest status line told, and since when; none
// once a probe has ended, whose line is then the newest.
struct shown_probe {
    const probe_job *job = nullptr;
    int64_t since = 0;
};

// The scheduler's state from one step of its loop to the next.
struct scheduler {
    const scan_settings &settings;
    const scan_hooks &hooks;
    std::vector<std::string> env;               // the probes' environment
    size_t slots;                               // probes at once
    std::deque<const probe_job *> pending {};   // not started yet, in order
    std::list<running_probe> running {};
    bool holding = false;                       // the hold after a skip,
    int64_t hold_until = 0;                     // until then
    bool skipped = false;                       // the hold is a skip's, saved
    shown_probe shown {};
    bool cannot_start = false;                  // a probe could not be started
    bool gave_up = false;                       // a failed save, or the host gone
    bool unreported = false;                    // the in-flight set changed since told
    uint64_t weighed = 0;                       // the probes' memory, as last weighed,
    int64_t weighed_at = 0;                     // then,
    int weigh_wait_ms = POLL_STEP_MS;           // and the wait until the next weighing
};

// The hold rule: no new probe starts in the grace after a skip (the host is
// about to kill the scanner, and a probe started now would be cut off
// halfway), nor once a probe could not be started (the scan then ends with
// the probes that run), nor while every slot is taken or nothing is left.
// A job marked alone (a suspect of the scanner's death) starts only when
// nothing is in flight, and nothing starts beside it: a death then names it
// alone. in_flight and alone_in_flight tell what runs, with what is about to
// start.
static bool may_start(const scheduler &s, size_t in_flight, bool alone_in_flight, const probe_job *next)
{
    if (s.holding || s.cannot_start || in_flight >= s.slots || !next)
        return false;
    return in_flight == 0 || (!alone_in_flight && !next->alone);
}

static bool alone_running(const scheduler &s)
{
    return std::any_of(s.running.begin(), s.running.end(),
                       [](const running_probe &p) { return p.job->alone; });
}

static bool may_start_probe(const scheduler &s)
{
    return may_start(s, s.running.size(), alone_running(s), s.pending.empty() ? nullptr : s.pending.front());
}

// The jobs that the starts of this step will take, in order, as the hold
// rule lets them.
static std::vector<const probe_job *> next_starts(const scheduler &s)
{
    std::vector<const probe_job *> starting;
    bool alone = alone_running(s);
    for (const probe_job *job : s.pending) {
        if (!may_start(s, s.running.size() + starting.size(), alone, job))
            break;
        alone = alone || job->alone;
        starting.push_back(job);
    }
    return starting;
}

int64_t monotonic_ms()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static void set_env(std::vector<std::string> *env, const std::string &key, const std::string &value)
{
    std::string prefix = key + "=";
    std::erase_if(*env, [&](const std::string &e) { return e.rfind(prefix, 0) == 0; });
    env->push_back(prefix + value);
}

// The host's own variables (its folders, the pipe's location) are no
// plug-in's business. Those of the test suites stay: their fixtures find
// their log files through them, and no host sets them.
static bool is_host_variable(const char *entry)
{
    return strncmp(entry, "VELK_", 5) == 0 && strncmp(entry, "VELK_TEST_", 10) != 0;
}

// The probes' environment: none of the host's variables, a throwaway home
// for plug-ins that write into it (and for the runtime folder, where the
// host's pipe would otherwise be found), and no leak report (a plug-in's
// leaks are not the probe's failure).
static std::vector<std::string> probe_environment(const scan_settings &settings)
{
    std::vector<std::string> env;
    std::string asan_options;
    for (char **e = environ; *e; ++e) {
        if (is_host_variable(*e))
            continue;
        env.emplace_back(*e);
        if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
            asan_options = *e + 13;
    }
    set_env(&env, "HOME", settings.home);
    set_env(&env, "XDG_CONFIG_HOME", settings.home + "/.config");
    set_env(&env, "XDG_DATA_HOME", settings.home + "/.local/share");
    set_env(&env, "XDG_CACHE_HOME", settings.home + "/.cache");
    set_env(&env, "XDG_STATE_HOME", settings.home + "/.local/state");
    set_env(&env, "XDG_RUNTIME_DIR", settings.home + "/.runtime");
    set_env(&env, "ASAN_OPTIONS", asan_options.empty() ? "detect_leaks=0"
                                                        : asan_options + ":detect_leaks=0");
    return env;
}

// The report pipe of one probe: *read_end non-blocking for the scanner,
// *write_end off descriptor 3, so that the dup2 in the probe really makes a
// fresh descriptor without close-on-exec. Both close on exec here.
static bool open_report_pipe(int *read_end, int *write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    *write_end = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    close(fds[1]);
    int flags = fcntl(fds[0], F_GETFL);
    if (*write_end < 0 || flags < 0 || fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0) {
        if (*write_end >= 0)
            close(*write_end);
        close(fds[0]);
        return false;
    }
    *read_end = fds[0];
    return true;
}

// Standard descriptors on /dev/null, the report on descriptor 3 and no
// other descriptor; the working folder in the throwaway home; a group of its
// own, so that a kill reaches whatever the plug-in started in it; and the
// default action for SIGPIPE, which the scanner ignores.
static host_spawn_plan probe_plan(int write_end, const std::string &home)
{
    static const int kDefaultSignals[] = {SIGPIPE, 0};
    host_spawn_plan plan {};
    for (int &fd : plan.standard_fds)
        fd = HOST_SPAWN_DEVNULL;
    plan.extra_fd = write_end;
    plan.extra_target = PROBE_REPORT_FD;
    plan.folder = home.c_str();
    plan.own_process_group = 1;
    plan.default_signals = kDefaultSignals;
    return plan;
}

static std::vector<std::string> probe_arguments(const probe_job &job, const scan_settings &settings)
{
    return {settings.self_path, "--probe", format_of(job.format).probe_word,
            "--bundle", job.bundle.path, "--parent", std::to_string(getpid()),
            "--memory", std::to_string(settings.memory_mib)};
}

// The null-ended array of the texts, for posix_spawn; the texts outlive it.
static std::vector<char *> pointers_of(const std::vector<std::string> &texts)
{
    std::vector<char *> pointers;
    for (const std::string &t : texts)
        pointers.push_back(const_cast<char *>(t.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Starts one probe; false with errno set when it could not be started (the
// probe fails).
static bool start_probe(const probe_job &job, const scan_settings &settings,
                        const std::vector<std::string> &env, running_probe *probe)
{
    int read_end = -1, write_end = -1;
    if (!open_report_pipe(&read_end, &write_end))
        return false;
    std::vector<std::string> args = probe_arguments(job, settings);
    std::vector<char *> argv = pointers_of(args), envp = pointers_of(env);
    host_spawn_plan plan = probe_plan(write_end, settings.home);
    pid_t pid = 0;
    // Timed from before the spawn: the child may run a while before this
    // process is scheduled again, and a probe's time is never below its own.
    const int64_t started_ms = monotonic_ms();
    int rc = host_spawn(settings.self_path.c_str(), argv.data(), envp.data(), &plan, &pid, nullptr);
    close(write_end);
    if (rc != 0) {
        close(read_end);
        errno = rc;
        return false;
    }
    probe->job = &job;
    probe->pid = pid;
    probe->fd = read_end;
    // -1 where the kernel has none: the step then finds the end.
    probe->pidfd = host_process_handle(pid);
    probe->started_ms = started_ms;
    return true;
}

static void read_report(running_probe *probe)
{
    char buffer[4096];
    while (probe->fd >= 0) {
        ssize_t n = read(probe->fd, buffer, sizeof buffer);
        if (n > 0) {
            if (probe->report.size() + size_t(n) > MAX_REPORT)
                probe->overflow = true;
            else
                probe->report.append(buffer, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            close(probe->fd);
            probe->fd = -1;
        }
        return;
    }
}

static bool has_exited(const running_probe &probe)
{
    siginfo_t info {};
    // WNOWAIT: the zombie keeps the process group alive until the group is
    // killed below, so the kill cannot reach an unrelated process.
    if (waitid(P_PID, id_t(probe.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true;
    return info.si_pid == probe.pid;
}

// The children of this process, of every thread: an orphan given to a
// subreaper goes to one of its threads.
static std::vector<pid_t> own_children()
{
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream list(task.path() / "children");
        long pid = 0;
        while (list >> pid)
            children.push_back(pid_t(pid));
    }
    return children;
}

// The scanner is a child subreaper, and its own children are only its
// probes: anything else is what a plug-in started that outlived its probe,
// when the probe's guard was killed (a timeout, a skip) before it could end
// it. Kills and collects each such child, round after round (one collected
// hands its own children on), until none is left; bounded, so that the scan
// goes on whatever a plug-in does, and what is left is taken at the next end.
static void end_leftovers(const std::list<running_probe> &running)
{
    for (int round = 0; round < MAX_LEFTOVER_ROUNDS; ++round) {
        std::vector<pid_t> leftovers;
        for (pid_t pid : own_children()) {
            if (std::none_of(running.begin(), running.end(),
                             [&](const running_probe &p) { return p.pid == pid; }))
                leftovers.push_back(pid);
        }
        if (leftovers.empty())
            return;
        for (pid_t pid : leftovers)
            kill(pid, SIGKILL);
        for (pid_t pid : leftovers) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

// Kills the probe's group, collects the probe and closes its pipe, then ends
// whatever of the plug-in's outlived it; gives the wait status.
static int end_probe(running_probe *probe, const std::list<running_probe> &running)
{
    read_report(probe);
    kill(-probe->pid, SIGKILL);
    int status = 0;
    while (waitpid(probe->pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (probe->pidfd >= 0)
        close(probe->pidfd);
    probe->pidfd = -1;
    if (probe->fd >= 0) {
        read_report(probe);
        if (probe->fd >= 0)
            close(probe->fd);
        probe->fd = -1;
    }
    end_leftovers(running);
    return status;
}

static probe_result failure(const std::string &why)
{
    return probe_failure(REASON_FAILED, why);
}

static probe_result crash_failure(int signal)
{
    probe_result result =
        probe_failure(REASON_CRASHED, std::string("crashed (") + strsignal(signal) + ")");
    result.signal = signal;
    return result;
}

static probe_result timeout_failure(int64_t timeout_ms)
{
    probe_result result = probe_failure(REASON_TIMED_OUT, "timed out");
    result.seconds = double(timeout_ms) / 1000.0;
    return result;
}

// A plug-in's text in a reason: printable ASCII only, and short.
static std::string shown_word(const std::string &text)
{
    std::string shown;
    for (char c : text.substr(0, 32))
        shown += c > ' ' && c < 0x7F ? c : '?';
    return shown.empty() ? "\"\"" : shown;
}

// A report may only describe plug-ins of the bundle's own format.
static bool formats_match(const probe_result &result, scan_format format, std::string *why)
{
    const char *word = format_of(format).word;
    for (const known_plugin &p : result.plugins) {
        if (p.format != word) {
            *why = "report of format " + shown_word(p.format) + " for a " + word + " bundle";
            return false;
        }
    }
    return true;
}

// Good only when the probe reported, unloaded, said so and exited with 0,
// and its report is of the bundle's format.
static probe_result judge(const running_probe &probe, int status)
{
    if (WIFSIGNALED(status))
        return crash_failure(WTERMSIG(status));
    if (!WIFEXITED(status))
        return failure("ended abnormally");
    if (probe.overflow)
        return failure("report too large");
    probe_result result;
    bool unloaded = false;
    bool parsed = probe_report_parse(probe.report, &result, &unloaded);
    if (!parsed || !unloaded)
        return failure("ended before it completed (exit code " +
                       std::to_string(WEXITSTATUS(status)) + ")");
    if (WEXITSTATUS(status) != 0)
        return failure("exit code " + std::to_string(WEXITSTATUS(status)) + " after unloading");
    std::string why;
    if (!formats_match(result, probe.job->format, &why))
        return failure(why);
    return result;
}

static const probe_job *oldest(const std::list<running_probe> &running, bool timed_out_only)
{
    const running_probe *best = nullptr;
    for (const running_probe &p : running) {
        if ((!timed_out_only || p.timed_out) && (!best || p.started_ms < best->started_ms))
            best = &p;
    }
    return best ? best->job : nullptr;
}

// Once a plug-in is skipped and saved, the guard names nobody until the
// hold is over: the host is about to kill the scanner, and what it ends then
// is no sign that the lists were left half done (see apply_skip). starting
// names the probes about to start, which the guard names before they can run.
static void report_inflight(const scheduler &s, const std::vector<const probe_job *> &starting = {})
{
    std::vector<const probe_job *> inflight;
    for (const running_probe &p : s.running) {
        if (!s.skipped)
            inflight.push_back(p.job);
    }
    inflight.insert(inflight.end(), starting.begin(), starting.end());
    s.hooks.inflight(s.hooks.ctx, inflight);
}

// Hands the judged probe to the scan; its line is the newest from now on.
static void finish(scheduler *s, std::list<running_probe>::iterator it, probe_result result)
{
    probe_done done {it->job, std::move(result), false, monotonic_ms() - it->started_ms};
    s->running.erase(it);
    s->hooks.finished(s->hooks.ctx, done);
    s->shown = shown_probe();
}

// What a skip byte names: the oldest probe past its timeout, which the
// prompt asks about; else the one shown as being scanned, once it has been
// shown long enough to be meant; else nobody.
static const probe_job *skip_target(const std::list<running_probe> &running,
                                    const shown_probe &shown, int64_t now)
{
    if (const probe_job *job = oldest(running, true))
        return job;
    if (!shown.job || now - shown.since < SKIP_REACTION_MS)
        return nullptr;
    for (const running_probe &p : running) {
        if (p.job == shown.job)
            return p.job;
    }
    return nullptr;
}

// Ends every probe in flight without judging it: the scan gave up, not they.
static void end_all(std::list<running_probe> *running)
{
    for (running_probe &p : *running)
        end_probe(&p, *running);
    running->clear();
    end_leftovers(*running);
}

// --- The scan's memory -----------------------------------------------------------
// Each step weighs the resident memory of every probe in flight, with all
// that its plug-in started; when the sum is past the scan's bound, the
// biggest probes are killed and fail until the rest keep within it. Address space would not do: plug-ins
// reserve far more than they use (malloc arenas, thread stacks, mapped
// libraries), and the processes a plug-in forks have bounds of their own. A
// probe that keeps within its share, the bound divided among the probes at
// once, is never the one: past the bound the biggest holds more than that.

// Weighs every probe in flight; gives their sum in bytes.
static uint64_t weigh_probes(std::list<running_probe> *running)
{
    uint64_t total = 0;
    for (running_probe &p : *running) {
        p.resident = probe_resident_bytes(p.pid);
        total += p.resident;
    }
    return total;
}

static probe_result memory_failure(int64_t share_mib)
{
    return failure("took more than " + std::to_string(share_mib) + " MiB of memory");
}

// The probes to fail so that the rest keep within the bound: the biggest,
// one after another, until the rest do.
static std::vector<std::list<running_probe>::iterator> over_the_bound(std::list<running_probe> *running,
                                                                      uint64_t total, uint64_t bound)
{
    std::vector<std::list<running_probe>::iterator> order;
    for (auto it = running->begin(); it != running->end(); ++it)
        order.push_back(it);
    std::sort(order.begin(), order.end(),
              [](auto a, auto b) { return a->resident > b->resident; });
    size_t count = 0;
    while (count < order.size() && total > bound)
        total -= order[count++]->resident;
    order.resize(count);
    return order;
}

// The wait until the next weighing: at the pace at which the probes grew
// since the last one, they stay within the bound until then, with a
// margin; a probe that started since has no pace yet and is weighed soon.
static int next_weighing_ms(uint64_t total, uint64_t bound, uint64_t grown, int64_t elapsed_ms)
{
    if (grown == 0 || elapsed_ms <= 0)
        return POLL_STEP_MS;
    const double room = total < bound ? double(bound - total) : 0.0;
    const double ms = room / double(grown) * double(elapsed_ms) / 2.0;
    return int(std::clamp(ms, double(MEMORY_STEP_MS), double(POLL_STEP_MS)));
}

// Fails the biggest probes while the probes together hold more than the
// scan's bound; gives whether any failed. All of them are killed before any
// is collected, so that their memory is given back at once.
static bool enforce_memory(scheduler *s)
{
    const int64_t bound_mib = s->settings.total_memory_mib;
    if (bound_mib <= 0 || s->running.empty())
        return false;
    const uint64_t bound = uint64_t(bound_mib) << 20;
    const int64_t now = monotonic_ms();
    uint64_t total = weigh_probes(&s->running);
    const uint64_t grown = total > s->weighed ? total - s->weighed : 0;
    std::vector<std::list<running_probe>::iterator> victims;
    if (total > bound)
        victims = over_the_bound(&s->running, total, bound);
    for (auto it : victims) {
        kill(-it->pid, SIGKILL);
        total -= it->resident;
    }
    for (auto it : victims) {
        end_probe(&*it, s->running);
        finish(s, it, memory_failure(bound_mib / int64_t(s->slots)));
    }
    s->weigh_wait_ms = next_weighing_ms(total, bound, grown, now - s->weighed_at);
    s->weighed = total;
    s->weighed_at = now;
    return !victims.empty();
}

// The wait of one step: shorter while the probes' memory needs watching
// (see next_weighing_ms), and for a probe that has just started.
static int step_ms(const scheduler &s)
{
    if (s.settings.total_memory_mib <= 0)
        return POLL_STEP_MS;
    const int64_t now = monotonic_ms();
    for (const running_probe &p : s.running) {
        if (now - p.started_ms < POLL_STEP_MS)
            return MEMORY_STEP_MS;
    }
    return s.weigh_wait_ms;
}

// --- The steps of the loop ----------------------------------------------------

// A failed save: nothing more can be kept, so nothing more is probed. A host
// gone: nobody supervises the scan any more. Either ends the probes in flight.
static bool give_up_step(scheduler *s)
{
    if (!s->hooks.give_up(s->hooks.ctx) && !status_host_gone())
        return false;
    end_all(&s->running);
    s->gave_up = true;
    return true;
}

// Ends the hold once its grace is over; gives whether it did.
static bool release_hold(scheduler *s)
{
    if (!s->holding || monotonic_ms() < s->hold_until)
        return false;
    s->holding = false;
    s->skipped = false;
    return true;
}

// Starts probes while the hold rule lets it; gives how many started.
static size_t start_probes(scheduler *s)
{
    size_t started = 0;
    while (may_start_probe(*s)) {
        const probe_job *job = s->pending.front();
        running_probe probe {job, 0, -1, {}, 0};
        // Our own failure, not the plug-in's: it is left for the next
        // scan, and this one ends once the running probes are done.
        if (!start_probe(*job, s->settings, s->env, &probe)) {
            scanner_warn("cannot start a probe: %s", strerror(errno));
            s->cannot_start = true;
            break;
        }
        s->pending.pop_front();
        s->hooks.started(s->hooks.ctx, *job);
        s->shown = {job, monotonic_ms()};
        s->running.push_back(std::move(probe));
        ++started;
    }
    return started;
}

// The report pipes and process handles of the probes, then the host's pipe
// when there is one. A probe closes its report before it ends, so only its
// handle tells the wait of its end.
static std::vector<pollfd> poll_set(const scheduler &s)
{
    std::vector<pollfd> fds;
    for (const running_probe &p : s.running) {
        if (p.fd >= 0)
            fds.push_back({p.fd, POLLIN, 0});
        if (p.pidfd >= 0)
            fds.push_back({p.pidfd, POLLIN, 0});
    }
    if (status_fd() >= 0)
        fds.push_back({status_fd(), status_poll_events(), 0});
    return fds;
}

// Waits a poll step at most for the probes' reports and ends and the host's
// pipe, then serves the pipe and reads the reports. False when the poll fails,
// which ends the loop; else *skips is the number of skip bytes that came.
static bool poll_step(scheduler *s, int *skips)
{
    std::vector<pollfd> fds = poll_set(*s);
    if (poll(fds.data(), nfds_t(fds.size()), step_ms(*s)) < 0 && errno != EINTR)
        return false;
    bool has_pipe = !fds.empty() && fds.back().fd == status_fd() && status_fd() >= 0;
    *skips = has_pipe ? status_service(fds.back().revents) : 0;
    for (running_probe &p : s->running)
        read_report(&p);
    return true;
}

// Judges every probe that has ended; gives whether any had.
static bool collect_ended(scheduler *s)
{
    bool ended = false;
    for (auto it = s->running.begin(); it != s->running.end();) {
        auto next = std::next(it);
        if (has_exited(*it)) {
            int status = end_probe(&*it, s->running);
            probe_result result = judge(*it, status);
            finish(s, it, std::move(result));
            ended = true;
        }
        it = next;
    }
    return ended;
}

// A probe past its timeout fails at once when nobody can answer the timeout,
// else once the host's prompt has had its share of time.
static bool out_of_time(const running_probe &probe, int64_t ran, int64_t timeout_ms)
{
    return probe.timed_out && (!status_connected() || ran > timeout_ms * TIMEOUTS_BEFORE_FAILING);
}

// Tells the scan, once, of each probe that runs past the timeout, and fails
// the probes that are out of time; gives whether any failed.
static bool enforce_timeouts(scheduler *s)
{
    const int64_t now = monotonic_ms(), timeout_ms = s->settings.timeout_ms;
    bool failed = false;
    for (auto it = s->running.begin(); it != s->running.end();) {
        auto next = std::next(it);
        int64_t ran = now - it->started_ms;
        if (!it->timed_out && ran > timeout_ms) {
            it->timed_out = true;
            s->hooks.timed_out(s->hooks.ctx, *it->job);
        }
        if (out_of_time(*it, ran, timeout_ms)) {
            end_probe(&*it, s->running);
            finish(s, it, timeout_failure(timeout_ms));
            failed = true;
        }
        it = next;
    }
    return failed;
}

// The host's skip: the probe it names is blacklisted and everything saved at
// once, and the hold begins. One skip is taken per kill that follows it: more
// bytes meanwhile (two answers in one step) name nobody. A skip that names
// nobody holds the starts too while probes run. Gives whether a probe was
// skipped; the in-flight set has been reported then.
static bool apply_skip(scheduler *s, int skips)
{
    if (skips == 0 || s->holding)
        return false;
    const probe_job *target = skip_target(s->running, s->shown, monotonic_ms());
    if (!target) {
        s->holding = !s->running.empty();
        s->hold_until = monotonic_ms() + SKIP_GRACE_MS;
        return false;
    }
    auto it = std::find_if(s->running.begin(), s->running.end(),
                           [&](const running_probe &p) { return p.job == target; });
    end_probe(&*it, s->running);
    probe_done done {it->job, probe_failure(REASON_SKIPPED, "skipped"), true,
                     monotonic_ms() - it->started_ms};
    s->running.erase(it);
    s->holding = true;
    s->hold_until = monotonic_ms() + SKIP_GRACE_MS;
    s->skipped = true;
    // The host kills the scanner right after a skip, and a guard file left
    // behind keeps the module from importing that format's list. While the
    // skip is saved the guard names the skipped plug-in alone, whose entry
    // may not be written yet; once it is, the list holds everything done,
    // and the scan drops the guard before it reports the skip: the probes
    // still in flight, which the host's kill ends as a cancel's does, leave
    // none behind.
    s->hooks.inflight(s->hooks.ctx, {done.job});
    s->hooks.finished(s->hooks.ctx, done);
    s->shown = shown_probe();
    return true;
}

// One turn of the loop; false when the loop ends. The in-flight set is
// reported once a step, before its starts (a plug-in that kills the scanner
// as it loads finds itself named in the guard) and before the wait: what
// ended in the step before (the next step follows at once) and what starts
// now go into one write, and a start that fails is told after it. A skip
// reports it at once, and the loop's end reports what is left.
static bool scheduler_step(scheduler *s)
{
    if (give_up_step(s))
        return false;
    bool changed = s->unreported;
    changed |= release_hold(s);
    std::vector<const probe_job *> starting = next_starts(*s);
    if (!starting.empty()) {
        report_inflight(*s, starting);
        changed = false;
    }
    changed |= start_probes(s) < starting.size();
    s->unreported = false;
    if (s->cannot_start && s->running.empty())
        return false;
    if (changed)
        report_inflight(*s);
    int skips = 0;
    if (!poll_step(s, &skips))
        return false;
    bool ended = collect_ended(s);
    ended |= enforce_timeouts(s);
    ended |= enforce_memory(s);
    if (apply_skip(s, skips))
        ended = false;
    s->unreported = ended;
    return true;
}

// A skip tells that the host is about to kill the scanner: until the hold
// is over the scan does not end by itself either, so that the host's kill,
// not a finished scan, follows the skip.
static bool work_left(const scheduler &s)
{
    return !s.pending.empty() || !s.running.empty() || s.holding;
}

bool scheduler_run(const std::vector<probe_job> &jobs, const scan_settings &settings,
                   const scan_hooks &hooks)
{
    // What a plug-in leaves behind when its probe is killed comes here.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        scanner_warn("cannot collect what plug-ins leave behind: %s", strerror(errno));
    scheduler s {.settings = settings, .hooks = hooks, .env = probe_environment(settings),
                 .slots = size_t(std::max(1, settings.jobs))};
    for (const probe_job &job : jobs)
        s.pending.push_back(&job);
    while (work_left(s) && scheduler_step(&s)) {
    }
    end_leftovers(s.running);
    report_inflight(s);
    return !s.cannot_start && !s.gave_up && s.pending.empty();
}
