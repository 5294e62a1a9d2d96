// The scanner supervisor: finds and launches the scanner program, watches it
// in 100 ms steps, relaunches it, kills it on request, and broadcasts every
// step of the scan.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/state.h"
#include "base/symbols.h"
#include "contract/scanner_contract.h"
#include "fullscan/fullscan.h"
#include "import/import.h"

static constexpr long kStepMs = 100;
static constexpr uint32_t kRepeatAfterMs = 500;
static constexpr long kFirstLaunch = 2;
static constexpr long kRelaunch = 1;
// Relaunching without bound would loop for ever on a scanner that cannot
// get anywhere (a preferences folder it cannot write, a disk that ran full,
// probes it cannot start), each launch probing everything again: so many
// launches in a row that fail or crash without a single result saved end
// the scan, whatever progress their lines claimed.
static constexpr int kFruitlessLaunches = 3;
// A skip reaches the scanner through the pipe, and it saves the plug-in it
// skips before it says "skipped": killed at once, it would leave every probe
// in flight named in its guard file, and the next start-up would pass over
// that format's import. The kill waits for that line this long at the most.
static constexpr uint32_t kSkipGraceMs = 1000;

void vesper_getscannerpath(char *buffer)
{
    char app_path[PATH_SIZE] = {0};
    char native_path[PATH_SIZE] = {0};
    if (path_mfl_getapppath(app_path))
        return;
    if (path_nameconform(app_path, native_path, PATH_STYLE_NATIVE, PATH_TYPE_BOOT))
        return;
    cf_url app_url = CFURLCreateWithBytes(kCFAllocatorDefault,
                                          reinterpret_cast<const uint8_t *>(native_path),
                                          long(strlen(native_path)), kCFStringEncodingUTF8, nullptr);
    if (!app_url)
        return;
    cf_bundle bundle = CFBundleCreate(kCFAllocatorDefault, app_url);
    if (!bundle) {
        CFRelease(app_url);
        return;
    }
    cf_string name = CFStringCreateWithCString(kCFAllocatorDefault, kScannerResourceName,
                                               kCFStringEncodingUTF8);
    if (name) {
        cf_url resource = CFBundleCopyResourceURL(bundle, name, nullptr, nullptr);
        if (resource) {
            CFURLGetFileSystemRepresentation(resource, false, reinterpret_cast<uint8_t *>(buffer),
                                             PATH_SIZE);
            CFRelease(resource);
        }
        CFRelease(name);
    }
    CFRelease(bundle);
    CFRelease(app_url);
}

void fullscan_sendstatus(symbol *status)
{
    vstglobal *b = s_vstglobal_instance;
    if (!b)
        return;
    dictionary *d = dictionary_new();
    if (!d)
        return;
    dictionary_appendfloat(d, ps_progress, b->progress);
    dictionary_appendsym(d, ps_status, status);
    object_notify(b, ps_scanstatus, d);
    object_free(d);
}

static void set_progress(double progress)
{
    if (s_vstglobal_instance)
        s_vstglobal_instance->progress = progress;
}

static void drop_status(dictionary **last_status)
{
    object_free(*last_status);
    *last_status = nullptr;
}

// Builds `"<preferences folder>"<option>` into command (PATH_SIZE bytes)
// and gives the length before the option, or -1 when the folder cannot be
// had. The folder must reach the scanner as exactly one argument: a path
// holding a double quote, or one too long for the line, is refused with a
// console line rather than launched on a wrong folder.
static long build_command(long mode, char *command)
{
    path_id prefs = 0;
    char prefs_path[PATH_SIZE] = {0};
    preferences_path("", 1, &prefs);
    if (!prefs)
        return -1;
    if (path_topathname(prefs, "", prefs_path))
        return -1;
    // Converted into a buffer of its own: the conversion may fill all of a
    // path's bytes, one more than the command line has left after its quote.
    char native_path[PATH_SIZE] = {0};
    if (path_nameconform(prefs_path, native_path, PATH_STYLE_NATIVE, PATH_TYPE_BOOT))
        return -1;
    if (strchr(native_path, '"')) {
        cpost("vesper: the preferences folder path holds a double quote; "
              "VelkPlugInScanner not launched.\n");
        return -1;
    }
    const char *option = kFullscanModes[mode].option;
    if (1 + strlen(native_path) + 1 + strlen(option) >= size_t(PATH_SIZE)) {
        cpost("vesper: the preferences folder path is too long for the command line; "
              "VelkPlugInScanner not launched.\n");
        return -1;
    }
    strncat_zero(command, native_path, PATH_SIZE);
    strncat_zero(command, "\"", PATH_SIZE);
    long base_length = long(strlen(command));
    strncat_zero(command, option, PATH_SIZE);
    return base_length;
}

