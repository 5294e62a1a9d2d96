// What velkhost shows: output lines (plain or JSON), the progress bar and the
// questions it asks on the terminal.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"
#include "summary.h"

namespace velkhost {

struct blacklist_reasons;   // scannerfiles.h
struct listed_paths;        // listpaths.h

class terminal {
public:
    terminal(bool json, bool verbose);

    // Standard input and standard error are both terminals: questions can be
    // asked and a progress bar drawn.
    bool interactive() const { return interactive_; }
    bool json() const { return json_; }
    // Standard output is a terminal and neither --json nor --verbose was
    // given: the bar shows the progress, and of the statuses only what a
    // person needs is told (print_course).
    bool quiet() const { return quiet_; }
    // Standard output is a terminal.
    bool on_terminal() const { return stdout_terminal_; }

    // "plug_vst Foo" / {"selector":"plug_vst","args":["Foo"]}
    void print_message(symbol *selector, long count, const atom *atoms);
    // Between these two the messages are held, then printed sorted by name:
    // the records, then the blacklist entries. With reasons, each blacklist
    // entry shows its reason beside it on a terminal and carries it as
    // "reason" in JSON; a pipe's lines stay as they were.
    void begin_listing();
    // The reasons are read only when a blacklist entry is shown with them.
    // With paths_of, each listed name (not a blacklist entry) carries in
    // JSON its bundle's "path" and "real_path"; the plain lines stay as
    // they are.
    void end_listing(const std::function<blacklist_reasons()> &read_reasons = {},
                     const std::function<listed_paths(const std::string &)> &paths_of = {});
    // "status 0.45 scanning VST Foo" / {"status":[0.45,"scanning","VST","Foo"]};
    // on a terminal a status equal to the one before is not printed again;
    // a quiet terminal prints none.
    void print_status(long count, const atom *atoms);
    // The human lines of a scan's course; a quiet terminal only.
    void print_course(const std::vector<course_event> &events);
    // A plain line of its own on standard output (config output, summary).
    void print_line(const std::string &line);
    // A line of velkhost's own on standard error.
    void print_note(const std::string &line);

    // Redraws the bar in place on standard error (interactive only). The
    // bar, and the percentage at the end of the text, show the highest
    // percent given since the bar began: a relaunched scanner starts at 0
    // in the module's eyes, but goes on from where the scan was.
    void draw_progress(long long percent, const char *text);
    // Leaves the bar's line clean; the next bar begins anew.
    void end_progress();

    // Asks a yes/no question and waits for the answer; false on anything
    // but y/yes, at the end of input, and when interrupts changes (Ctrl-C).
    bool ask_yes_no(const std::string &question, const std::atomic<int> &interrupts);
    // Shows a question whose answer is read later by poll_answer. Until it
    // is answered or withdrawn, a line printed below it is followed by the
    // question again.
    void show_question(const std::string &question);
    // A line typed since show_question: 'y', 'n', or 0 for none yet. An empty
    // line or another answer asks again.
    char poll_answer();
    // Closes the open question with a line that says why.
    void withdraw_question(const std::string &why);

private:
    struct held_message {
        symbol *selector;
        std::vector<atom> atoms;
    };

    void clear_bar();
    void discard_typeahead();
    void write_out(const std::string &line);
    // reason: the note's JSON object (or null) of a blacklist entry, "" for
    // none; members: more JSON members (",\"path\":...") of a listed name.
    void write_message(symbol *selector, long count, const atom *atoms, const std::string &reason_json = "",
                       const std::string &reason_text = "", const std::string &members = "");
    void write_held(const held_message &m, const std::function<listed_paths(const std::string &)> &paths_of);
    // Before a line under an open question: ends the question's line.
    void leave_question();
    // After it: the question again, with what was typed of the answer.
    void repeat_question();

    bool json_;
    bool interactive_;
    bool stdout_terminal_;
    bool plain_terminal_;   // plain lines go to a terminal
    bool quiet_;
    bool escapes_;          // the terminal of standard error takes "\033[K"
    bool bar_shown_ = false;
    size_t bar_width_ = 0;  // columns the bar took, to blank it without escapes
    long long bar_percent_ = 0;   // the highest percent the bar has shown
    bool listing_ = false;
    std::vector<held_message> held_;
    bool question_open_ = false;
    std::string question_;
    std::string pending_input_;
    std::string last_status_;
};

// JSON text of a string, with quotes.
std::string json_quote(const char *text);
// JSON text of a number that always shows it is one with a fraction: 0.0,
// 1.0, 0.25; null for what JSON cannot hold (infinities, NaN).
std::string json_fraction(double value);
// A line for a pipe or a file: each control byte as \xHH, so that no name
// can start a line of its own.
std::string escaped_for_pipe(const std::string &line);

}  // namespace velkhost
