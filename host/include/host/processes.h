// Child processes.
#pragma once

#include "host/types.h"

// Starts the program at path with the argument text split at blanks (a
// double-quoted run is one argument; the quotes are removed). No shell is
// involved; standard input is /dev/null. Gives the process ID, 0 on failure.
// flags: 1 and 2 are accepted and start the program the same way.
long sysprocess_launch_withflags(const char *path, const char *args, long flags);
// Sends SIGKILL; the child stays collectable by the caller's waitpid.
host_err sysprocess_kill(long pid);
