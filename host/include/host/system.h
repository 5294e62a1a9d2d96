// Chores of the operating system that the host layer and the programs built
// on it (velkhost, the scanner) share: folders made with their parents, files
// replaced whole, and children started with every set-up step checked.
// Modules never call these.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

// Makes path and each of its missing parents with mode; folders that are
// there already are left as they are. Failure policy: 0 when path is a folder
// at the end; else the errno value of the step that failed: ENOTDIR when
// something that is not a folder stands in the way (at path itself too),
// ENOENT for an empty path.
int host_make_folders(const char *path, mode_t mode);

// The name of the temporary file that host_write_file_atomic writes beside
// its target, and the mode the file gets.
enum host_temp_form {
    // "<name>.<pid>-<count>.tmp" (the name cut to 200 bytes), mode 0644 less
    // the umask: a leftover names its writer, and host_remove_stale_temporaries
    // (host/embed.h) takes it once that process is gone.
    HOST_TEMP_OF_PROCESS = 0,
    // "<path>.tmp-" and six random characters, mode 0644 whatever the umask.
    HOST_TEMP_RANDOM = 1
};

// Writes the size bytes at bytes to path through a new temporary file in the
// same folder, renamed over path: a reader sees the old file or the new one,
// never a part. No fsync: a rename guards against a killed writer, and what
// these files hold is rebuilt by the next run. form is a host_temp_form.
// Failure policy: 0, or the errno value of the step that failed (ENOSPC for
// a write that took nothing, EINVAL for a path that names no file), with
// path untouched and the temporary file removed.
int host_write_file_atomic(const char *path, const void *bytes, size_t size, int form);

// Where a descriptor of the child comes from (host_spawn_plan).
enum { HOST_SPAWN_INHERIT = -1, HOST_SPAWN_DEVNULL = -2 };

// How a child starts, besides its program, arguments and environment. The
// file actions run in this order: descriptors 0, 1 and 2, the extra one, the
// closing of every descriptor above the highest of them, the working folder.
struct host_spawn_plan {
    int standard_fds[3];       // per descriptor 0-2: HOST_SPAWN_INHERIT,
                               // HOST_SPAWN_DEVNULL (read-only for 0, else
                               // write-only), or a descriptor to put there
    int extra_fd;              // a descriptor put at extra_target; -1: none
    int extra_target;
    const char *folder;        // working folder; none keeps the caller's
    int own_process_group;     // non-zero: a process group of its own
    int empty_signal_mask;     // non-zero: no signal blocked
    const int *default_signals;  // none, or a 0-ended list of signals that
                                 // get their default action
};

// The step of host_spawn that failed.
enum { HOST_SPAWN_SETUP_FAILED = 1, HOST_SPAWN_START_FAILED = 2 };

// Starts the program at path (no search of PATH) as plan says, with argv
// and envp null-ended. Failure policy: nothing is started on any failure;
// gives 0 with *pid set, or the error number of the first call that failed,
// with *failed_step (when given) saying whether that was a set-up call or
// posix_spawn itself.
int host_spawn(const char *path, char *const argv[], char *const envp[],
               const struct host_spawn_plan *plan, pid_t *pid, int *failed_step);

#pragma GCC visibility pop
#ifdef __cplusplus
}  // extern "C"
#endif
