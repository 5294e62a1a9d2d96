// Started by the launch tests: reports how it was started (its arguments,
// its open descriptors, standard input, signal state) to the file named by
// LAUNCH_PROBE_OUT, then exits, or waits to be killed when LAUNCH_PROBE_WAIT
// is set.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static std::vector<int> open_descriptors()
{
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return fds;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = std::atoi(e->d_name);
        if (fd > 2 && fd != dirfd(d))
            fds.push_back(fd);
    }
    closedir(d);
    return fds;
}

static bool stdin_is_devnull()
{
    struct stat in{}, null{};
    return fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
           in.st_rdev == null.st_rdev;
}

static bool disposition_is_default(int sig)
{
    struct sigaction sa{};
    return sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL;
}

static bool mask_is_empty()
{
    sigset_t mask;
    sigemptyset(&mask);
    if (sigprocmask(SIG_BLOCK, nullptr, &mask) != 0)
        return false;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&mask, sig) == 1)
            return false;
    return true;
}

int main(int argc, char **argv)
{
    const char *out = std::getenv("LAUNCH_PROBE_OUT");
    if (!out)
        return 2;
    std::string report;
    for (int i = 0; i < argc; ++i)
        report += "arg " + std::to_string(std::string(argv[i]).size()) + " " + argv[i] + "\n";
    for (int fd : open_descriptors())
        report += "fd " + std::to_string(fd) + "\n";
    report += std::string("stdin_null ") + (stdin_is_devnull() ? "1" : "0") + "\n";
    report += std::string("sigint_default ") + (disposition_is_default(SIGINT) ? "1" : "0") + "\n";
    report += std::string("sigpipe_default ") + (disposition_is_default(SIGPIPE) ? "1" : "0") + "\n";
    report += std::string("mask_empty ") + (mask_is_empty() ? "1" : "0") + "\n";

    // Written beside the target and renamed, so the test never reads half a report.
    std::string tmp = std::string(out) + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return 3;
    std::fwrite(report.data(), 1, report.size(), f);
    if (std::fclose(f) != 0 || std::rename(tmp.c_str(), out) != 0)
        return 3;
    if (std::getenv("LAUNCH_PROBE_WAIT")) {
        for (;;)
            pause();
    }
    return 0;
}
