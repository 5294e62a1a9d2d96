// Memory, bounded strings and character sets.
#pragma once

#include "host/types.h"

extern "C" {
#pragma GCC visibility push(default)

// Zeroed memory; none on failure. sysmem_freeptr accepts none.
void *sysmem_newptr(long size);
void sysmem_freeptr(void *ptr);

// Copies at most size-1 bytes and terminates; dst holds size bytes.
char *strncpy_zero(char *dst, const char *src, long size);
// Appends within a total of size bytes, terminated.
char *strncat_zero(char *dst, const char *src, long size);

long charset_isspace(long ch);
// Converts count UTF-16 units to a new UTF-8 text (sysmem_newptr); *outlen
// gets its length in bytes when outlen is not none. None on failure.
char *charset_unicodetoutf8(const uint16_t *units, long count, long *outlen);
// Length of the well-formed multi-byte UTF-8 sequence at p, ending before
// end, or 0 (also for an ASCII byte); for text that must be UTF-8 whatever
// bytes a name holds.
size_t host_utf8_sequence(const unsigned char *p, const unsigned char *end);
// true when the length bytes at text are well-formed UTF-8 through and
// through (a zero byte counts as a character).
bool host_utf8_valid(const char *text, size_t length);
// The longest prefix of the length bytes at text, at most limit bytes, that
// does not end inside a character: a cut that falls on a continuation byte
// moves back over every continuation byte before it.
size_t host_utf8_cut(const char *text, size_t length, size_t limit);
// Copies text into dst (size bytes, terminated) as well-formed UTF-8: a byte
// that starts no well-formed sequence becomes U+FFFD. Stops before the first
// character that would not fit whole; gives the bytes written.
size_t host_utf8_make_valid(const char *text, char *dst, size_t size);

#pragma GCC visibility pop
}  // extern "C"
