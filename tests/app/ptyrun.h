// velkhost on a pseudo-terminal of its own, as a user meets it, and the
// order of what it printed.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace testsupport {

// velkhost running in a pseudo-terminal of its own.
class PtyRun {
public:
    explicit PtyRun(const std::vector<std::string> &args)
    {
        pid_ = start_on_terminal(args, &master_);
    }
    ~PtyRun()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Reads until text has appeared (true), after the first after when one
    // is given, or the time is up.
    bool wait_for(const std::string &text, int seconds = 30, const std::string &after = "")
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        const auto found = [&] {
            size_t from = after.empty() ? 0 : output_.find(after);
            return from != std::string::npos && output_.find(text, from) != std::string::npos;
        };
        while (!found() && std::chrono::steady_clock::now() < deadline)
            if (!read_some(100))
                break;
        return found();
    }
    void type(const std::string &text) { ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size())); }
    // Reads to the end and gives the exit status (-1 on time-out).
    int finish(int seconds = 30)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline && read_some(100)) {
        }
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t got = waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            read_some(50);
        }
        return -1;
    }
    const std::string &output() const { return output_; }

private:
    // false once the terminal has closed.
    bool read_some(int timeout_ms)
    {
        struct pollfd pfd = {master_, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0)
            return true;
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            return false;
        output_.append(buf, size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    std::string output_;
};

// Where what first appears at or after from; a failure names what is missing.
inline size_t position(const std::string &text, const std::string &what, size_t from = 0)
{
    size_t at = text.find(what, from);
    EXPECT_NE(at, std::string::npos) << "missing: " << what << "\n" << text;
    return at;
}

}  // namespace testsupport
