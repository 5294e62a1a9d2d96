// Host settings, read from the environment at each call so that a child
// process started by the host sees the same folders.
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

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

std::string setting_prefs_folder()
{
    std::string value;
    if (env_value("VELK_PREFS", &value))
        return value;
    return default_prefs_folder();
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
    std::string value;
    if (env_value("VELK_LOCAL_ROOT", &value))
        return value;
    return "/";
}

std::string setting_user_root()
{
    std::string value;
    if (env_value("VELK_USER_ROOT", &value))
        return value;
    return home_folder();
}

std::string setting_au_registry()
{
    std::string value;
    if (env_value("VELK_AU_REGISTRY", &value))
        return value;
    return "";
}

std::string setting_app_bundle()
{
    std::string value;
    if (env_value("VELK_APP", &value))
        return value;
    std::string folder = executable_folder();
    if (folder.empty())
        return "";
    // An executable in the root gives "/Velk.app"; keeping its folder "/" would double the slash.
    return (folder == "/" ? "" : folder) + "/Velk.app";
}

// First match wins: the override, VELK_RUNTIME_DIR as it stands, a velk folder inside
// XDG_RUNTIME_DIR, then a folder in /tmp named by user id, so that users don't share one: uid 1000
// gets "/tmp/velk-1000".
std::string setting_runtime_dir()
{
    std::string value = runtime_dir_override();
    if (!value.empty())
        return value;
    if (env_value("VELK_RUNTIME_DIR", &value))
        return value;
    if (env_value("XDG_RUNTIME_DIR", &value))
        return value + "/velk";
    return "/tmp/velk-" + std::to_string(unsigned(getuid()));
}

// Gives "" both when the variable is unset and when it is empty.
std::string setting_translations()
{
    std::string value;
    if (env_value("VELK_TRANSLATIONS", &value))
        return value;
    return "";
}

}  // namespace hostimpl
