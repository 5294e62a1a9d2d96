// The named pipe and the JSON reader, both host classes in "nobox".
//
// "namedpipewrapper": object_new_imp(gensym("nobox"), gensym("namedpipewrapper"), 0...)
//   createnewpipe(symbol *name)                        -> (long) 0 on success
//   readline(char **text, long long *length, long 1)  -> (long) 0 when a line is handed over:
//     *text is the line without its '\n', *length its bytes; the caller owns
//     the text and releases it with sysmem_freeptr. text[length] is '\0', so
//     the text serves as it is where a terminated one is wanted (a line
//     holding a zero byte reads shorter that way). It is the block the pipe
//     gathered the line in: handing it over copies nothing.
//   write(const char *bytes, long count, long 1)       -> (long) bytes written, -1 on failure
//   pathstate(char *path)                              -> (long) a PIPE_PATH_ code below
// The pipe is a Unix-domain stream socket in a private folder (mode 0700):
// $VELK_RUNTIME_DIR, else $XDG_RUNTIME_DIR/velk, else /tmp/velk-<uid>.
// The name is one file name: empty names, "." and ".." and names with '/' are
// refused, as is a path longer than a socket address holds. The folder must be
// a real folder of ours without group or other access; a socket of ours left
// at the path is replaced unless a process listens on it. When the folder
// cannot serve (another user's, open to others, a live pipe or something
// else at the path), one console line says so and the
// pipe is made in a fresh private folder (velk-XXXXXX in $XDG_RUNTIME_DIR when
// that is private, else in $TMPDIR or /tmp); namedpipe_socketpath and the
// environment of launched children (VELK_RUNTIME_DIR) then name that folder,
// which goes with the pipe. With nowhere to go, createnewpipe fails with a
// console line.
// Peers: only the host process itself and the process that
// sysprocess_launch_withflags started last and that sysprocess_kill has not
// killed are heard; any other process, of the same user or not, is closed at
// once with one console line (a late connection of a process launched earlier
// goes silently). The newest such connection is the current one; once its
// process is killed or a newer launch replaces it, its connection and every
// line it left unread are dropped. readline never blocks; a line of more
// than 64 KiB is discarded whole, up to its '\n'. After the peer closes, the
// complete lines it sent are still handed over while it may speak.
// write never waits (a full socket gives -1); it is safe while another thread
// reads and against the release of the pipe. Freeing the object closes the
// connection and unlinks the socket (only while it is still the one it made).
// pathstate tells whether the pipe's path still names the socket made here
// (the same file: device and inode, which the bound socket keeps from reuse):
// another process, even of the same user, may remove it or put its own
// socket there, and a process launched anew would then connect to that one.
// path (PATH_SIZE bytes, or none) is given the socket's path.
//
// "jsonreader": object_new_imp(gensym("nobox"), common_symbols->jsonreader, 0...)
//   parse(const char *text, atom *result) -> (long) 0 with a new dictionary in *result
// Non-zero, with *result untouched, unless the text is exactly one JSON object
// (white space around it allowed) in valid UTF-8, nested at most 64 deep.
// Strings become symbols (a text holding U+0000 is refused: as a symbol it
// would be cut short), integers longs (beyond 64 bits floats), other numbers
// floats, true and false longs 1 and 0; null leaves no entry; objects become
// nested dictionaries and arrays atom arrays; a repeated key keeps the last.
#pragma once

#include "host/types.h"

extern "C" {
#pragma GCC visibility push(default)

// What pathstate gives.
enum {
    PIPE_PATH_OURS = 0,       // the path names the socket made here
    PIPE_PATH_GONE = 1,       // nothing is at the path (or no socket was made)
    PIPE_PATH_REPLACED = 2,   // something else is at the path
};

// Where the pipe of this name lives (PATH_SIZE bytes); 0 on success. The scanner
// side connects to this path.
host_err namedpipe_socketpath(const char *name, char *path);

#pragma GCC visibility pop
}  // extern "C"