// The state of one supervisor run.
struct supervisor {
    char command[PATH_SIZE];
    char scanner_path[PATH_SIZE];
    long pid;
    bool running;        // pid is a child that has not been collected
    int pidfd;           // readable once pid has ended; -1: none (the step finds it)
    int wait_status;
    dictionary *last_status;
    uint32_t last_time;
    bool kill_mark;
    bool restart_mark;
    long exit_code;
    bool saved_heard;    // a line of the current launch said it saved results
    bool skipped;        // a skip's kill ended the current launch
    int fruitless;       // launches in a row that failed with no result saved
    bool skip_heard;     // a skip request waits for the scanner's "skipped"
    uint32_t skip_since;
};

static uint32_t now_ms(void)
{
    return uint32_t(systime_ms());
}

// The scanner's process handle, for the step's wait. Where the kernel has
// none the step finds the end as it always did.
static void watch_process(supervisor *s)
{
    if (s->pidfd >= 0)
        close(s->pidfd);
    s->pidfd = s->running ? host_process_handle(s->pid) : -1;
}

static void forget_process(supervisor *s)
{
    if (s->pidfd >= 0)
        close(s->pidfd);
    s->pidfd = -1;
}

// One step's wait, cut short when the scanner ends: its last lines, its end
// and the import then follow at once instead of a step later. Requests and
// the host's quit are still seen within the step.
static void wait_step(supervisor *s)
{
    const uint32_t start = now_ms();
    for (;;) {
        long left = kStepMs - long(uint32_t(now_ms() - start));
        if (left <= 0)
            return;
        if (s->pidfd < 0) {
            systhread_sleep(left);
            return;
        }
        pollfd end = {s->pidfd, POLLIN, 0};
        int ready = poll(&end, 1, int(left));
        if (ready >= 0)
            return;
        if (errno != EINTR)
            forget_process(s);   // the rest of the step is slept
    }
}

static void launch(supervisor *s, long flags)
{
    s->pid = sysprocess_launch_withflags(s->scanner_path, s->command, flags);
    s->running = s->pid != 0;
    watch_process(s);
    s->skipped = false;
    // A scanner that ended by itself while a skip waited for it took the
    // skip's plug-in with it: the relaunch is not killed for it.
    if (s->skip_heard) {
        s->skip_heard = false;
        g_restart = 0;
    }
    if (s->running) {
        set_progress(0.0);
        fullscan_sendstatus(ps_startup);
    }
}

// Whether a skip request may kill the scanner now: once it has said
// "skipped", or when it has not within the grace.
static bool skip_may_kill(supervisor *s)
{
    if (!s->skip_heard) {
        s->skip_heard = true;
        s->skip_since = now_ms();
        return false;
    }
    symbol *said = s->last_status ? dictionary_getdefsym(s->last_status, ps_status, nullptr) : nullptr;
    return said == ps_skipped || uint32_t(now_ms() - s->skip_since) >= kSkipGraceMs;
}

