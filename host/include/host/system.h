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

// Creates path as a new file, open for writing: O_CREAT | O_EXCL |
// O_NOFOLLOW, close-on-exec, so that nothing already at that name (a file, a
// folder, a planted link, dangling or not) is opened or written through.
// Gives the descriptor, or -1 with errno set (EEXIST for anything
// already there).
int host_create_exclusive(const char *path, mode_t mode);

// Why host_open_own_file refused a file.
enum host_own_fault {
    HOST_OWN_OK = 0,
    HOST_OWN_ERROR,          // open or fstat failed: error holds errno
    HOST_OWN_LINK,           // a symbolic link, which is never followed
    HOST_OWN_FOLDER,         // a folder
    HOST_OWN_NOT_REGULAR,    // a named pipe, socket or device: kind says which
    HOST_OWN_OTHER_OWNER,    // owner is not folder_owner
    HOST_OWN_MORE_NAMES      // opened for writing, and links (hard links) > 1
};

// The outcome of host_open_own_file.
struct host_own_file {
    int fd;              // open on success, else -1
    int created;         // non-zero: the call made the file
    int fault;           // a host_own_fault
    int error;           // errno for HOST_OWN_ERROR
    const char *kind;    // for HOST_OWN_NOT_REGULAR: "a named pipe (FIFO)", ...
    uid_t owner;         // for HOST_OWN_OTHER_OWNER
    uid_t folder_owner;  // the owner of the folder
    unsigned long links; // for HOST_OWN_MORE_NAMES
};

// Opens name inside the open folder folder_fd (O_PATH is enough) as a file
// that velkhost or the scanner keeps there: never through a link
// (O_NOFOLLOW), never a folder, pipe, socket or device (looked at before the
// open, so that none is opened, and checked again on the descriptor), and,
// unless the call made it, only a regular file owned by the folder's owner;
// opened for writing, also only a file of one name, since a write through a
// hard link changes the other name's file too. flags are open's (O_RDONLY,
// O_RDWR, O_WRONLY, O_CREAT; O_TRUNC and O_EXCL are not taken, O_NOFOLLOW,
// O_NONBLOCK, O_NOCTTY and O_CLOEXEC are always added); with O_CREAT a
// missing file is made with mode. On failure: fd -1 and fault saying
// why (HOST_OWN_ERROR with error ENOENT for a missing file without
// O_CREAT); nothing is left open then. Gives out->fd.
int host_open_own_file(int folder_fd, const char *name, int flags, mode_t mode, struct host_own_file *out);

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
