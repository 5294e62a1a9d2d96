/*
 * Works out which folders a run uses and passes them on through the environment. Saved values come
 * from velkhost.json, given options are merged into them, and each setting is then resolved to one
 * value and exported for the host layer and the scanner. Resolving has to read the environment
 * before the export overwrites it, or an exported value would pass for one the user had set. The
 * preferences folder is exported separately, ahead of loading or saving, because the host layer
 * finds velkhost.json through it. The setting's number indexes the table and the value arrays
 * alike.
 */
#include "hostconfig.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "host/embed.h"
#include "host/host.h"

namespace velkhost {

namespace fs = std::filesystem;

// Rows stand in the order of folder_setting, since every loop here uses one index for this table
// and for the values: row 1 must be the user root because kUserRoot is 1. A new setting needs its
// enumerator and its row at the same place.
const folder_setting_names kFolderSettings[kFolderSettingCount] = {
    {"--local-root", "Root of the local domain's Library folder; remembered (else $VELK_LOCAL_ROOT, else /)",
     "local_root", "VELK_LOCAL_ROOT", "the local root", true},
    {"--user-root", "Root of the user domain's Library folder; remembered (else $VELK_USER_ROOT, else $HOME)",
     "user_root", "VELK_USER_ROOT", "the user root", true},
    {"--au-registry",
     "AudioUnit registry file, a JSON array; remembered (else $VELK_AU_REGISTRY, else an empty registry)",
     "au_registry", "VELK_AU_REGISTRY", "the AudioUnit registry", true},
    {"--app",
     "Application bundle holding the scanner; remembered (else $VELK_APP, else Velk.app beside velkhost)", "app",
     "VELK_APP", "the application bundle", false},
};

// Tests whether an option was given, not what it holds: an empty value counts too, since it makes
// velkhost forget the saved one.
bool options::folders_given() const
{
    for (const auto &folder : folders) {
        if (folder)
            return true;
    }
    return false;
}

// Relative to the folder velkhost runs in, whatever folder a child of it
// (the scanner) runs in; without a trailing slash, so that one folder has one
// spelling in velkhost.json.
static std::string absolute_file(const std::string &file)
{
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec);
    if (ec)
        return file;
    // Works on the text alone: links are not followed and the folder need not exist.
    fs::path normal = absolute.lexically_normal();
    // "/a/b/" has no file name after its last slash, so its parent "/a/b" is taken. "/" has none
    // either, but is the root and stays.
    if (!normal.has_filename() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal.string();
}

// An empty variable counts as unset, as in the host layer.
static std::string env_value(const char *variable)
{
    const char *value = getenv(variable);
    return value ? value : "";
}

// The host layer's default, however long.
static std::string default_prefs_folder(void)
{
    std::string folder(size_t(PATH_SIZE), '\0');
    size_t length = host_default_prefs_folder(folder.data(), folder.size());
    // The length leaves out the closing null, so a result as long as the buffer was already cut.
    // The second call gets one byte more than the length.
    if (length >= folder.size()) {
        folder.assign(length + 1, '\0');
        host_default_prefs_folder(folder.data(), folder.size());
    }
    folder.resize(length);
    return folder;
}

std::string prefs_folder(const options &opts)
{
    if (!opts.prefs.empty())
        return absolute_file(opts.prefs);
    return absolute_file(default_prefs_folder());
}

void export_prefs_folder(const options &opts)
{
    // The 1 overwrites an inherited VELK_PREFS, so a folder given as an option wins in child
    // processes too.
    setenv("VELK_PREFS", prefs_folder(opts).c_str(), 1);
}

static fs::path program_folder(void)
{
    char self[PATH_MAX];
    // readlink adds no closing null; the byte held back leaves room for it.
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
    // Not made here: a folder that is not there holds nothing saved, and
    // reading commands leave the disk as it was.
    if (preferences_path("", 0, &prefs) != 0 || prefs == 0)
        return attrs;
    if (dictionary_read(kAttributesFile, prefs, &d) != 0 || !d)
        return attrs;
    long long value = 0;
    // Each entry is read by itself, so one that is missing or of the wrong type keeps its default
    // and the others still count.
    if (dictionary_getlong(d, gensym("vstscanmode"), &value) == 0)
        attrs.vstscanmode = value;
    if (dictionary_getlong(d, gensym("islib"), &value) == 0)
        attrs.islib = value;
    for (size_t i = 0; i < kFolderSettingCount; ++i) {
        const char *text = nullptr;
        // An empty text is treated as nothing saved, which keeps the rule that a saved folder is
        // never empty.
        if (dictionary_getstring(d, gensym(kFolderSettings[i].key), &text) == 0 && text && *text)
            attrs.folders[i] = text;
    }
    object_free(d);
    return attrs;
}

// Builds the file anew from attrs alone. A caller has to start from what load_attributes gave, or
// the settings it leaves out are lost.
bool save_attributes(const saved_attributes &attrs)
{
    path_id prefs = 0;
    if (preferences_path("", 1, &prefs) != 0 || prefs == 0)
        return false;
    dictionary *d = dictionary_new();
    if (!d)
        return false;
    bool ok = dictionary_appendlong(d, gensym("vstscanmode"), attrs.vstscanmode) == 0;
    if (attrs.islib)
        ok = ok && dictionary_appendlong(d, gensym("islib"), *attrs.islib) == 0;
    for (size_t i = 0; i < kFolderSettingCount; ++i) {
        if (attrs.folders[i])
            ok = ok && dictionary_appendstring(d, gensym(kFolderSettings[i].key), attrs.folders[i]->c_str()) == 0;
    }
    // Half a dictionary would lose what it leaves out.
    ok = ok && dictionary_write(d, kAttributesFile, prefs) == 0;
    object_free(d);
    return ok;
}

bool remember_given_folders(const folder_values &given, folder_values *saved)
{
    bool changed = false;
    for (size_t i = 0; i < kFolderSettingCount; ++i) {
        if (!given[i])
            continue;
        // Stays none for an empty option, so the saved value is removed; where none was saved, the
        // two compare equal and nothing has changed. Comparing after absolute_file also means that
        // "/x/" given over a saved "/x" causes no rewrite.
        std::optional<std::string> value;
        if (!given[i]->empty())
            value = absolute_file(*given[i]);
        if (value != (*saved)[i]) {
            (*saved)[i] = value;
            changed = true;
        }
    }
    return changed;
}

// What the host layer takes when the variable is unset.
static std::string default_folder(folder_setting setting)
{
    switch (setting) {
    case kLocalRoot:
        return "/";
    case kUserRoot: {
        std::string home = env_value("HOME");
        return home.empty() ? "/" : home;
    }
    case kAuRegistry:
        return "";
    case kAppBundle:
    case kFolderSettingCount:
        break;
    }
    return (program_folder() / "Velk.app").string();
}

resolved_folders resolve_folders(const folder_values &saved)
{
    resolved_folders folders;
    for (size_t i = 0; i < kFolderSettingCount; ++i) {
        resolved_folder &folder = folders[i];
        // A saved value was made absolute when it was remembered and is used as it stands; one
        // from the environment is made absolute here, but not saved.
        if (saved[i]) {
            folder = {*saved[i], false};
        } else if (std::string env = env_value(kFolderSettings[i].variable); !env.empty()) {
            folder = {absolute_file(env), false};
        } else {
            folder = {default_folder(folder_setting(i)), true};
        }
    }
    return folders;
}

void export_folders(const resolved_folders &folders)
{
    for (size_t i = 0; i < kFolderSettingCount; ++i) {
        if (folders[i].is_default)
            unsetenv(kFolderSettings[i].variable);
        else
            setenv(kFolderSettings[i].variable, folders[i].value.c_str(), 1);
    }
}

static std::string shown_folder(const std::string &value)
{
    return value.empty() ? "none" : value;
}

// saved_before must be a copy taken before remember_given_folders changes the saved values, else
// no difference is left to report.
std::string root_change_line(const folder_values &saved_before, const resolved_folders &now)
{
    std::string changes[kFolderSettingCount];
    size_t count = 0;
    for (size_t i = 0; i < kFolderSettingCount; ++i) {
        if (!kFolderSettings[i].root || !saved_before[i] || *saved_before[i] == now[i].value)
            continue;
        changes[count++] = std::string(kFolderSettings[i].title) + " is now " + shown_folder(now[i].value) +
                           " (it was " + *saved_before[i] + ")";
    }
    if (count == 0)
        return "";
    std::string line = "velkhost: ";
    for (size_t i = 0; i < count; ++i) {
        // Only the last change is joined by "and": two give "A and B", three would give "A, B and
        // C".
        if (i > 0)
            line += i + 1 == count ? " and " : ", ";
        line += changes[i];
    }
    return line + "; records of plug-ins not found there are deleted";
}

}  // namespace velkhost
