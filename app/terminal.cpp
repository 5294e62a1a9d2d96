#include "terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "host/embed.h"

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

static std::string atom_text(const atom &a, bool json)
{
    char buf[64];
    switch (atom_gettype(&a)) {
    case ATOM_LONG:
        snprintf(buf, sizeof buf, "%lld", atom_getlong(&a));
        return buf;
    case ATOM_FLOAT:
        snprintf(buf, sizeof buf, "%g", atom_getfloat(&a));
        return buf;
    case ATOM_SYMBOL:
        return json ? json_quote(atom_getsym(&a)->name) : std::string(atom_getsym(&a)->name);
    default:
        return json ? "null" : "?";
    }
}

terminal::terminal(bool json)
    : json_(json), interactive_(isatty(STDIN_FILENO) && isatty(STDERR_FILENO)),
      plain_terminal_(!json && isatty(STDOUT_FILENO))
{
}

// A name may hold control characters (a folder's, a registry entry's); on a
// terminal they would act instead of being shown.
static std::string shown_on_terminal(std::string line)
{
    for (char &c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    }
    return line;
}

void terminal::write_out(const std::string &line)
{
    clear_bar();
    std::cout << (plain_terminal_ ? shown_on_terminal(line) : line) << '\n' << std::flush;
}

void terminal::print_line(const std::string &line)
{
    write_out(line);
}

void terminal::print_message(symbol *selector, long count, const atom *atoms)
{
    std::string line;
    if (json_) {
        line = "{\"selector\":" + json_quote(selector ? selector->name : "") + ",\"args\":[";
        for (long i = 0; i < count; ++i) {
            if (i)
                line += ',';
            line += atom_text(atoms[i], true);
        }
        line += "]}";
    } else {
        line = selector ? selector->name : "";
        for (long i = 0; i < count; ++i) {
            line += ' ';
            line += atom_text(atoms[i], false);
        }
    }
    write_out(line);
}

void terminal::print_status(long count, const atom *atoms)
{
    std::string line = json_ ? "{\"status\":[" : "status";
    for (long i = 0; i < count; ++i) {
        line += json_ ? (i ? "," : "") : " ";
        line += atom_text(atoms[i], json_);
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

static int terminal_width(void)
{
    struct winsize ws {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20)
        return ws.ws_col;
    return 80;
}

void terminal::draw_progress(long long percent, const char *text)
{
    if (!interactive_)
        return;
    if (percent < 0)
        percent = 0;
    if (percent > 100)
        percent = 100;
    const int width = terminal_width();
    const int bar = 24;
    int filled = int(percent * bar / 100);
    std::string line = "\r\033[K[";
    line.append(size_t(filled), '#');
    line.append(size_t(bar - filled), '-');
    line += "] ";
    // The text is cut to the terminal so that the bar stays on one line;
    // the cut never splits a UTF-8 character.
    std::string rest = text ? text : "";
    size_t room = size_t(width - bar - 4);
    if (rest.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80)
            --cut;
        rest.resize(cut);
    }
    line += rest;
    std::cerr << line << std::flush;
    bar_shown_ = true;
}

void terminal::clear_bar()
{
    if (bar_shown_) {
        std::cerr << "\r\033[K" << std::flush;
        bar_shown_ = false;
    }
}

void terminal::end_progress()
{
    clear_bar();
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
    clear_bar();
    discard_typeahead();
    std::cerr << question << " [y/N] " << std::flush;
    const int seen = interrupts.load();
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
    std::cerr << question << std::flush;
    pending_input_.clear();
}

char terminal::poll_answer()
{
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    while (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLIN | POLLHUP))) {
        char c = 0;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n <= 0)
            return 'n';   // end of input: nobody is there to answer
        if (c != '\n') {
            pending_input_ += c;
            continue;
        }
        std::string line = pending_input_;
        pending_input_.clear();
        if (line == "y" || line == "Y" || line == "yes")
            return 'y';
        if (line == "n" || line == "N" || line == "no")
            return 'n';
    }
    return 0;
}

}  // namespace velkhost
