// Dialogs, localisation and the console.
#pragma once

#include "host/types.h"

extern "C" {
#pragma GCC visibility push(default)

// Modal text dialog; gives the answer code (1 the first button).
long jdialog_showtext(const char *text, const char *question, long flags, char **textresult);
// Shows a two-button prompt and returns at once; the answer comes later on the
// main thread through callback(first, answer): 1 the first button, 2 the second.
void jdialog_show2button_async(void *owner, const char *title, const char *message,
                               const char *button1, const char *button2,
                               void (*callback)(void *first, long answer), void **word);
// Withdraws the prompt shown for owner, if any; its callback is not called.
void jdialog_cancel_async(void *owner);

// The translation of text, or text itself.
const char *str_tr(const char *text);

// printf-style line to the host console (standard error).
void cpost(const char *format, ...) __attribute__((format(printf, 1, 2)));

#pragma GCC visibility pop
}  // extern "C"
