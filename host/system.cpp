// Folders made with their parents, files replaced whole through a temporary
// beside them, and children started with a checked spawn set-up: one of each
// for the host layer, velkhost and the scanner.
#include "host/system.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "internal.h"

namespace {

using hostimpl::is_folder;

int make_folders(const std::string &path, mode_t mode)
{
    if (is_folder(path))
        return 0;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (int err = make_folders(path.substr(0, slash), mode))
            return err;
    }
    if (mkdir(path.c_str(), mode) == 0)
        return 0;
    int err = errno;
    if (err == EEXIST)
        return is_folder(path) ? 0 : ENOTDIR;
    return err;
}

// --- Temporary files ------------------------------------------------------------

// Longest name in a temporary of a process, so that the suffix still fits
// within a file name of 255 bytes.
constexpr size_t kMaxTempBase = 200;

// "<folder>/<base>.<pid>-<count>.tmp", both numbers in decimal without leading
// zeros: host_remove_stale_temporaries reads the pid back from that form.
// host_create_exclusive takes nothing already there (an older temporary, a
// planted link): the next count is tried instead.
int create_process_temporary(const std::string &target, std::string *temp)
{
    static std::atomic<unsigned long> s_count{0};
    size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty()) {
        errno = EINVAL;
        return -1;
    }
    if (base.size() > kMaxTempBase)
        base.resize(kMaxTempBase);
    const std::string prefix = folder + "/" + base + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        *temp = prefix + std::to_string(getpid()) + "-" + std::to_string(s_count.fetch_add(1)) + ".tmp";
        int fd = host_create_exclusive(temp->c_str(), 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Six characters of [A-Za-z0-9], as mkstemp makes them.
std::string random_suffix()
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<unsigned long> s_fallback{0};
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != ssize_t(sizeof bytes)) {
        // No randomness yet: the name need not be secret, only new, and
        // host_create_exclusive takes nothing that is already there.
        unsigned long n = (unsigned long)getpid() * 7919ul + s_fallback.fetch_add(1) * 104729ul;
        for (unsigned char &b : bytes) {
            b = (unsigned char)(n & 0xff);
            n = n * 6364136223846793005ul + 1442695040888963407ul;
        }
    }
    std::string suffix;
    for (unsigned char b : bytes)
        suffix += kLetters[b % (sizeof kLetters - 1)];
    return suffix;
}

// "<path>.tmp-" and six random characters, made as host_create_exclusive
// makes a file: a planted link at the name is passed over, never followed.
int create_random_temporary(const std::string &target, std::string *temp)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *temp = target + ".tmp-" + random_suffix();
        int fd = host_create_exclusive(temp->c_str(), 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// 0, or errno (ENOSPC for a write that took nothing).
int write_all(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        bytes += n;
        size -= size_t(n);
    }
    return 0;
}

// A new temporary file beside target, open for writing; -1 with errno set.
int create_temporary(const std::string &target, int form, std::string *temp)
{
    return form == HOST_TEMP_RANDOM ? create_random_temporary(target, temp)
                                    : create_process_temporary(target, temp);
}

