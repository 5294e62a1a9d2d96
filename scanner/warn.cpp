// The scanner's messages: one line each on the standard error.
#include "scanner/scanner.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

// On a terminal the standard error is shared with the host's progress bar,
// which stands on the last line without a line end: the line is cleared
// first so that a message never runs on from the bar.
void scanner_warn(const char *format, ...)
{
    static const bool terminal = isatty(STDERR_FILENO) != 0;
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
    fprintf(stderr, "%sVelkPlugInScanner: %s\n", terminal ? "\r\033[K" : "", text.data());
}
