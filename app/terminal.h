// What velkhost shows: output lines (plain or JSON), the progress bar and the
// questions it asks on the terminal.
#pragma once

#include <atomic>
#include <string>

#include "host/host.h"

namespace velkhost {

class terminal {
public:
    explicit terminal(bool json);

    // Standard input and standard error are both terminals: questions can be
    // asked and a progress bar drawn.
    bool interactive() const { return interactive_; }
    bool json() const { return json_; }

    // "plug_vst Foo" / {"selector":"plug_vst","args":["Foo"]}
    void print_message(symbol *selector, long count, const atom *atoms);
    // "status 0.45 scanning VST Foo" / {"status":[0.45,"scanning","VST","Foo"]};
    // on a terminal a status equal to the one before is not printed again.
    void print_status(long count, const atom *atoms);
    // A plain line of its own (config output).
    void print_line(const std::string &line);

    // Redraws the bar in place on standard error (interactive only).
    void draw_progress(long long percent, const char *text);
    // Leaves the bar's line clean.
    void end_progress();

    // Asks a yes/no question and waits for the answer; false on anything
    // but y/yes, at the end of input, and when interrupts changes (Ctrl-C).
    bool ask_yes_no(const std::string &question, const std::atomic<int> &interrupts);
    // Shows a question whose answer is read later by poll_answer.
    void show_question(const std::string &question);
    // A line typed since show_question: 'y', 'n', or 0 for none yet / other.
    char poll_answer();

private:
    void clear_bar();
    void discard_typeahead();
    void write_out(const std::string &line);

    bool json_;
    bool interactive_;
    bool plain_terminal_;   // plain lines go to a terminal
    bool bar_shown_ = false;
    std::string pending_input_;
    std::string last_status_;
};

// JSON text of a string, with quotes.
std::string json_quote(const char *text);

}  // namespace velkhost
