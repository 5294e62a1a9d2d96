#include "session.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "configview.h"
#include "contract/scanner_contract.h"
#include "host/embed.h"
#include "listpaths.h"
#include "scannerfiles.h"
#include "scanstatus.h"
#include "shellword.h"
#include "unblacklist.h"
#include "viewstep.h"
#include "why.h"

namespace velkhost {

std::atomic<int> session::interrupts_{0};

session::session(const options &opts) : opts_(opts), term_(opts.json, opts.verbose) {}

session::~session()
{
    console_.release();
    show_console();
}

void session::show_console()
{
    for (const std::string &line : console_.take())
        term_.print_note(line);
}

void session::on_interrupt(int)
{
    interrupts_.fetch_add(1);
    host_wake();
}

int session::load_settings(bool save, roots_use use)
{
    console_.own();
    host_init();
    const std::string prefs = prefs_folder(opts_);
    // A guess at the settings would walk other roots, deleting records, and
    // the next save would replace what the file holds.
    if (std::string fault = load_attributes(prefs, &attrs_); !fault.empty()) {
        std::cerr << ("velkhost: the settings file " + attributes_file(prefs) + " cannot be used: " + fault +
                      "; mend it or remove it\n")
                  << std::flush;
        return EXIT_PREFS_UNUSABLE;
    }
    return settle_folders(save, use);
}

int session::load(roots_use use)
{
    if (int status = load_settings(true, use); status != EXIT_OK)
        return status;
    object *app = host_application();
    object_attr_setlong(app, gensym("vstscanmode"), attrs_.vstscanmode);
    // Dialogs may be shown unless the user turned them off: velkhost answers
    // them itself when nobody can (--yes, or no without a terminal).
    object_attr_setlong(app, gensym("islib"), attrs_.islib ? *attrs_.islib : 1);
    host_application_set_listener(app_notified, this);
    host_application_set_attr_listener(app_attribute_set, this);

    static host_dialogs dialogs;
    dialogs = {dialog_showtext, dialog_show_prompt, dialog_cancel_prompt, this};
    host_set_dialogs(&dialogs);

    std::string module = module_file(opts_);
    if (host_load_module(module.c_str()) != 0) {
        std::cerr << "velkhost: could not load the module " << module << "\n";
        return EXIT_NO_MODULE;
    }
    if (!find_entries(&entries_)) {
        std::cerr << "velkhost: the module " << module << " does not publish its entries\n";
        return EXIT_NO_MODULE;
    }
    return EXIT_OK;
}

// --- Notifications and attributes (any thread) ------------------------------

void session::app_attribute_set(void *ctx, symbol *attr, long long value)
{
    auto *self = static_cast<session *>(ctx);
    if (attr != gensym("vstscanmode"))
        return;
    // The module writes vstscanmode exactly when a scan request proceeds.
    self->scan_started_ = true;
    if (self->attrs_.vstscanmode != value) {
        self->attrs_.vstscanmode = value;
        self->save_settings();
    }
}

bool session::save_settings()
{
    long failed_before = host_failed_dictionary_writes();
    if (save_attributes(attrs_))
        return true;
    failed_attribute_writes_ += host_failed_dictionary_writes() - failed_before;
    // Once a run: the next save fails for the same reason.
    if (!unsaved_said_)
        std::cerr << "velkhost: could not save velkhost.json in the preferences folder\n";
    unsaved_said_ = true;
    return false;
}

// The folders must be in the environment before the module is loaded: the
// host layer reads them at each use, and the scanner inherits them. A save
// that fails leaves this run on the given folders all the same.
int session::settle_folders(bool save, roots_use use)
{
    saved_folders_before_ = attrs_.folders;
    bool changed = remember_given_folders(opts_.folders, &attrs_.folders);
    folders_ = resolve_folders(attrs_.folders, opts_.folders, prefs_folder(opts_));
    if (use != roots_use::unused) {
        std::vector<std::string> lines = unusable_root_lines(folders_, prefs_folder(opts_));
        for (const std::string &line : lines)
            std::cerr << (line + "\n") << std::flush;
        if (!lines.empty() && use == roots_use::walked)
            return EXIT_PREFS_UNUSABLE;
        for (const std::string &line : empty_root_lines(opts_.folders))
            std::cerr << (line + "\n") << std::flush;
    }
    if (use == roots_use::walked) {
        if (int status = bring_linux_view_in_step(folders_, prefs_folder(opts_)); status != EXIT_OK)
            return status;
    }
    export_folders(folders_);
    if (changed && save)
        save_settings();
    return EXIT_OK;
}

void session::app_notified(void *ctx, symbol *message, void *, void *data)
{
    auto *self = static_cast<session *>(ctx);
    if (message == gensym("scanstatus") && data) {
        self->watch_status(read_scan_status(static_cast<dictionary *>(data)));
    } else if (message == gensym("scanstatus_complete")) {
        {
            std::lock_guard<std::mutex> lock(self->prompt_mutex_);
            if (self->prompt_plugin_) {
                self->prompt_plugin_ = nullptr;
                self->entries_.timeout_exitmodal(host_application());
            }
        }
        self->scan_complete_ = true;
        host_wake();
    }
}

// Whether a status is the supervisor's own: each marks a launch or the end,
// after which no probe of the scanner that timed out is still running.
static bool supervisor_status(symbol *state)
{
    for (const char *name : {kStatusStartup, kStatusKilled, kStatusCrashed, kStatusFailed, kStatusFinished,
                             kStatusShutdown}) {
        if (state == gensym(name))
            return true;
    }
    return false;
}

// Whether a new status (no repeat) ends the question about the bundle asked:
// a supervisor status, a timeout of another bundle, or any other status of
// the bundle asked about, which says that its probe has ended.
static bool ends_question(const scan_status &status, symbol *asked)
{
    if (supervisor_status(status.state))
        return true;
    bool timeout = status.state == gensym(kStatusTimeout);
    return timeout ? status.bundle != asked : status.bundle == asked;
}

// Raises the timeout prompt on "timeout" and withdraws it once the plug-in
// it asks about has ended (a status about its bundle), a supervisor status
// comes, or a timeout of another plug-in replaces it. While it is open, the
// scanner sends the other plug-ins' statuses too, each followed by the
// timeout again: those leave the prompt as it is, as do the module's
// repeats of the timeout it holds.
void session::watch_status(const scan_status &status)
{
    if (status.repeat)
        return;
    if (status.state == gensym(kStatusStartup))
        scanner_launched_ = true;
    if (status.state == gensym(kStatusFinished))
        scan_finished_ = true;
    // A kill after a cancel was asked for: the scanner's results are not
    // imported. Without one a "finished" is a clean end.
    if (status.state == gensym(kStatusKilled) && cancel_requested_)
        cancelled_ = true;
    std::lock_guard<std::mutex> lock(prompt_mutex_);
    if (prompt_plugin_ && ends_question(status, prompt_plugin_)) {
        prompt_plugin_ = nullptr;
        entries_.timeout_exitmodal(host_application());
    }
    if (status.state == gensym(kStatusTimeout) && !prompt_plugin_) {
        prompt_plugin_ = status.bundle;
        asked_format_ = status.format;
        asked_plugin_ = status.current;
        entries_.timeout_modal(host_application(), status.current);
    }
}

void session::outlet_out(void *ctx, void *, long index, symbol *selector, long count,
                         const atom *atoms)
{
    auto *self = static_cast<session *>(ctx);
    if (index == 1) {
        self->term_.print_status(count, atoms);
        self->term_.print_course(self->course_.on_status(count, atoms));
    } else {
        self->term_.print_message(selector, count, atoms);
    }
}

// --- Dialogs (main thread) ----------------------------------------------------

bool session::confirm(const std::string &text, const std::string &question)
{
    if (opts_.yes)
        return true;
    if (!term_.interactive()) {
        std::cerr << "velkhost: " << text << " " << question
                  << " (no terminal to ask; run with --yes to proceed)\n";
        return false;
    }
    int seen = interrupts_.load();
    bool yes = term_.ask_yes_no(text + " " + question, interrupts_);
    if (interrupts_.load() != seen)
        question_interrupted_ = true;
    return yes;
}

long session::dialog_showtext(void *ctx, const char *text, const char *question, long)
{
    return static_cast<session *>(ctx)->confirm(text, question) ? 1 : 2;
}

on_timeout session::timeout_policy() const
{
    if (opts_.timeout_answer)
        return *opts_.timeout_answer;
    return term_.interactive() ? on_timeout::ask : on_timeout::wait;
}

void session::dialog_show_prompt(void *ctx, void *owner, const char *title, const char *message,
                                 const char *, const char *)
{
    auto *self = static_cast<session *>(ctx);
    self->on_main_thread([self, owner, title = std::string(title), message = std::string(message)] {
        self->show_prompt(owner, title, message);
    });
}

void session::dialog_cancel_prompt(void *ctx, void *)
{
    auto *self = static_cast<session *>(ctx);
    self->on_main_thread([self] { self->cancel_prompt(); });
}

// Through the host's main-thread queue, so that the task keeps its place
// among the status lines queued around it.
void session::on_main_thread(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(tasks_mutex_);
        main_thread_tasks_.push_back(std::move(task));
    }
    atom self;
    atom_setobj(&self, this);
    defer_low(host_application(), run_queued_tasks, nullptr, 1, &self);
}

