// Console lines of the host layer, the module and the scanner arrive on any
// thread; velkhost shows them on the main thread through its terminal, so
// that none runs on from the progress bar or erases an open question.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace velkhost {

class console_relay {
public:
    console_relay() = default;
    ~console_relay() { release(); }
    console_relay(const console_relay &) = delete;
    console_relay &operator=(const console_relay &) = delete;

    // Becomes the console's owner: lines are kept until taken.
    void own();
    // Gives the console back to standard error; waits for a line in flight.
    void release();
    // The lines that arrived since the last call, in order, each without its
    // line end.
    std::vector<std::string> take();

private:
    static void arrive(void *ctx, const char *line);

    std::mutex mutex_;
    std::vector<std::string> lines_;
    bool owning_ = false;
};

}  // namespace velkhost
