// A stand-in scanner program for the supervisor's tests. It follows a script
// named by SCRIPTED_SCANNER_SCRIPT, one command a line:
//
//   send TEXT           writes TEXT and '\n' to the pipe
//   sleep MS            sleeps
//   exit CODE           exits with CODE
//   signal N            ends itself with signal N
//   hang                sleeps until killed
//   record-bytes FILE   appends every byte read from the pipe to FILE (a thread)
//   wait-byte C         waits until the byte C has been read (needs record-bytes)
//   wait-file FILE      waits until FILE exists (a test's go-ahead)
//   remove FILE         removes FILE (say, its own program, so that a relaunch fails)
//   warn TEXT           writes a message to standard error as the real scanner
//                       does: on a terminal it clears the line first
//   late-warn MS TEXT   leaves a child behind that holds standard error and
//                       warns TEXT after MS, when the scanner may have ended
//
// A line "N: command" runs only on launch N (counted from 1). Every launch
// appends its number to <script>.count and writes its arguments, one a line,
// to <script>.args.N and its process ID to <script>.pid.N. At the end of the
// script it exits 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "host/pipe.h"

namespace {

std::atomic<int> g_seen[256];

int count_launch(const std::string &script)
{
    std::string path = script + ".count";
    int n = 0;
    {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line))
            n++;
    }
    std::ofstream(path, std::ios::app) << n + 1 << "\n";
    return n + 1;
}

int connect_pipe()
{
    char path[2048] = {0};
    if (namedpipe_socketpath("__VelkPlugInScanner__", path))
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path)
        return -1;
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    for (int attempt = 0; attempt < 50; attempt++) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

void record_bytes(int fd, std::string file)
{
    int out = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    char byte;
    while (read(fd, &byte, 1) == 1) {
        if (out >= 0 && write(out, &byte, 1) != 1)
            break;
        g_seen[static_cast<unsigned char>(byte)]++;
    }
    if (out >= 0)
        close(out);
}

void send_line(int fd, const std::string &text)
{
    if (fd < 0)
        return;
    std::string line = text + "\n";
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        p += n;
        left -= size_t(n);
    }
}

void sleep_ms(long ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char **argv)
{
    const char *script_env = getenv("SCRIPTED_SCANNER_SCRIPT");
    if (!script_env)
        return 64;
    std::string script = script_env;
    int launch = count_launch(script);
    {
        std::ofstream args(script + ".args." + std::to_string(launch));
        for (int i = 1; i < argc; i++)
            args << argv[i] << "\n";
        std::ofstream(script + ".pid." + std::to_string(launch)) << getpid() << "\n";
    }
    int fd = connect_pipe();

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
        if (word == "send") {
            send_line(fd, rest);
        } else if (word == "warn") {
            fprintf(stderr, "%sScripted: %s\n", isatty(STDERR_FILENO) ? "\r\033[K" : "", rest.c_str());
            fflush(stderr);
        } else if (word == "late-warn") {
            size_t space = rest.find(' ');
            if (fork() == 0) {
                sleep_ms(std::stol(rest.substr(0, space)));
                fprintf(stderr, "Scripted: %s\n", rest.substr(space + 1).c_str());
                fflush(stderr);
                _exit(0);
            }
        } else if (word == "sleep") {
            sleep_ms(std::stol(rest));
        } else if (word == "exit") {
            return std::stoi(rest);
        } else if (word == "signal") {
            signal(std::stoi(rest), SIG_DFL);
            raise(std::stoi(rest));
        } else if (word == "hang") {
            for (;;)
                pause();
        } else if (word == "record-bytes") {
            if (fd >= 0)
                std::thread(record_bytes, fd, rest).detach();
        } else if (word == "remove") {
            unlink(rest.c_str());
        } else if (word == "wait-file") {
            while (access(rest.c_str(), F_OK) != 0)
                sleep_ms(10);
        } else if (word == "wait-byte") {
            while (rest.empty() || g_seen[static_cast<unsigned char>(rest[0])] == 0)
                sleep_ms(10);
        }
    }
    return 0;
}
