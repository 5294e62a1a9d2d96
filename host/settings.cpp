// Host settings, read from the environment at each call so that a child
// process started by the host sees the same folders.
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>

#include "host/settings.h"
#include "internal.h"

namespace {

// The variable's value when it is set and not empty.
bool env_value(const char *name, std::string *value)
{
    const char *text = std::getenv(name);
    // A variable set to nothing counts as unset, so each caller goes on to its fallback; *value is
    // left untouched then.
    if (!text || !*text)
        return false;
    *value = text;
    return true;
}

std::string home_folder()
{
    std::string home;
    if (env_value("HOME", &home))
        return home;
    return "/";
}

// The folder that holds the running executable; "" when it cannot be read.
std::string executable_folder()
{
    char buf[PATH_MAX];
    // readlink writes no terminator; asking for one byte less than the buffer keeps buf[n] in
    // bounds for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    buf[n] = '\0';
    std::string path(buf, size_t(n));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "";
    // For "/velkhost" the slash is at 0 and substr(0, 0) would give "", which callers take as
    // failure.
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

struct runtime_override {
    std::mutex mutex;
    std::string dir;
};

runtime_override &override_of_runtime()
{
    static runtime_override *o = new runtime_override;   // read by other threads, even at exit
    return *o;
}

std::string no_default()
{
    return "";
}

// The view of the Linux plug-in folders (host/settings.h).
std::string default_local_root()
{
    return hostimpl::setting_prefs_folder() + "/" HOST_LINUX_VIEW_FOLDER "/local";
}

std::string default_user_root()
{
    return hostimpl::setting_prefs_folder() + "/" HOST_LINUX_VIEW_FOLDER "/user";
}

std::string default_app_bundle()
{
    std::string folder = executable_folder();
    if (folder.empty())
        return "";
    return (folder == "/" ? "" : folder) + "/Velk.app";
}

std::string default_runtime_dir()
{
    std::string value;
    if (env_value("XDG_RUNTIME_DIR", &value))
        return value + "/velk";
    return "/tmp/velk-" + std::to_string(unsigned(getuid()));
}

// The settings: the variable that holds each, and what it is without one.
enum setting_index {
    prefs_setting,
    local_root_setting,
    user_root_setting,
    au_registry_setting,
    app_bundle_setting,
    runtime_dir_setting,
    translations_setting,
    setting_count
};
struct setting_rule {
    const char *variable;
    std::string (*fallback)();
};
const setting_rule kSettings[] = {
    {HOST_PREFS_VARIABLE, hostimpl::default_prefs_folder},
    {HOST_LOCAL_ROOT_VARIABLE, default_local_root},
    {HOST_USER_ROOT_VARIABLE, default_user_root},
    {HOST_AU_REGISTRY_VARIABLE, no_default},
    {HOST_APP_VARIABLE, default_app_bundle},
    {HOST_RUNTIME_DIR_VARIABLE, default_runtime_dir},
    {HOST_TRANSLATIONS_VARIABLE, no_default},
};
static_assert(std::size(kSettings) == setting_count, "a rule for each setting, in the order of their names");

std::string setting_value(const setting_rule &rule)
{
    std::string value;
    if (env_value(rule.variable, &value))
        return value;
    return rule.fallback();
}

}  // namespace

namespace hostimpl {

// An empty dir lifts the override: setting_runtime_dir then looks at the environment again, and
// child_environment passes VELK_RUNTIME_DIR on unchanged.
void set_runtime_dir_override(const std::string &dir)
{
    runtime_override &o = override_of_runtime();
    std::lock_guard<std::mutex> lock(o.mutex);
    o.dir = dir;
}

std::string runtime_dir_override()
{
    runtime_override &o = override_of_runtime();
    std::lock_guard<std::mutex> lock(o.mutex);
    // The copy is made while the lock is held, so the caller's string stays intact when another
    // thread sets a new folder.
    return o.dir;
}

// Each setting's value: its variable when set and not empty, else its
// default.
std::string setting_prefs_folder()
{
    return setting_value(kSettings[prefs_setting]);
}

std::string default_prefs_folder()
{
    std::string value;
    if (env_value("XDG_CONFIG_HOME", &value))
        return value + "/Velk";
    return home_folder() + "/.config/Velk";
}

std::string setting_local_root()
{
    return setting_value(kSettings[local_root_setting]);
}

std::string setting_user_root()
{
    return setting_value(kSettings[user_root_setting]);
}

std::string setting_au_registry()
{
    return setting_value(kSettings[au_registry_setting]);
}

std::string setting_app_bundle()
{
    return setting_value(kSettings[app_bundle_setting]);
}

// The pipe's own private folder, once it has one, comes first.
std::string setting_runtime_dir()
{
    std::string value = runtime_dir_override();
    if (!value.empty())
        return value;
    return setting_value(kSettings[runtime_dir_setting]);
}

std::string setting_translations()
{
    return setting_value(kSettings[translations_setting]);
}

}  // namespace hostimpl
