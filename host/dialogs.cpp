// Dialogs: handed to the provider the embedding program installs. Prompts
// are remembered per owner so that an answer from any thread reaches its
// callback on the main thread, and a withdrawn prompt's callback never runs.
#include "host/dialogs.h"

#include <deque>
#include <mutex>
#include <unordered_map>

#include "host/embed.h"
#include "internal.h"

namespace {

typedef void (*prompt_callback)(void *first, long answer);

struct answered_prompt {
    prompt_callback callback;
    void *owner;
    long answer;
};

struct dialog_state {
    std::mutex mutex;
    bool has_provider = false;
    host_dialogs provider{};
    std::unordered_map<void *, prompt_callback> shown;   // owner -> its prompt's callback
    std::deque<answered_prompt> answered;                 // waiting for the main thread, in order
};

// Never destroyed: an answer may still arrive from another thread at exit.
dialog_state &state()
{
    static dialog_state *s = new dialog_state;
    return *s;
}

// Runs on the main thread, once per answer queued by host_dialog_answer.
void deliver_answer(void *)
{
    answered_prompt a{};
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().answered.empty())
            return;
        a = state().answered.front();
        state().answered.pop_front();
    }
    if (a.callback)
        a.callback(a.owner, a.answer);
}

// The provider is copied under the lock and called outside it, so that a
// provider may answer (host_dialog_answer) from inside its own call.
bool current_provider(host_dialogs *out)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    *out = state().provider;
    return state().has_provider;
}

}  // namespace

void host_set_dialogs(const host_dialogs *dialogs)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().has_provider = dialogs != nullptr;
    state().provider = dialogs ? *dialogs : host_dialogs{};
}

// Without a provider (or without its showtext) the first button is taken.
long jdialog_showtext(const char *text, const char *question, long flags, char **textresult)
{
    if (textresult)
        *textresult = nullptr;   // no provider gives text back
    host_dialogs p{};
    if (!current_provider(&p) || !p.showtext)
        return 1;
    return p.showtext(p.ctx, text ? text : "", question ? question : "", flags);
}

void jdialog_show2button_async(void *owner, const char *title, const char *message,
                               const char *button1, const char *button2,
                               void (*callback)(void *first, long answer), void **word)
{
    (void)word;   // nothing is kept there
    host_dialogs p{};
    bool has_provider;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().shown[owner] = callback;   // a new prompt replaces the owner's earlier one
        p = state().provider;
        has_provider = state().has_provider;
    }
    if (has_provider && p.show_prompt)
        p.show_prompt(p.ctx, owner, title ? title : "", message ? message : "", button1 ? button1 : "",
                      button2 ? button2 : "");
}

void jdialog_cancel_async(void *owner)
{
    host_dialogs p{};
    bool has_provider;
    bool was_shown;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        was_shown = state().shown.erase(owner) != 0;
        p = state().provider;
        has_provider = state().has_provider;
    }
    if (was_shown && has_provider && p.cancel_prompt)
        p.cancel_prompt(p.ctx, owner);
}

void host_dialog_answer(void *owner, long answer)
{
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        auto it = state().shown.find(owner);
        if (it == state().shown.end())
            return;
        state().answered.push_back({it->second, owner, answer});
        state().shown.erase(it);
    }
    hostimpl::run_on_main(deliver_answer, nullptr);
}

long host_dialog_isshown(void *owner)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().shown.count(owner) ? 1 : 0;
}
