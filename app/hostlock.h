// One velkhost per preferences folder: an exclusive flock on
// <prefs>/velkhost.lock, so that a second host cannot delete or rewrite the
// records of a scan or a start-up that the first one is running. The module
// itself takes no lock; keeping a second host out is the host's job.
#pragma once

#include <string>

namespace velkhost {

// The lock file's name inside the preferences folder.
inline constexpr const char *kLockFileName = "velkhost.lock";

enum class lock_outcome {
    held,          // this process holds the lock
    in_use,        // another process holds it and we were not to wait
    unusable,      // the folder or the lock file cannot be made, opened or locked
    interrupted    // Ctrl-C while waiting for it
};

// The owner of the lock. The kernel releases it when the process ends, however
// it ends, so a killed host never leaves a stale lock; the file stays.
class host_lock {
public:
    host_lock() = default;
    ~host_lock();
    host_lock(const host_lock &) = delete;
    host_lock &operator=(const host_lock &) = delete;

    // Makes folder (and its parents) when missing, opens its lock file and
    // takes the lock, then writes this process's pid into the file. When
    // another process holds it, says who in one line on standard error and
    // waits for it, or gives in_use at once when wait is false. Every outcome
    // but held has had its one line; on those nothing is held.
    lock_outcome take(const std::string &folder, bool wait);

private:
    int fd_ = -1;
};

}  // namespace velkhost