void session::run_queued_tasks(void *, symbol *, long count, atom *atoms)
{
    if (count == 1 && atoms)
        static_cast<session *>(atom_getobj(&atoms[0]))->run_main_thread_tasks();
}

void session::run_main_thread_tasks()
{
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(tasks_mutex_);
        tasks.swap(main_thread_tasks_);
    }
    for (const std::function<void()> &task : tasks)
        task();
}

void session::show_prompt(void *owner, const std::string &title, const std::string &message)
{
    {
        std::lock_guard<std::mutex> lock(prompt_mutex_);
        if (asked_plugin_)
            course_.question_asked(asked_format_ ? asked_format_->name : "", asked_plugin_->name);
    }
    switch (timeout_policy()) {
    case on_timeout::skip:
        term_.print_note("velkhost: " + title + ": " + message + " -> skipping");
        host_dialog_answer(owner, 1);
        break;
    case on_timeout::cancel:
        term_.print_note("velkhost: " + title + ": " + message + " -> cancelling the scan");
        cancel_requested_ = true;
        host_dialog_answer(owner, 2);
        break;
    case on_timeout::wait:
        term_.print_note("velkhost: " + title + ": " + message + " -> waiting");
        break;
    case on_timeout::ask:
        question_owner_ = owner;
        question_shown_ = true;
        term_.show_question(title + ": " + message + " [y: skip this plug-in, n: stop the whole scan] ");
        break;
    }
}

