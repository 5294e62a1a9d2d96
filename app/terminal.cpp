#include "terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "host/embed.h"
#include "host/memory.h"
#include "listpaths.h"
#include "scannerfiles.h"

namespace velkhost {

// A name read from a plug-in's file may hold any bytes; JSON must be UTF-8,
// so a byte that starts no well-formed sequence becomes U+FFFD.
std::string json_quote(const char *text)
{
    std::string out = "\"";
    const auto *end = reinterpret_cast<const unsigned char *>(text) + strlen(text);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (*p >= 0x80) {
            size_t length = host_utf8_sequence(p, end);
            if (length == 0) {
                out += "\\ufffd";
            } else {
                out.append(reinterpret_cast<const char *>(p), length);
                p += length - 1;
            }
            continue;
        }
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (*p < 0x20) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", *p);
                out += buf;
            } else {
                out += char(*p);
            }
        }
    }
    return out + "\"";
}

std::string json_fraction(double value)
{
    if (!std::isfinite(value))
        return "null";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc())
        return "null";
    std::string text(buf, end);
    // The shortest form of 1.0 is "1", which a reader takes for an integer.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

std::string escaped_for_pipe(const std::string &line)
{
    std::string out;
    out.reserve(line.size());
    for (char c : line) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", byte);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// How an atom reads in a line. In JSON a status list's "<none>" (the
// vstscan object's word for a field the status lacks) is null, and a float
// keeps its fraction.
enum class atom_form { plain, json, json_status };

std::string atom_text(const atom &a, atom_form form)
{
    static symbol *const none = gensym("<none>");
    char buf[64];
    switch (atom_gettype(&a)) {
    case ATOM_LONG:
        snprintf(buf, sizeof buf, "%lld", atom_getlong(&a));
        return buf;
    case ATOM_FLOAT:
        if (form != atom_form::plain)
            return json_fraction(atom_getfloat(&a));
        snprintf(buf, sizeof buf, "%g", atom_getfloat(&a));
        return buf;
    case ATOM_SYMBOL:
        if (form == atom_form::plain)
            return atom_getsym(&a)->name;
        if (form == atom_form::json_status && atom_getsym(&a) == none)
            return "null";
        return json_quote(atom_getsym(&a)->name);
    default:
        return form == atom_form::plain ? "?" : "null";
    }
}

// The name a listed message is sorted by.
std::string sort_name(const std::vector<atom> &atoms)
{
    return atoms.empty() ? std::string() : atom_text(atoms[0], atom_form::plain);
}

// Case-insensitive (ASCII letters), then byte order, so that the order is
// total and the same on every machine and locale.
bool name_before(const std::string &a, const std::string &b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int x = tolower(static_cast<unsigned char>(a[i])), y = tolower(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

bool is_blacklist_entry(symbol *selector)
{
    return selector && std::string_view(selector->name).ends_with("_blacklisted");
}

bool terminal_takes_escapes()
{
    const char *term = getenv("TERM");
    return isatty(STDERR_FILENO) && term && *term && strcmp(term, "dumb") != 0;
}

// A name may hold control characters (a folder's, a registry entry's); on a
// terminal they would act instead of being shown.
std::string shown_on_terminal(std::string line)
{
    for (char &c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    }
    return line;
}

// Columns a UTF-8 text takes, counting a character as one.
size_t columns_of(const std::string &text)
{
    size_t n = 0;
    for (char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

int terminal_width(void)
{
    struct winsize ws {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20)
        return ws.ws_col;
    return 80;
}

std::string course_line(const course_event &e)
{
    auto named = [&](const char *word) {
        std::string line = std::string(word) + " " + (e.plugin.empty() ? "<unknown plugin>" : e.plugin);
        return e.format.empty() ? line : line + " (" + e.format + ")";
    };
    switch (e.what) {
    case course_event::blacklisted:
        return named("blacklisted");
    case course_event::skipped:
        return named("skipped");
    case course_event::crashed:
        return "scanner crashed";
    case course_event::failed:
        return "scanner failed";
    case course_event::relaunched:
        return "scanner relaunched";
    }
    return "";
}

bool is_yes(const std::string &answer)
{
    return answer == "y" || answer == "Y" || answer == "yes";
}

bool is_no(const std::string &answer)
{
    return answer == "n" || answer == "N" || answer == "no";
}

}  // namespace

terminal::terminal(bool json, bool verbose)
    : json_(json), interactive_(isatty(STDIN_FILENO) && isatty(STDERR_FILENO)),
      stdout_terminal_(isatty(STDOUT_FILENO)), plain_terminal_(!json && stdout_terminal_),
      quiet_(plain_terminal_ && !verbose), escapes_(terminal_takes_escapes())
{
}

void terminal::leave_question()
{
    if (question_open_)
        std::cerr << '\n' << std::flush;
}

void terminal::repeat_question()
{
    if (question_open_)
        std::cerr << question_ << pending_input_ << std::flush;
}

void terminal::write_out(const std::string &line)
{
    clear_bar();
    // A line to a pipe does not come between the question and its answer.
    if (stdout_terminal_)
        leave_question();
    if (plain_terminal_)
        std::cout << shown_on_terminal(line) << '\n' << std::flush;
    else if (json_)
        std::cout << line << '\n' << std::flush;
    else
        std::cout << escaped_for_pipe(line) << '\n' << std::flush;
    if (stdout_terminal_)
        repeat_question();
}

void terminal::print_line(const std::string &line)
{
    write_out(line);
}

void terminal::print_note(const std::string &line)
{
    clear_bar();
    leave_question();
    std::cerr << (isatty(STDERR_FILENO) ? shown_on_terminal(line) : escaped_for_pipe(line)) << '\n' << std::flush;
    repeat_question();
}

void terminal::write_message(symbol *selector, long count, const atom *atoms, const std::string &reason_json,
                             const std::string &reason_text, const std::string &members)
{
    std::string line;
    if (json_) {
        line = "{\"selector\":" + json_quote(selector ? selector->name : "") + ",\"args\":[";
        for (long i = 0; i < count; ++i) {
            if (i)
                line += ',';
            line += atom_text(atoms[i], atom_form::json);
        }
        line += "]";
        if (!reason_json.empty())
            line += ",\"reason\":" + reason_json;
        line += members + "}";
    } else {
        line = selector ? selector->name : "";
        for (long i = 0; i < count; ++i) {
            line += ' ';
            line += atom_text(atoms[i], atom_form::plain);
        }
        if (plain_terminal_ && !reason_text.empty())
            line += "  (" + reason_text + ")";
    }
    write_out(line);
}

void terminal::print_message(symbol *selector, long count, const atom *atoms)
{
    if (!listing_) {
        write_message(selector, count, atoms);
        return;
    }
    held_message held{selector, {}};
    if (atoms && count > 0)
        held.atoms.assign(atoms, atoms + count);
    held_.push_back(std::move(held));
}

void terminal::begin_listing()
{
    listing_ = true;
    held_.clear();
}

void terminal::end_listing(const std::function<blacklist_reasons()> &read_reasons,
                           const std::function<listed_paths(const std::string &)> &paths_of)
{
    listing_ = false;
    std::stable_sort(held_.begin(), held_.end(), [](const held_message &a, const held_message &b) {
        const bool a_black = is_blacklist_entry(a.selector), b_black = is_blacklist_entry(b.selector);
        if (a_black != b_black)
            return b_black;
        return name_before(sort_name(a.atoms), sort_name(b.atoms));
    });
    const bool with_reasons =
        read_reasons && (json_ || plain_terminal_) &&
        std::any_of(held_.begin(), held_.end(), [](const held_message &m) { return is_blacklist_entry(m.selector); });
    blacklist_reasons reasons = with_reasons ? read_reasons() : blacklist_reasons{};
    for (const held_message &m : held_) {
        const atom *atoms = m.atoms.empty() ? nullptr : m.atoms.data();
        if (!is_blacklist_entry(m.selector)) {
            write_held(m, paths_of);
            continue;
        }
        if (!with_reasons) {
            write_message(m.selector, long(m.atoms.size()), atoms);
            continue;
        }
        // An entry that the scanner's file does not name has no reason to tell.
        std::optional<blacklist_note> note;
        const bool named = reasons.take(sort_name(m.atoms), &note);
        write_message(m.selector, long(m.atoms.size()), atoms, reason_json(note ? &*note : nullptr),
                      named ? reason_short(note ? &*note : nullptr) : "");
    }
    held_.clear();
}

static std::string quoted_or_null(const std::optional<std::string> &text)
{
    return text ? json_quote(text->c_str()) : "null";
}

void terminal::write_held(const held_message &m, const std::function<listed_paths(const std::string &)> &paths_of)
{
    const atom *atoms = m.atoms.empty() ? nullptr : m.atoms.data();
    std::string members;
    if (json_ && paths_of) {
        const listed_paths paths = paths_of(sort_name(m.atoms));
        members = ",\"path\":" + quoted_or_null(paths.path) + ",\"real_path\":" + quoted_or_null(paths.real_path);
    }
    write_message(m.selector, long(m.atoms.size()), atoms, "", "", members);
}

void terminal::print_status(long count, const atom *atoms)
{
    if (quiet_)
        return;
    std::string line = json_ ? "{\"status\":[" : "status";
    for (long i = 0; i < count; ++i) {
        line += json_ ? (i ? "," : "") : " ";
        line += atom_text(atoms[i], json_ ? atom_form::json_status : atom_form::plain);
    }
    if (json_)
        line += "]}";
    // On a terminal the bar shows that a quiet scan goes on; the repeats of
    // the last status would only scroll the screen. A file or a program
    // reading the output gets every line.
    if (plain_terminal_ && line == last_status_)
        return;
    last_status_ = line;
    write_out(line);
}

void terminal::print_course(const std::vector<course_event> &events)
{
    if (!quiet_)
        return;
    for (const course_event &e : events)
        write_out(course_line(e));
}

// The module's progress text ends in the percentage it read ("... 70%
// complete."); one below what the bar shows says the bar's instead.
static std::string with_percent_at_least(std::string text, long long percent)
{
    static const std::string_view tail = "% complete.";
    if (!text.ends_with(tail))
        return text;
    const size_t end = text.size() - tail.size();
    size_t start = end;
    while (start > 0 && end - start < 18 && isdigit(static_cast<unsigned char>(text[start - 1])))
        --start;
    if (start == end || std::stoll(text.substr(start, end - start)) >= percent)
        return text;
    return text.replace(start, end - start, std::to_string(percent));
}

void terminal::draw_progress(long long percent, const char *text)
{
    if (!interactive_)
        return;
    // The module's progress falls to 0 at each relaunch of the scanner,
    // which then goes on from where it was: the bar never goes back.
    percent = std::clamp(percent, 0LL, 100LL);
    bar_percent_ = std::max(bar_percent_, percent);
    percent = bar_percent_;
    const int width = terminal_width();
    const int bar = 24;
    int filled = int(percent * bar / 100);
    std::string line = "[";
    line.append(size_t(filled), '#');
    line.append(size_t(bar - filled), '-');
    line += "] ";
    // The text is cut to the terminal so that the bar stays on one line;
    // the cut never splits a UTF-8 character.
    std::string rest = shown_on_terminal(with_percent_at_least(text ? text : "", percent));
    rest.resize(host_utf8_cut(rest.data(), rest.size(), size_t(width - bar - 4)));
    line += rest;
    const size_t columns = columns_of(line);
    if (escapes_) {
        std::cerr << "\r\033[K" << line << std::flush;
    } else {
        // Blanks over what a longer bar before left on the line.
        std::string padding(bar_width_ > columns ? bar_width_ - columns : 0, ' ');
        std::cerr << '\r' << line << padding << std::flush;
    }
    bar_width_ = columns;
    bar_shown_ = true;
}

void terminal::clear_bar()
{
    if (!bar_shown_)
        return;
    if (escapes_)
        std::cerr << "\r\033[K" << std::flush;
    else
        std::cerr << '\r' << std::string(bar_width_, ' ') << '\r' << std::flush;
    bar_shown_ = false;
    bar_width_ = 0;
}

void terminal::end_progress()
{
    clear_bar();
    bar_percent_ = 0;
}

// Keys pressed before a question is shown must not answer it: a stray
// "y" typed during a long scan would otherwise skip a plug-in unasked.
void terminal::discard_typeahead()
{
    if (interactive_)
        tcflush(STDIN_FILENO, TCIFLUSH);
}

// Read a byte at a time with poll, not through std::cin: Ctrl-C restarts
// a blocked read (the handler has SA_RESTART), so the wait must look at the
// interrupt count itself.
bool terminal::ask_yes_no(const std::string &question, const std::atomic<int> &interrupts)
{
    // Counted before the question is shown: a Ctrl-C the moment it appears
    // answers it too.
    const int seen = interrupts.load();
    clear_bar();
    discard_typeahead();
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    for (;;) {
        if (interrupts.load() != seen) {
            std::cerr << '\n';
            return false;
        }
        struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        char c = 0;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::cerr << '\n';
            return false;
        }
        if (c == '\n')
            break;
        answer += c;
    }
    return answer == "y" || answer == "Y" || answer == "yes";
}

void terminal::show_question(const std::string &question)
{
    clear_bar();
    discard_typeahead();
    question_ = question;
    question_open_ = true;
    pending_input_.clear();
    std::cerr << question_ << std::flush;
}

char terminal::poll_answer()
{
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    while (question_open_ && poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLIN | POLLHUP))) {
        char c = 0;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // End of input: nobody is there to answer.
            question_open_ = false;
            std::cerr << '\n' << std::flush;
            return 'n';
        }
        if (c != '\n') {
            pending_input_ += c;
            continue;
        }
        std::string line = pending_input_;
        pending_input_.clear();
        if (is_yes(line) || is_no(line)) {
            question_open_ = false;
            return is_yes(line) ? 'y' : 'n';
        }
        // The terminal has echoed the line end: the question again below.
        std::cerr << question_ << std::flush;
    }
    return 0;
}

void terminal::withdraw_question(const std::string &why)
{
    if (!question_open_)
        return;
    question_open_ = false;
    pending_input_.clear();
    clear_bar();
    std::cerr << '\n' << why << '\n' << std::flush;
}

}  // namespace velkhost
