// Child processes.
#pragma once

#include "host/types.h"

extern "C" {
#pragma GCC visibility push(default)

// Starts the program at path with the argument text split at blanks (a
// double-quoted run is one argument; the quotes are removed). No shell is
// involved; standard input is /dev/null. Gives the process ID, 0 on failure.
// Splitting: blanks are space and tab; a quoted run may begin inside a word
// (x"y z"w is the one argument xy zw); "" is an empty
// argument; there are no escapes. argv[0] is path. The child gets no
// descriptor but 0, 1 and 2, an empty signal mask and the default actions for
// SIGPIPE and SIGINT, and stays in the caller's process group.
// flags: 1 and 2 are accepted and start the program the same way. The child
// gets the host's environment, with VELK_RUNTIME_DIR naming the folder of an
// open pipe that had to go into a private folder; the newest child launched
// becomes the one peer the pipe hears (see host/pipe.h).
long sysprocess_launch_withflags(const char *path, const char *args, long flags);
// Sends SIGKILL; the child stays collectable by the caller's waitpid, and the
// pipe no longer hears it. A pid of 0 or less (a process group) is refused.
host_err sysprocess_kill(long pid);
// A descriptor that becomes readable when the process pid ends, for a poll
// that waits for other things too; the caller closes it. -1 with errno set
// where the kernel gives none: the caller then finds the end by waitpid
// alone.
int host_process_handle(long pid);

#pragma GCC visibility pop
}  // extern "C"