void session::cancel_prompt()
{
    if (question_shown_.exchange(false))
        term_.withdraw_question("(the scan moved on; the Scan Timeout question is withdrawn)");
}

// --- Commands -------------------------------------------------------------------

void session::announce_root_changes() const
{
    std::string line = root_change_line(saved_folders_before_, folders_);
    if (!line.empty())
        std::cerr << (line + "\n") << std::flush;
}

void session::remove_stale_temporaries()
{
    path_id prefs = 0;
    if (preferences_path("", 1, &prefs) != 0 || prefs == 0)
        return;
    for (const info_folder &info : kInfoFolders) {
        char path[PATH_SIZE];
        // A folder that is not there yet holds nothing to remove.
        if (path_topathname(prefs, info.folder, path) == 0)
            host_remove_stale_temporaries(path);
    }
}

bool session::records_unwritten() const
{
    return host_failed_dictionary_writes() > failed_attribute_writes_;
}

void *session::new_vstscan()
{
    void *obj = object_new_imp(gensym("box"), gensym("vstscan"), nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr);
    if (obj)
        host_object_set_outlet_listener(obj, outlet_out, this);
    return obj;
}

int session::startup()
{
    // A scan request from start-up shows up as a write of vstscanmode. The
    // object exists first: the scan it starts may report before the queue
    // has run to its end, and a status sent to no object is not shown.
    // A start-up that tells nothing of its own (in a pipe, without a scan)
    // costs no walk of the info folders.
    const bool may_report = term_.json() || term_.on_terminal() || attrs_.vstscanmode != 0;
    if (may_report)
        records_before_ = snapshot_records(prefs_folder(opts_));
    vstscan_ = new_vstscan();
    scan_started_ = false;
    entries_.startup();
    host_run_queued();
    if (scan_started_)
        return wait_for_scan();
    if (vstscan_) {
        object_free(vstscan_);
        vstscan_ = nullptr;
    }
    if (may_report)
        report_records();
    return EXIT_OK;
}