// Writes the bytes, gives the file its form's mode and closes it; 0 or errno.
int fill_temporary(int fd, const char *bytes, size_t size, int form)
{
    int err = write_all(fd, bytes, size);
    // Made 0600 as mkstemp makes it; it is to be readable like any other.
    if (err == 0 && form == HOST_TEMP_RANDOM && fchmod(fd, 0644) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

// --- Spawn set-up ---------------------------------------------------------------

// Owns the file actions and attributes of one spawn; every call is checked.
class spawn_setup {
public:
    spawn_setup() = default;
    ~spawn_setup()
    {
        if (has_attr_)
            posix_spawnattr_destroy(&attr_);
        if (has_actions_)
            posix_spawn_file_actions_destroy(&actions_);
    }
    spawn_setup(const spawn_setup &) = delete;
    spawn_setup &operator=(const spawn_setup &) = delete;

    // 0, or the error number of the first call that failed.
    int prepare(const host_spawn_plan &plan)
    {
        int rc = posix_spawn_file_actions_init(&actions_);
        if (rc != 0)
            return rc;
        has_actions_ = true;
        if ((rc = posix_spawnattr_init(&attr_)) != 0)
            return rc;
        has_attr_ = true;
        if ((rc = add_file_actions(plan)) != 0)
            return rc;
        return set_attributes(plan);
    }
    const posix_spawn_file_actions_t *actions() const { return &actions_; }
    const posix_spawnattr_t *attr() const { return &attr_; }

private:
    int add_standard_fd(int target, int source)
    {
        if (source == HOST_SPAWN_INHERIT)
            return 0;
        if (source == HOST_SPAWN_DEVNULL)
            return posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                                    target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        return posix_spawn_file_actions_adddup2(&actions_, source, target);
    }

    int add_file_actions(const host_spawn_plan &plan)
    {
        int rc = 0;
        for (int target = 0; target < 3 && rc == 0; ++target)
            rc = add_standard_fd(target, plan.standard_fds[target]);
        int highest = STDERR_FILENO;
        if (rc == 0 && plan.extra_fd >= 0) {
            rc = posix_spawn_file_actions_adddup2(&actions_, plan.extra_fd, plan.extra_target);
            highest = plan.extra_target > highest ? plan.extra_target : highest;
        }
        if (rc == 0)
            rc = posix_spawn_file_actions_addclosefrom_np(&actions_, highest + 1);
        if (rc == 0 && plan.folder)
            rc = posix_spawn_file_actions_addchdir_np(&actions_, plan.folder);
        return rc;
    }

    int set_attributes(const host_spawn_plan &plan)
    {
        short flags = 0;
        int rc = 0;
        if (plan.own_process_group) {
            rc = posix_spawnattr_setpgroup(&attr_, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        if (rc == 0 && plan.empty_signal_mask) {
            sigset_t none;
            rc = sigemptyset(&none) == 0 ? posix_spawnattr_setsigmask(&attr_, &none) : EINVAL;
            flags |= POSIX_SPAWN_SETSIGMASK;
        }
        if (rc == 0 && plan.default_signals) {
            rc = set_default_signals(plan.default_signals);
            flags |= POSIX_SPAWN_SETSIGDEF;
        }
        return rc == 0 ? posix_spawnattr_setflags(&attr_, flags) : rc;
    }

    int set_default_signals(const int *signals)
    {
        sigset_t defaults;
        if (sigemptyset(&defaults) != 0)
            return EINVAL;
        for (const int *s = signals; *s != 0; ++s) {
            if (sigaddset(&defaults, *s) != 0)
                return EINVAL;
        }
        return posix_spawnattr_setsigdefault(&attr_, &defaults);
    }

    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool has_actions_ = false;
    bool has_attr_ = false;
};

}  // namespace

int host_make_folders(const char *path, mode_t mode)
{
    if (!path || !*path)
        return ENOENT;
    return make_folders(path, mode);
}

int host_create_exclusive(const char *path, mode_t mode)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
}

namespace {

const char *kind_of(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a named pipe (FIFO)";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a regular file";
}

// The fault of what st describes; HOST_OWN_OK for a regular file.
int type_fault(const struct stat &st, host_own_file *out)
{
    if (S_ISLNK(st.st_mode))
        return HOST_OWN_LINK;
    if (S_ISDIR(st.st_mode))
        return HOST_OWN_FOLDER;
    if (!S_ISREG(st.st_mode)) {
        out->kind = kind_of(st.st_mode);
        return HOST_OWN_NOT_REGULAR;
    }
    return HOST_OWN_OK;
}

int own_fault(host_own_file *out, int fault, int error = 0)
{
    if (out->fd >= 0)
        close(out->fd);
    out->fd = -1;
    out->fault = fault;
    out->error = error;
    return -1;
}

// A step of host_open_own_file: HOST_OWN_OK to go on, else the fault (and
// for HOST_OWN_ERROR its errno) that the call gives.
struct own_step {
    int fault = HOST_OWN_OK;
    int error = 0;
};

// An open that failed for another reason than a file gone or come.
own_step open_failure(int err)
{
    return {err == ELOOP ? HOST_OWN_LINK : err == EISDIR ? HOST_OWN_FOLDER : HOST_OWN_ERROR, err};
}

// One look at name and one open of what is there, or of a new file when
// nothing is and create allows it. Going on with out->fd -1 means that what
// was looked at went, or a file came, before the open: the caller looks again.
own_step open_once(int folder_fd, const char *name, int open_flags, bool create, mode_t mode, host_own_file *out)
{
    struct stat st;
    if (fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Looked at first, so that a pipe or a device is never opened.
        if (int fault = type_fault(st, out))
            return {fault, 0};
        out->fd = openat(folder_fd, name, open_flags);
    } else if (errno != ENOENT) {
        return {HOST_OWN_ERROR, errno};
    } else if (!create) {
        return {HOST_OWN_ERROR, ENOENT};
    } else {
        out->fd = openat(folder_fd, name, open_flags | O_CREAT | O_EXCL, mode);
        out->created = out->fd >= 0;
    }
    if (out->fd < 0 && errno != ENOENT && errno != EEXIST)
        return open_failure(errno);
    return {};
}

// What was opened, looked at again through its descriptor: a regular file,
// the folder owner's unless the call made it, and of one name when it is
// open for writing.
own_step check_opened(uid_t folder_owner, int flags, host_own_file *out)
{
    struct stat st;
    if (fstat(out->fd, &st) != 0)
        return {HOST_OWN_ERROR, errno};
    if (int fault = type_fault(st, out))
        return {fault, 0};
    if (!out->created && st.st_uid != folder_owner) {
        out->owner = st.st_uid;
        return {HOST_OWN_OTHER_OWNER, 0};
    }
    if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1) {
        out->links = (unsigned long)st.st_nlink;
        return {HOST_OWN_MORE_NAMES, 0};
    }
    return {};
}

}  // namespace

int host_open_own_file(int folder_fd, const char *name, int flags, mode_t mode, host_own_file *out)
{
    if (!out)
        return -1;
    *out = host_own_file{-1, 0, HOST_OWN_OK, 0, "", 0, 0, 0};
    if (!name || !*name)
        return own_fault(out, HOST_OWN_ERROR, ENOENT);
    struct stat folder_st;
    if (fstat(folder_fd, &folder_st) != 0)
        return own_fault(out, HOST_OWN_ERROR, errno);
    out->folder_owner = folder_st.st_uid;
    const bool create = (flags & O_CREAT) != 0;
    const int open_flags = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // A few rounds: what is there may go or come between the look and the open.
    own_step step;
    for (int round = 0; round < 8 && out->fd < 0 && step.fault == HOST_OWN_OK; ++round)
        step = open_once(folder_fd, name, open_flags, create, mode, out);
    if (step.fault == HOST_OWN_OK && out->fd < 0)
        step = {HOST_OWN_ERROR, EAGAIN};
    if (step.fault == HOST_OWN_OK)
        step = check_opened(folder_st.st_uid, flags, out);
    if (step.fault != HOST_OWN_OK)
        return own_fault(out, step.fault, step.error);
    return out->fd;
}

int host_write_file_atomic(const char *path, const void *bytes, size_t size, int form)
{
    if (!path || !*path || (!bytes && size > 0))
        return EINVAL;
    std::string temp;
    int fd = create_temporary(path, form, &temp);
    if (fd < 0)
        return errno;
    int err = fill_temporary(fd, static_cast<const char *>(bytes), size, form);
    if (err == 0 && rename(temp.c_str(), path) != 0)
        err = errno;
    if (err != 0)
        unlink(temp.c_str());
    return err;
}

int host_spawn(const char *path, char *const argv[], char *const envp[],
               const host_spawn_plan *plan, pid_t *pid, int *failed_step)
{
    int step = HOST_SPAWN_SETUP_FAILED;
    int rc = EINVAL;
    if (path && argv && envp && plan && pid) {
        spawn_setup setup;
        rc = setup.prepare(*plan);
        if (rc == 0) {
            step = HOST_SPAWN_START_FAILED;
            rc = posix_spawn(pid, path, setup.actions(), setup.attr(), argv, envp);
        }
    }
    if (rc != 0 && failed_step)
        *failed_step = step;
    return rc;
}
