// The scanner's messages: one line each on the standard error.
#include "scanner/scanner.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Whether the terminal takes the escape that clears a line: a dumb one (or
// none named) gets no escapes at all.
static bool terminal_takes_escapes()
{
    const char *term = getenv("TERM");
    return term && *term && strcmp(term, "dumb") != 0;
}

// On a terminal the standard error is shared with the host's progress bar,
// which stands on the last line without a line end: the line is cleared
// first so that a message never runs on from the bar. Without escapes the
// line is written over from its start, blanks covering the bar's end.
void scanner_warn(const char *format, ...)
{
    static const bool terminal = isatty(STDERR_FILENO) != 0;
    static const bool escapes = terminal && terminal_takes_escapes();
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::vector<char> text(length > 0 ? size_t(length) + 1 : 1, '\0');
    if (length > 0)
        vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    if (escapes)
        fprintf(stderr, "\r\033[KVelkPlugInScanner: %s\n", text.data());
    else if (terminal)
        fprintf(stderr, "\rVelkPlugInScanner: %-60s\n", text.data());
    else
        fprintf(stderr, "VelkPlugInScanner: %s\n", text.data());
}