int session::list(const std::string &format, const std::vector<std::string> &keywords)
{
    void *obj = new_vstscan();
    if (!obj) {
        std::cerr << "velkhost: could not create a vstscan object\n";
        return EXIT_NO_MODULE;
    }
    std::vector<atom> atoms(keywords.size());
    for (size_t i = 0; i < keywords.size(); ++i) {
        const std::string &k = keywords[i];
        char *end = nullptr;
        long long n = strtoll(k.c_str(), &end, 10);
        if (!k.empty() && end && *end == '\0')
            atom_setlong(&atoms[i], n);
        else
            atom_setsym(&atoms[i], gensym(k.c_str()));
    }
    symbol *message = gensym(("list" + format).c_str());
    // The listing sends everything before it returns. The queue is not run
    // afterwards: with complete scanning the start-up that the listing runs
    // first queues a full scan, which a listing must not start and leave
    // running behind a host that exits.
    term_.begin_listing();
    object_sendmessage(obj, message, long(atoms.size()), atoms.empty() ? nullptr : atoms.data());
    // Read after the listing's start-up, which imported the same files.
    // The AudioUnits' records name no bundle.
    std::optional<record_paths> paths;
    if (term_.json() && format != "au")
        paths.emplace(prefs_folder(opts_), format);
    term_.end_listing([&] { return read_blacklist_reasons(prefs_folder(opts_), format); },
                      paths ? std::function<listed_paths(const std::string &)>(
                                  [&](const std::string &name) { return paths->take(name); })
                            : nullptr);
    object_free(obj);
    return EXIT_OK;
}

static atom mode_atom(const std::string &mode)
{
    atom a;
    char *end = nullptr;
    long long n = strtoll(mode.c_str(), &end, 10);
    if (!mode.empty() && end && *end == '\0')
        atom_setlong(&a, n);
    else
        atom_setsym(&a, gensym(mode.c_str()));
    return a;
}

// The modes that change what the scanner knows: each needs a yes first.
static int confirmed_mode(const std::string &mode)
{
    if (mode == "partial" || mode == "1")
        return 1;
    if (mode == "full" || mode == "2")
        return 2;
    if (mode == "reset" || mode == "3")
        return 3;
    return 0;
}

// The texts of the module's own question; the reset under fast scanning,
// which the module does not ask about, says what it still does.
static std::string mode_text(int mode, bool complete_scanning)
{
    switch (mode) {
    case 1:
        return complete_scanning ? "Reset any blacklisted plugins and perform a partial rescan"
                                 : "Enable complete scanning, reset any blacklisted plugins and perform a partial rescan";
    case 2:
        return complete_scanning ? "Reset all plugins and perform a full rescan"
                                 : "Enable complete scanning, reset all plugins and perform a full rescan";
    default:
        return complete_scanning ? "Revert to fast scanning"
                                 : "Remove the scanner's results and run the start-up again";
    }
}

bool session::confirm_without_module_question(const std::string &mode)
{
    int asked = confirmed_mode(mode);
    if (asked == 0)
        return true;
    object *app = host_application();
    bool complete_scanning = object_attr_getlong(app, gensym("vstscanmode")) != 0;
    bool module_asks = object_attr_getlong(app, gensym("islib")) != 0 && (asked != 3 || complete_scanning);
    if (module_asks)
        return true;
    return confirm("A plugin scan has been requested: " + mode_text(asked, complete_scanning) + ".",
                   "Proceed with scan?");
}

