// Bounded UTF-8 texts the module builds, over the host's UTF-8 family
// (host/memory.h), which also makes a text valid (host_utf8_make_valid).
#pragma once

#include <cstddef>

// Copies at most size-1 bytes of src (length bytes long) into dst, never
// ending inside a UTF-8 character, so a cut name still reads back as text;
// dst is terminated.
void vesper_copy_utf8_bounded(char *dst, const char *src, size_t length, long size);

// After a bounded format that was cut (written >= size bytes wanted), drops
// the bytes of a UTF-8 character that the cut split, so the text stays whole.
void vesper_trimutf8(char *text, long written, long size);
