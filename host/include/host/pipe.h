// The named pipe and the JSON reader, both host classes in "nobox".
//
// "namedpipewrapper": object_new_imp(gensym("nobox"), gensym("namedpipewrapper"), 0...)
//   createnewpipe(symbol *name)                        -> (long) 0 on success
//   readline(char **text, long long *length, long 1)  -> (long) 0 when a line is handed over
//   write(const char *bytes, long count, long 1)       -> (long) bytes written, -1 on failure
// The pipe is a Unix-domain stream socket in a private folder (mode 0700):
// $VELK_RUNTIME_DIR, else $XDG_RUNTIME_DIR/velk, else /tmp/velk-<uid>.
// readline never blocks; a newer connection replaces the older one; peers of
// another user are refused; a line of more than 64 KiB is discarded whole.
// write is safe while another thread reads and against the release of the pipe.
//
// "jsonreader": object_new_imp(gensym("nobox"), common_symbols->jsonreader, 0...)
//   parse(const char *text, atom *result) -> (long) 0 with a new dictionary in *result
#pragma once

#include "host/types.h"

// Where the pipe of this name lives (2048 bytes); 0 on success. The scanner
// side connects to this path.
host_err namedpipe_socketpath(const char *name, char *path);