int session::scan(const std::string &mode)
{
    records_before_ = snapshot_records(prefs_folder(opts_));
    scan_started_ = false;
    if (confirm_without_module_question(mode)) {
        vstscan_ = new_vstscan();
        if (mode.empty()) {
            entries_.fullscan(nullptr);
        } else {
            atom a = mode_atom(mode);
            entries_.fullscan(&a);
        }
        host_run_queued();
    }
    if (!scan_started_) {
        if (vstscan_) {
            object_free(vstscan_);
            vstscan_ = nullptr;
        }
        std::cerr << "velkhost: the scan was not started\n";
        return question_interrupted_ ? EXIT_INTERRUPTED : EXIT_SCAN_NOT_RUN;
    }
    return wait_for_scan();
}

// Without the pipe a cancel cannot reach the scanner; the user learns that
// only a quit stops it.
void session::cancel_scan()
{
    cancel_requested_ = true;
    object_sendmessage(vstscan_, gensym("cancel"), 0, nullptr);
    if (host_listening_pipes() > 0)
        term_.print_note("velkhost: cancelling the scan (Ctrl-C again quits)");
    else
        term_.print_note("velkhost: this scan cannot be cancelled, since it runs without the scanner pipe; "
                         "Ctrl-C again quits, which ends the scanner and its probes");
}

// How long the end of a scan waits for the scanner's last messages: a probe
// that outlived it may hold its standard error open.
static constexpr unsigned long kScannerOutputWaitMs = 2000;

bool session::interrupt_watch::quit_overdue() const
{
    return quitting && long(systime_ms() - quit_deadline) > 0;
}

// The first Ctrl-C cancels the scan; the next quits, and a quit that the
// scan's end does not follow within 5 s ends the wait.
void session::watch_interrupts(interrupt_watch &watch)
{
    const int now = interrupts_.load();
    if (now == watch.seen)
        return;
    watch.seen = now;
    if (now == 1 && vstscan_) {
        cancel_scan();
    } else if (!watch.quitting) {
        term_.print_note("velkhost: quitting");
        watch.quitting = true;
        watch.quit_deadline = systime_ms() + 5000;
        host_run_quittasks();
    }
}

void session::take_typed_answer()
{
    if (!question_shown_)
        return;
    char answer = term_.poll_answer();
    if (answer && question_shown_.exchange(false)) {
        if (answer != 'y')
            cancel_requested_ = true;
        host_dialog_answer(question_owner_, answer == 'y' ? 1 : 2);
    }
}

// The bar would write over a question that waits for its answer.
void session::draw_scan_progress()
{
    if (!term_.interactive() || term_.json() || scan_complete_ || question_shown_)
        return;
    symbol *text = entries_.progressmsg();
    term_.draw_progress(entries_.percent(), text ? text->name : "");
}

// The scanner's last messages may still be on their way from its standard
// error when its end is told: they belong before the summary, and must not
// be lost to velkhost's own exit.
void session::end_scan_output()
{
    host_run_queued();
    host_wait_child_output(kScannerOutputWaitMs);
    term_.end_progress();
    show_console();
    if (vstscan_) {
        object_free(vstscan_);
        vstscan_ = nullptr;
    }
}

int session::scan_end_status(bool quitting)
{
    if (quitting) {
        report_scan(kScanStopped);
        return EXIT_INTERRUPTED;
    }
    if (!scanner_launched_)
        return EXIT_SCAN_NOT_RUN;
    if (cancelled_) {
        term_.print_note("velkhost: the scan was cancelled; nothing was imported");
        report_scan(kScanCancelled);
        return EXIT_SCAN_CANCELLED;
    }
    if (!scan_finished_) {
        term_.print_note("velkhost: the scan stopped before it finished");
        report_scan(kScanStopped);
        return EXIT_SCAN_FAILED;
    }
    report_scan(kScanFinished);
    return EXIT_OK;
}

int session::wait_for_scan()
{
    interrupt_watch watch;
    while (!scan_complete_) {
        host_wait_and_run(100);
        watch_interrupts(watch);
        show_console();
        if (watch.quit_overdue())
            break;
        take_typed_answer();
        draw_scan_progress();
    }
    end_scan_output();
    return scan_end_status(watch.quitting);
}