// Acts on a skip or cancel request, or repeats the held status while the
// scanner is quiet.
static void handle_requests(supervisor *s)
{
    if (g_kill || (g_restart && skip_may_kill(s))) {
        s->skip_heard = false;
        sysprocess_kill(s->pid);
        drop_status(&s->last_status);
        fullscan_sendstatus(ps_killed);
        // The kill request is read and cleared in one step: a cancel made
        // between the two would otherwise be lost behind a skip.
        bool kill = g_kill.exchange(0) != 0;
        s->kill_mark = kill;
        s->restart_mark = !kill;
        s->skipped = s->skipped || !kill;
        g_restart = 0;
        return;
    }
    s->restart_mark = false;
    if (s->last_status && s_vstglobal_instance &&
        uint32_t(now_ms() - s->last_time) > kRepeatAfterMs) {
        object_notify(s_vstglobal_instance, ps_scanstatus, s->last_status);
        s->last_time = now_ms();
    }
}

static void queue_followup(long mode)
{
    if (mode == SCAN_MODE_RESET)
        vesper_startup_again();
    else
        defer_low(nullptr, vesper_finishscan_fn, nullptr, 0, nullptr);
}

// Reads the scanner's lines and notes whether they said that results were
// saved; of a scanner that has exited, every line it left. The count of a
// launch only grows, so the newest line of a read holds the highest.
static void poll_pipe(supervisor *s, bool exited = false)
{
    long heard = exited ? fullscan_drainconnection(g_namedpipe, &s->last_status)
                        : fullscan_handleconnection(g_namedpipe, &s->last_status);
    if (heard != 0)
        return;
    s->last_time = now_ms();
    if (s->last_status && dictionary_getdeffloat(s->last_status, ps_saved, 0.0) > 0.0)
        s->saved_heard = true;
}

// Whether the launch that just ended counts toward giving up: it failed or
// crashed by itself (a skip's kill is no failure), and none of its lines
// said that it saved a result. The progress says nothing here: a scanner
// whose saves fail still probes and reports. The next launch starts unheard.
static bool gives_up_after(supervisor *s)
{
    bool fruitless = !s->skipped && !s->saved_heard;
    s->saved_heard = false;
    s->fruitless = fruitless ? s->fruitless + 1 : 0;
    if (s->fruitless < kFruitlessLaunches)
        return false;
    cpost("vesper: the scanner failed %d times in a row without saving a plug-in; "
          "the scan is stopped\n", kFruitlessLaunches);
    return true;
}

enum step_result { STEP_GO_ON, STEP_RELAUNCH, STEP_END };

// Judges the scanner's end. A wait that fails (other than by an interrupt)
// leaves the outcome unknown: it ends the scan without "finished" or import,
// since a relaunch could loop for ever on a child that cannot be waited for.
static step_result handle_wait(supervisor *s, long mode)
{
    pid_t got = waitpid(pid_t(s->pid), &s->wait_status, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR))
        return STEP_GO_ON;
    s->running = false;
    forget_process(s);
    // What a scanner that ended by itself said last belongs to its launch:
    // heard before its end is judged, not after the relaunch's "startup".
    // One that exited sent its last lines and left without waiting for them
    // to be read: all of them are heard. Of one that crashed, one step's worth.
    if (!s->kill_mark && !s->skipped)
        poll_pipe(s, got > 0 && WIFEXITED(s->wait_status));
    if (got < 0) {
        drop_status(&s->last_status);
        if (s->kill_mark) {
            set_progress(1.0);
            fullscan_sendstatus(ps_finished);
            s->exit_code = 0;
        } else {
            fullscan_sendstatus(ps_failed);
        }
        return STEP_END;
    }
    int st = s->wait_status;
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
        queue_followup(mode);
        set_progress(1.0);
        fullscan_sendstatus(ps_finished);
        s->exit_code = 0;
        return STEP_END;
    }
    if (!s->kill_mark && !s->restart_mark) {
        drop_status(&s->last_status);
        fullscan_sendstatus(WIFEXITED(st) ? ps_failed : ps_crashed);
        return STEP_RELAUNCH;
    }
    if (s->kill_mark) {
        set_progress(1.0);
        fullscan_sendstatus(ps_finished);
        s->exit_code = 0;
        return STEP_END;
    }
    return STEP_RELAUNCH;
}

