/*
 * Lines reach arrive on whichever thread printed them, are stored under mutex_, and leave in one
 * batch through take.
 */
#include "consolerelay.h"

#include "host/embed.h"

namespace velkhost {

void console_relay::own()
{
    host_set_console_owner(arrive, this);
    owning_ = true;
}

void console_relay::release()
{
    // Only an owner resets the callback, so the destructor does nothing after an explicit release.
    if (owning_) {
        host_set_console_owner(nullptr, nullptr);
        owning_ = false;
    }
}

std::vector<std::string> console_relay::take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    lines.swap(lines_);
    return lines;
}

void console_relay::arrive(void *ctx, const char *line)
{
    auto *self = static_cast<console_relay *>(ctx);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(std::move(text));
    }
    // Called after the lock is dropped, so a woken reader need not wait for it.
    host_wake();
}

}  // namespace velkhost