// Told in every mode: a scan's end is news. Nothing when no scanner ran.
void session::report_scan(const scan_outcome &outcome)
{
    if (!scanner_launched_)
        return;
    const std::string prefs = prefs_folder(opts_);
    const record_counts records = compare_records(records_before_, snapshot_records(prefs));
    const known_counts known = count_known(prefs);
    term_.print_note(scan_summary_line(outcome, known, course_.skipped(), records));
    if (term_.json())
        term_.print_line(scan_summary_json(outcome, known, course_.skipped(), records));
}

// A start-up without a scan keeps the plain output of a pipe as it was (a
// script may expect none); a person on a terminal hears what it did.
void session::report_records()
{
    const record_counts records = compare_records(records_before_, snapshot_records(prefs_folder(opts_)));
    if (term_.json())
        term_.print_line(records_summary_json(records));
    else if (term_.on_terminal())
        term_.print_note(records_summary_line(records));
}

int session::config(const std::vector<std::string> &assignments)
{
    object *app = host_application();
    for (size_t i = 0; i + 1 < assignments.size(); i += 2) {
        const std::string &name = assignments[i];
        long long value = strtoll(assignments[i + 1].c_str(), nullptr, 10);
        // Kept first, so that the attribute listener finds nothing to save:
        // the one save is below.
        if (name == "islib")
            attrs_.islib = value;
        else
            attrs_.vstscanmode = value;
        object_attr_setlong(app, gensym(name.c_str()), value);
    }
    if (!assignments.empty() && !save_settings())
        return EXIT_USAGE;
    long long mode = object_attr_getlong(app, gensym("vstscanmode"));
    long long islib = object_attr_getlong(app, gensym("islib"));
    if (term_.json()) {
        std::string line = "{\"vstscanmode\":" + std::to_string(mode) + ",\"islib\":" + std::to_string(islib);
        for (size_t i = 0; i < kFolderSettingCount; ++i) {
            const std::string &value = folders_[i].value;
            line += std::string(",\"") + kFolderSettings[i].key +
                    "\":" + (value.empty() ? std::string("null") : json_quote(value.c_str()));
        }
        term_.print_line(line + folder_source_members(folders_, prefs_folder(opts_)) + "}");
    } else {
        term_.print_line("vstscanmode " + std::to_string(mode));
        term_.print_line("islib " + std::to_string(islib));
        for (size_t i = 0; i < kFolderSettingCount; ++i) {
            const std::string &value = folders_[i].value;
            term_.print_line(std::string(kFolderSettings[i].key) + " " + (value.empty() ? "<none>" : value));
        }
        for (const std::string &line : folder_source_lines(folders_, prefs_folder(opts_)))
            term_.print_line(line);
    }
    return EXIT_OK;
}

// How a command proposed to the user begins, so that it runs as it stands:
// the folder that VELK_PREFS or the default gives needs no option, but one
// given on the command line does. A command that saved no folder option
// (why) proposes commands that repeat them, or they would walk the saved
// roots instead.
std::string session::program_words(bool unsaved_folders) const
{
    std::string words = "velkhost";
    if (opts_.prefs_on_command_line)
        words += " --prefs " + shell_word(prefs_folder(opts_));
    for (size_t i = 0; unsaved_folders && i < kFolderSettingCount; ++i) {
        if (!opts_.folders[i])
            continue;
        const std::string value = opts_.folders[i]->empty() ? "" : folders_[i].value;
        words += std::string(" ") + kFolderSettings[i].option + " " + shell_word(value);
    }
    return words;
}

int session::why(const std::string &query)
{
    return why_command(query,
                       {prefs_folder(opts_), folders_[kLocalRoot].value, folders_[kUserRoot].value, program_words(true),
                        attrs_.vstscanmode != 0, linux_default_root(folders_, kLocalRoot),
                        linux_default_root(folders_, kUserRoot)},
                       term_);
}

int session::unblacklist(const std::string &query)
{
    return unblacklist_command(query, prefs_folder(opts_), folders_[kAppBundle].value, program_words(false), term_);
}

}  // namespace velkhost