// Kills the scanner and collects it, so that no zombie is left behind.
static void end_scanner(supervisor *s)
{
    if (!s->running)
        return;
    sysprocess_kill(s->pid);
    int status = 0;
    while (waitpid(pid_t(s->pid), &status, 0) < 0 && errno == EINTR) {
    }
    s->running = false;
    forget_process(s);
}

static void quit_check(supervisor *s)
{
    if (g_quit)
        end_scanner(s);
}

// Whether the pipe's path no longer names this scan's socket: another
// process removed it or put its own there, which a scanner launched now
// would connect to. Said in one line; the scan is then stopped, with no
// relaunch, no "finished", no import, and no plug-in blamed.
static bool pipe_taken(void)
{
    char path[PATH_SIZE] = {0};
    long state = fullscan_pipestate(g_namedpipe, path);
    if (state == PIPE_PATH_OURS)
        return false;
    cpost(state == PIPE_PATH_GONE
              ? "vesper: the scanner pipe %s was removed by another process; the scan is stopped\n"
              : "vesper: the scanner pipe %s was replaced by another process's; the scan is stopped\n",
          path);
    return true;
}

// Ends a scan whose pipe was taken: a scanner still running is killed, as it
// could not be relaunched on this scan's pipe.
static void stop_taken(supervisor *s)
{
    end_scanner(s);
    drop_status(&s->last_status);
    s->exit_code = -1;
}

static void watch(supervisor *s, long mode)
{
    for (;;) {
        if (pipe_taken()) {
            stop_taken(s);
            return;
        }
        handle_requests(s);
        step_result r = handle_wait(s, mode);
        if (r == STEP_END)
            return;
        // Checked again right before a relaunch, which would connect to it.
        if (r == STEP_RELAUNCH && pipe_taken()) {
            stop_taken(s);
            return;
        }
        // Giving up ends the scan as a relaunch that gives no process does.
        if (r == STEP_RELAUNCH && !gives_up_after(s)) {
            launch(s, kRelaunch);
            s->kill_mark = false;
        }
        poll_pipe(s);
        wait_step(s);
        if (!s->running || g_quit) {
            s->exit_code = -1;
            return;
        }
    }
}

static void run(supervisor *s, long mode)
{
    long base_length = build_command(mode, s->command);
    if (base_length < 0)
        return;
    vesper_getscannerpath(s->scanner_path);
    if (!s->scanner_path[0]) {
        cpost("could not locate VelkPlugInScanner. Aborting.\n");
        return;
    }
    g_namedpipe = fullscan_getnamedpipe();
    if (pipe_taken())
        return;
    s->pid = sysprocess_launch_withflags(s->scanner_path, s->command, kFirstLaunch);
    // Only the first launch carries the mode option.
    s->command[base_length] = '\0';
    s->last_time = now_ms();
    s->running = s->pid != 0;
    watch_process(s);
    if (!s->running)
        return;
    set_progress(0.0);
    fullscan_sendstatus(ps_startup);
    if (g_quit) {
        quit_check(s);
        return;
    }
    s->kill_mark = false;
    watch(s, mode);
    quit_check(s);
}

void *fullscan_threadfn(void *mode_arg)
{
    long mode = long(reinterpret_cast<intptr_t>(mode_arg));
    if (mode < SCAN_MODE_DEFAULT || mode > SCAN_MODE_RESET)
        mode = SCAN_MODE_DEFAULT;
    supervisor s{};
    s.command[0] = '"';
    s.exit_code = -1;
    s.pidfd = -1;
    run(&s, mode);
    forget_process(&s);

    fullscan_sendstatus(ps_shutdown);
    fullscan_releasepipe();
    drop_status(&s.last_status);
    set_progress(-1.0);
    if (s_vstglobal_instance)
        object_notify(s_vstglobal_instance, ps_scanstatus_complete, nullptr);
    g_infullscan = 0;
    systhread_exit(s.exit_code);
}
