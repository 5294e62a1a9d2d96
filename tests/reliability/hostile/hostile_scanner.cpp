// A misbehaving stand-in of the scanner program for the fault tests. It runs
// the script named by RELIAB_SCANNER_SCRIPT, one command a line:
//
//   connect          connects to the host's pipe (and drains what the host sends)
//   send TEXT        writes TEXT and '\n' to the pipe; each $N in TEXT becomes
//                    the launch number in four digits (0007)
//   flood MS         writes numbered status lines as fast as the pipe takes them,
//                    for MS ms, then creates <script>.flooded
//   wait-file FILE   waits until FILE exists
//   ignore-term      ignores SIGTERM from now on
//   crash            ends itself with SIGSEGV
//   hang             sleeps until killed
//   sleep MS         sleeps
//   exit CODE        exits with CODE
//
// A line "N: command" runs only on launch N (counted from 1). Every launch
// appends its process ID as a line to <script>.pids, and writes its
// arguments, each ended by a NUL byte, to <script>.args. At the end of the
// script it exits 0.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "host/pipeclient.h"

namespace {

using Clock = std::chrono::steady_clock;

int count_lines(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        n++;
    return n;
}

void send_all(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();
    while (fd >= 0 && left > 0) {
        ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        p += n;
        left -= size_t(n);
    }
}

// Whatever the host sends is read and dropped, so that its acknowledgements
// never fill the socket.
void drain(int fd)
{
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Numbered lines, so that the receiver can tell order and loss apart.
void flood(int fd, long ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    std::string batch;
    for (long n = 0; Clock::now() < end; ) {
        batch.clear();
        for (int i = 0; i < 64; ++i, ++n)
            batch += "{\"status\":\"flood\",\"format\":\"VST\",\"current\":\"P" + std::to_string(n) +
                     "\",\"progress\":0.5}\n";
        send_all(fd, batch);
    }
}

// TEXT with each $N replaced by the launch number in four digits: so that
// "progress":0.$N grows from launch to launch.
std::string with_launch(std::string text, int launch)
{
    char digits[16];
    snprintf(digits, sizeof digits, "%04d", launch % 10000);
    for (size_t at = text.find("$N"); at != std::string::npos; at = text.find("$N", at + 4))
        text.replace(at, 2, digits);
    return text;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *script_env = getenv("RELIAB_SCANNER_SCRIPT");
    if (!script_env)
        return 64;
    std::string script = script_env;
    int launch = count_lines(script + ".pids") + 1;
    std::ofstream(script + ".pids", std::ios::app) << getpid() << "\n";
    {
        std::ofstream args(script + ".args", std::ios::binary | std::ios::trunc);
        for (int i = 1; i < argc; i++)
            args << argv[i] << '\0';
    }

    int fd = -1;
    std::ifstream in(script);
    std::string line;
    while (std::getline(in, line)) {
        size_t digits_end = line.find_first_not_of("0123456789");
        if (digits_end > 0 && digits_end != std::string::npos && line[digits_end] == ':') {
            if (std::stoi(line.substr(0, digits_end)) != launch)
                continue;
            line.erase(0, line.find_first_not_of(' ', digits_end + 1));
        }
        std::string word = line.substr(0, line.find(' '));
        std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
        if (word == "connect") {
            fd = pipeclient_connect("__VelkPlugInScanner__");
            if (fd >= 0)
                std::thread(drain, fd).detach();
        } else if (word == "send") {
            send_all(fd, with_launch(rest, launch) + "\n");
        } else if (word == "flood") {
            flood(fd, std::stol(rest));
            std::ofstream(script + ".flooded");
        } else if (word == "wait-file") {
            while (access(rest.c_str(), F_OK) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (word == "ignore-term") {
            signal(SIGTERM, SIG_IGN);
        } else if (word == "crash") {
            signal(SIGSEGV, SIG_DFL);
            raise(SIGSEGV);
        } else if (word == "hang") {
            for (;;)
                pause();
        } else if (word == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest)));
        } else if (word == "exit") {
            return std::stoi(rest);
        }
    }
    return 0;
}
