// What the embedding program calls: start of the host layer, the
// application object and module loading. The main thread is recorded by
// threads.cpp when the library loads.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core.h"
#include "internal.h"

namespace {

struct application_object {
    object ob;
};

struct application_state {
    std::mutex mutex;
    hostimpl::program_callback<host_notify_fn> notify;
    hostimpl::program_callback<host_attr_fn> attr;
};

application_state &app_state()
{
    static application_state *s = new application_state;
    return *s;
}

std::atomic<object *> s_application{nullptr};

// Listener of the notifications the application object receives: handed to
// the program's listener on the notifying thread.
// The listeners are called without the lock held: they call back into the
// host (dictionaries, dialogs, the queue), whose own locks the notifying
// thread may already hold, so holding ours across the call could deadlock.
void *application_notify(void *, symbol *, symbol *message, void *sender, void *data)
{
    application_state &s = app_state();
    auto listener = hostimpl::copy_callback(s.mutex, s.notify);
    if (listener.fn)
        listener.fn(listener.ctx, message, sender, data);
    return nullptr;
}

void application_attr_changed(void *, symbol *attr, long long value)
{
    application_state &s = app_state();
    auto listener = hostimpl::copy_callback(s.mutex, s.attr);
    if (listener.fn)
        listener.fn(listener.ctx, attr, value);
}

void make_application()
{
    host_class *cls = hostcore::make_host_class("application", sizeof(application_object), nullptr);
    if (!cls)
        return;
    class_addmethod(cls, method_cast(application_notify), "notify", ARG_CANT, ARG_END);
    hostcore::class_set_attr_hook(cls, application_attr_changed);
    auto *app = static_cast<object *>(object_alloc(cls));
    if (!app)
        return;
    object_attr_setlong(app, gensym("vstscanmode"), 0);
    object_attr_setlong(app, gensym("islib"), 0);
    common_symbols_gettable()->application->thing = app;
    s_application.store(app);
}

}  // namespace

void host_init(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        hostcore::defer_setup();
        common_symbols_gettable();
        make_application();
        hostimpl::register_pipe_class();
        hostimpl::register_jsonreader_class();
    });
}

object *host_application(void)
{
    return s_application.load();
}

void host_application_set_listener(host_notify_fn fn, void *ctx)
{
    application_state &s = app_state();
    hostimpl::set_callback(s.mutex, s.notify, fn, ctx);
}

void host_application_set_attr_listener(host_attr_fn fn, void *ctx)
{
    application_state &s = app_state();
    hostimpl::set_callback(s.mutex, s.attr, fn, ctx);
}

size_t host_default_prefs_folder(char *folder, size_t size)
{
    std::string path = hostimpl::default_prefs_folder();
    if (folder)
        hostimpl::copy_text(path, folder, size);
    return path.size();
}

// The module stays loaded for the life of the process.
host_err host_load_module(const char *path)
{
    if (!path)
        return HOST_ERR_GENERIC;
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "%s\n", dlerror());
        return HOST_ERR_GENERIC;
    }
    auto entry = reinterpret_cast<void (*)(void *)>(dlsym(handle, "ext_main"));
    if (!entry) {
        const char *why = dlerror();
        fprintf(stderr, "%s\n", why ? why : "ext_main not found");
        dlclose(handle);
        return HOST_ERR_GENERIC;
    }
    entry(nullptr);
    return HOST_ERR_NONE;
}
