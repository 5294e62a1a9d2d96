#include "hostconfig.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "host/host.h"

namespace velkhost {

namespace fs = std::filesystem;

// Relative to the folder velkhost runs in, whatever folder a child of it
// (the scanner) runs in.
static std::string absolute_file(const std::string &file)
{
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec);
    return ec ? file : absolute.lexically_normal().string();
}

static void export_path(const char *variable, const std::string &value)
{
    if (!value.empty())
        setenv(variable, absolute_file(value).c_str(), 1);
}

// An empty variable counts as unset, as in the host layer.
static std::string env_value(const char *variable)
{
    const char *value = getenv(variable);
    return value ? value : "";
}

std::string prefs_folder(const options &opts)
{
    if (!opts.prefs.empty())
        return absolute_file(opts.prefs);
    if (std::string config = env_value("XDG_CONFIG_HOME"); !config.empty())
        return absolute_file(config + "/Velk");
    std::string home = env_value("HOME");
    return absolute_file((home.empty() ? std::string("/") : home) + "/.config/Velk");
}

void export_settings(const options &opts)
{
    export_path("VELK_PREFS", prefs_folder(opts));
    export_path("VELK_LOCAL_ROOT", opts.local_root);
    export_path("VELK_USER_ROOT", opts.user_root);
    export_path("VELK_AU_REGISTRY", opts.au_registry);
    export_path("VELK_APP", opts.app);
}

static fs::path program_folder(void)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return fs::current_path();
    self[n] = '\0';
    return fs::path(self).parent_path();
}

// Absolute, since a bare file name would send dlopen to the library search
// path instead of the folder the user named it in.
std::string module_file(const options &opts)
{
    if (!opts.module.empty())
        return absolute_file(opts.module);
    if (const char *env = getenv("VELK_MODULE"); env && *env)
        return absolute_file(env);
    return (program_folder() / "vesper.so").string();
}

static const char *kAttributesFile = "velkhost.json";

saved_attributes load_attributes(void)
{
    saved_attributes attrs;
    path_id prefs = 0;
    dictionary *d = nullptr;
    if (preferences_path("", 1, &prefs) != 0 || prefs == 0)
        return attrs;
    if (dictionary_read(kAttributesFile, prefs, &d) != 0 || !d)
        return attrs;
    long long value = 0;
    if (dictionary_getlong(d, gensym("vstscanmode"), &value) == 0)
        attrs.vstscanmode = value;
    if (dictionary_getlong(d, gensym("islib"), &value) == 0)
        attrs.islib = value;
    object_free(d);
    return attrs;
}

bool save_attributes(const saved_attributes &attrs)
{
    path_id prefs = 0;
    if (preferences_path("", 1, &prefs) != 0 || prefs == 0)
        return false;
    dictionary *d = dictionary_new();
    if (!d)
        return false;
    dictionary_appendlong(d, gensym("vstscanmode"), attrs.vstscanmode);
    if (attrs.islib)
        dictionary_appendlong(d, gensym("islib"), *attrs.islib);
    bool ok = dictionary_write(d, kAttributesFile, prefs) == 0;
    object_free(d);
    return ok;
}

}  // namespace velkhost
