// One run of the stand-in host: the host layer, the loaded module, the
// application object and the commands.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "consolerelay.h"
#include "entries.h"
#include "exitstatus.h"
#include "hostconfig.h"
#include "terminal.h"

namespace velkhost {

struct scan_status;

// What a command does with the roots: walks them (one that cannot be walked
// stops it before anything is touched), shows them (such a root is told and
// the command goes on), or neither.
enum class roots_use { walked, shown, unused };

class session {
public:
    explicit session(const options &opts);
    // Shows the console lines that are still to be shown.
    ~session();
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    // Starts the host layer, settles the folder settings (saved when given
    // ones differ, then put into the environment) and loads the module;
    // EXIT_OK, EXIT_NO_MODULE, or EXIT_PREFS_UNUSABLE as load_settings.
    int load(roots_use use);
    // Starts the host layer and settles the folder settings without loading
    // the module: for the commands that need none. save: a given folder
    // option is saved as load saves it; without, this run alone uses it.
    // EXIT_PREFS_UNUSABLE after its line when velkhost.json cannot be used,
    // or when a walked root cannot be walked; nothing is saved then.
    int load_settings(bool save, roots_use use);

    int startup();
    int list(const std::string &format, const std::vector<std::string> &keywords);
    int scan(const std::string &mode);
    int config(const std::vector<std::string> &assignments);
    // After load_settings(false): reads, writes nothing.
    int why(const std::string &query);
    // After load_settings(true), with the preferences lock held.
    int unblacklist(const std::string &query);

    // Before a command that may touch records: says in one line which roots
    // differ from the ones saved before this run, since the records of what
    // is not found in the new ones go.
    void announce_root_changes() const;
    // Before a command that may touch records: removes the temporary files
    // that a host killed while it wrote a record left in the info folders.
    void remove_stale_temporaries();
    // Whether a dictionary write of this run failed, velkhost.json's own
    // saves (which have their own message) left aside.
    bool records_unwritten() const;

    // Shows the console lines that arrived since the last call (main thread).
    void show_console();

    // Called from the signal handler.
    static void on_interrupt(int);

private:
    std::string program_words(bool unsaved_folders) const;
    static void app_notified(void *ctx, symbol *message, void *sender, void *data);
    static void app_attribute_set(void *ctx, symbol *attr, long long value);
    static void outlet_out(void *ctx, void *owner, long index, symbol *selector, long count,
                           const atom *atoms);
    static long dialog_showtext(void *ctx, const char *text, const char *question, long flags);
    static void dialog_show_prompt(void *ctx, void *owner, const char *title, const char *message,
                                   const char *button1, const char *button2);
    static void dialog_cancel_prompt(void *ctx, void *owner);

    void *new_vstscan();
    // Asks a yes/no question as the host's dialog does: --yes answers yes,
    // a terminal asks, and without one the answer is no.
    bool confirm(const std::string &text, const std::string &question);
    // A partial, full or reset scan that the module would start without
    // asking (islib 0, or a reset under fast scanning) is asked about here.
    bool confirm_without_module_question(const std::string &mode);
    void cancel_scan();
    // The module raises and withdraws the timeout prompt on the thread its
    // statuses arrive on; the terminal and the course are the main thread's,
    // so the dialog's work is queued for it, in order.
    void on_main_thread(std::function<void()> task);
    static void run_queued_tasks(void *obj, symbol *s, long count, atom *atoms);
    void run_main_thread_tasks();
    void show_prompt(void *owner, const std::string &title, const std::string &message);
    void cancel_prompt();
    void watch_status(const scan_status &status);
    // Runs the main loop until the scan's end has come and its queued work ran.
    int wait_for_scan();
    // What the wait for a scan's end has made of Ctrl-C so far.
    struct interrupt_watch {
        int seen = 0;
        bool quitting = false;
        unsigned long quit_deadline = 0;
        bool quit_overdue() const;
    };
    void watch_interrupts(interrupt_watch &watch);
    // The answer typed to the open Scan Timeout question, if any.
    void take_typed_answer();
    void draw_scan_progress();
    void end_scan_output();
    // The scan's summary, and the exit status its end gives.
    int scan_end_status(bool quitting);
    on_timeout timeout_policy() const;
    int settle_folders(bool save, roots_use use);
    // Saves velkhost.json; false after the one line of the run that says it
    // could not.
    bool save_settings();
    // The summary lines at the end of a scan, and of a start-up without one.
    void report_scan(const scan_outcome &outcome);
    void report_records();

    options opts_;
    terminal term_;
    console_relay console_;
    module_entries entries_{};
    saved_attributes attrs_;
    folder_values saved_folders_before_;   // as velkhost.json held them
    resolved_folders folders_;
    long failed_attribute_writes_ = 0;   // main thread only
    bool unsaved_said_ = false;          // main thread only
    void *vstscan_ = nullptr;

    std::atomic<bool> scan_started_{false};
    std::atomic<bool> scan_complete_{false};
    std::atomic<bool> scanner_launched_{false};
    std::atomic<bool> scan_finished_{false};
    std::atomic<bool> cancel_requested_{false};
    std::atomic<bool> cancelled_{false};   // the scanner was killed on a cancel
    bool question_interrupted_ = false;    // main thread only
    std::mutex prompt_mutex_;
    symbol *prompt_plugin_ = nullptr;   // the bundle asked about; guarded by prompt_mutex_
    std::atomic<bool> question_shown_{false};
    void *question_owner_ = nullptr;
    // What the timeout question asks about; guarded by prompt_mutex_.
    symbol *asked_format_ = nullptr, *asked_plugin_ = nullptr;
    scan_course course_;               // main thread only
    std::mutex tasks_mutex_;
    std::vector<std::function<void()>> main_thread_tasks_;   // guarded by tasks_mutex_
    record_snapshot records_before_;   // the info folders before the command's work

    static std::atomic<int> interrupts_;
};

}  // namespace velkhost
