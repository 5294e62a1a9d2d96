/*
 * Settles which preferences folder, module, plug-in roots, AudioUnit registry and application
 * bundle velkhost works with, and keeps the chosen ones between runs in a JSON file in the
 * preferences folder. load_attributes reads that file, remember_given_folders merges the command
 * line's folders into what was read, resolve_folders picks a value for each setting, and
 * export_folders hands the result to the host layer through environment variables. The merge must
 * come before the resolving, because resolve_folders takes its values from the saved set and not
 * from the options. Readers and checkers report trouble as text, with "" meaning none, and the
 * *_lines functions build finished messages for the caller to print.
 */
#include "hostconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "host/embed.h"
#include "host/host.h"
#include "host/settings.h"
#include "host/system.h"
#include "linuxview.h"

namespace velkhost {

namespace fs = std::filesystem;

// Indexed by folder_setting, both by loop counters cast to it and by names such as kLocalRoot, so
// the rows must stay in the enum's order. The third text is the entry's key in velkhost.json, used
// for reading and writing alike; a changed key leaves values saved under the old one unread. The
// closing flag lets a setting into unusable_root_lines and root_change_line, which pass over the
// application bundle.
const folder_setting_names kFolderSettings[kFolderSettingCount] = {
    {"--local-root",
     "Root of the local domain's Library folder; remembered (else $" HOST_LOCAL_ROOT_VARIABLE
     ", else the Linux plug-in folders)",
     "local_root", HOST_LOCAL_ROOT_VARIABLE, "the local root", true},
    {"--user-root",
     "Root of the user domain's Library folder; remembered (else $" HOST_USER_ROOT_VARIABLE
     ", else the Linux plug-in folders in $HOME)",
     "user_root", HOST_USER_ROOT_VARIABLE, "the user root", true},
    {"--au-registry",
     "AudioUnit registry file, a JSON array; remembered (else $" HOST_AU_REGISTRY_VARIABLE
     ", else an empty registry)",
     "au_registry", HOST_AU_REGISTRY_VARIABLE, "the AudioUnit registry", true},
    {"--app",
     "Application bundle holding the scanner; remembered (else $" HOST_APP_VARIABLE
     ", else Velk.app beside velkhost)",
     "app", HOST_APP_VARIABLE, "the application bundle", false},
};

// An option given as '' counts as given too, since it asks for the saved value to be forgotten.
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
    // When no absolute path can be formed, the text goes back as the user wrote it.
    if (ec)
        return file;
    // Works on the text alone: the file need not exist and links are not followed, so
    // "/a/link/../b" becomes "/a/b" wherever link points.
    fs::path normal = absolute.lexically_normal();
    // "/srv/vst/" has an empty last part after normalising, and its parent is "/srv/vst". The root
    // "/" has no last part either and is left as it is.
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
    // The returned length is that of the whole path even when it did not fit, so a second call
    // with room for the terminator gets all of it.
    if (length >= folder.size()) {
        folder.assign(length + 1, '\0');
        host_default_prefs_folder(folder.data(), folder.size());
    }
    // Drops the NUL padding, which would otherwise count as part of the path.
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
    // The 1 replaces an inherited value, so that code reading the variable, in this process or a
    // child started later, gets the folder that prefs_folder gives here.
    setenv(HOST_PREFS_VARIABLE, prefs_folder(opts).c_str(), 1);
}

static fs::path program_folder(void)
{
    char self[PATH_MAX];
    // readlink writes no terminator, so one byte of the buffer is held back for the NUL set below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // Without a readable /proc the folder velkhost runs in stands in for the program's own.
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
    // The option wins over the variable, and a variable set to "" falls through to the module
    // beside the program.
    if (const char *env = getenv(VELKHOST_MODULE_VARIABLE); env && *env)
        return absolute_file(env);
    return (program_folder() / "vesper.so").string();
}

static const char *kAttributesFile = "velkhost.json";
// Far more than the few entries it holds.
constexpr size_t kMaxAttributesBytes = size_t(1) << 20;

std::string attributes_file(const std::string &prefs)
{
    return prefs + "/" + kAttributesFile;
}

// Closes a descriptor once.
class owned_fd {
public:
    // Takes the result of an open call as it comes: a negative one is kept for the caller to test
    // with get(), and the destructor then closes nothing.
    explicit owned_fd(int fd) : fd_(fd) {}
    ~owned_fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Two owners of one descriptor would close it twice, and the second close could hit an
    // unrelated file that had been given the same number meanwhile.
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The words carry on a sentence about the file, which the caller supplies. Which other fields of
// file are used depends on fault: kind, the owners, links or error.
std::string own_file_fault(const host_own_file &file)
{
    switch (file.fault) {
    case HOST_OWN_OK:
        return "";
    case HOST_OWN_LINK:
        return "it is a symbolic link, not a regular file";
    case HOST_OWN_FOLDER:
        return "it is a folder, not a regular file";
    case HOST_OWN_NOT_REGULAR:
        return std::string("it is ") + file.kind + ", not a regular file";
    case HOST_OWN_OTHER_OWNER:
        return "it belongs to uid " + std::to_string(file.owner) + ", not to the preferences folder's owner (uid " +
               std::to_string(file.folder_owner) + ")";
    case HOST_OWN_MORE_NAMES:
        return "it has " + std::to_string(file.links) + " names (hard links), and a write would change the others";
    default:
        return std::string("it cannot be opened: ") + strerror(file.error);
    }
}

// The whole file into *text; "" when read, or when it is not there (*missing).
// Opened without following a link and used only as a regular file of the
// folder's owner, as every file velkhost keeps in the preferences folder.
static std::string read_attributes_text(const std::string &prefs, std::string *text, bool *missing)
{
    *missing = false;
    // O_PATH gives a handle for looking up names below the folder and needs no read permission on
    // it. With O_DIRECTORY a plain file at this path fails with ENOTDIR, which is taken below as
    // nothing saved.
    owned_fd folder(open(prefs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        // No folder holds nothing saved; the commands that write make it.
        if (errno == ENOENT || errno == ENOTDIR) {
            *missing = true;
            return "";
        }
        return std::string("the preferences folder cannot be opened: ") + strerror(errno);
    }
    host_own_file own;
    owned_fd file(host_open_own_file(folder.get(), kAttributesFile, O_RDONLY, 0, &own));
    if (file.get() < 0) {
        // A file that is not there is the ordinary state before the first save. Any other failure
        // is a fault to report, or saved settings would seem to vanish without a word.
        if (own.fault == HOST_OWN_ERROR && own.error == ENOENT) {
            *missing = true;
            return "";
        }
        return own_file_fault(own);
    }
    struct stat st;
    if (fstat(file.get(), &st) != 0)
        return std::string("it cannot be read: ") + strerror(errno);
    // Refuses an oversized file before any of it is read. Exactly 1048576 bytes still pass; one
    // more does not.
    if (uint64_t(st.st_size) > kMaxAttributesBytes)
        return "it is larger than 1 MiB";
    text->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(file.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::string("it cannot be read: ") + strerror(errno);
        if (n == 0)
            return "";
        // The limit is checked again on what really arrives, since the file can grow after fstat.
        if (text->size() + size_t(n) > kMaxAttributesBytes)
            return "it is larger than 1 MiB";
        text->append(buf, size_t(n));
    }
}

// "line 3, column 7", counted as an editor does: characters, not bytes.
static std::string line_and_column(const std::string &text, size_t offset)
{
    // Counts up to offset, so the result is the place of the byte at offset itself. UTF-8
    // continuation bytes (10xxxxxx) add no column: in a line that begins "é" x, quotes included,
    // the x is the sixth byte after the opening quote's start but stands in column 5.
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// RapidJSON's words, as part of a sentence.
static std::string parse_error_words(rapidjson::ParseErrorCode code)
{
    // "Missing a name for object member." becomes "missing a name for object member", fit to
    // follow the position and a colon.
    std::string words = rapidjson::GetParseError_En(code);
    if (!words.empty() && words.back() == '.')
        words.pop_back();
    if (!words.empty())
        words[0] = char(tolower(static_cast<unsigned char>(words[0])));
    return words;
}

static const char *json_type_name(const rapidjson::Value &value)
{
    switch (value.GetType()) {
    case rapidjson::kNullType:
        return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
        return "a boolean";
    case rapidjson::kObjectType:
        return "an object";
    case rapidjson::kArrayType:
        return "an array";
    case rapidjson::kStringType:
        return "a string";
    case rapidjson::kNumberType:
        break;
    }
    return value.IsDouble() ? "a number with a fraction" : "an integer beyond 64 bits";
}

// The entry key as an integer, when there is one; "" or why it cannot be.
static std::string integer_entry(const rapidjson::Value &object, const char *key, std::optional<long long> *value)
{
    auto it = object.FindMember(key);
    if (it == object.MemberEnd())
        return "";
    // A number written with a fraction is refused even when it is whole: 1.0 is a double to
    // RapidJSON. An absent entry has already returned and leaves *value as it was.
    if (!it->value.IsInt64())
        return std::string("\"") + key + "\" must be an integer, not " + json_type_name(it->value);
    *value = it->value.GetInt64();
    return "";
}

// The entry key as a path, when there is one; an empty one counts as none.
static std::string path_entry(const rapidjson::Value &object, const char *key, std::optional<std::string> *value)
{
    auto it = object.FindMember(key);
    if (it == object.MemberEnd())
        return "";
    if (!it->value.IsString())
        return std::string("\"") + key + "\" must be a string, not " + json_type_name(it->value);
    std::string text(it->value.GetString(), it->value.GetStringLength());
    if (text.find('\0') != std::string::npos)
        return std::string("\"") + key + "\" holds a NUL character, which no path can";
    if (!text.empty())
        *value = text;
    return "";
}

static std::string parse_attributes(const std::string &text, saved_attributes *attrs)
{
    rapidjson::Document doc;
    // The flag makes malformed UTF-8 a parse error, so that it cannot enter a path or a message.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
    if (doc.HasParseError())
        return line_and_column(text, doc.GetErrorOffset()) + ": " + parse_error_words(doc.GetParseError());
    if (!doc.IsObject())
        return std::string("it holds ") + json_type_name(doc) + ", not a JSON object";
    // Read into an optional first, so that a file without the entry leaves the default in
    // attrs->vstscanmode.
    std::optional<long long> mode;
    std::string fault = integer_entry(doc, "vstscanmode", &mode);
    if (fault.empty())
        fault = integer_entry(doc, "islib", &attrs->islib);
    // Stops at the first fault, which is the one reported. Entries read before it stay in *attrs;
    // load_attributes clears them.
    for (size_t i = 0; i < kFolderSettingCount && fault.empty(); ++i)
        fault = path_entry(doc, kFolderSettings[i].key, &attrs->folders[i]);
    if (mode)
        attrs->vstscanmode = *mode;
    return fault;
}

std::string load_attributes(const std::string &prefs, saved_attributes *attrs)
{
    *attrs = saved_attributes{};
    std::string text;
    bool missing = false;
    std::string fault = read_attributes_text(prefs, &text, &missing);
    if (fault.empty() && !missing)
        fault = parse_attributes(text, attrs);
    // A fault leaves the same defaults as a missing file, never a half-read set, so the returned
    // text alone tells the two apart.
    if (!fault.empty())
        *attrs = saved_attributes{};
    return fault;
}

bool save_attributes(const saved_attributes &attrs)
{
    path_id prefs = 0;
    // The folder comes from the host layer and not from an argument, unlike in load_attributes. An
    // id of 0 counts as failure even when the call reports success.
    if (preferences_path("", 1, &prefs) != 0 || prefs == 0)
        return false;
    dictionary *d = dictionary_new();
    if (!d)
        return false;
    // The scan mode is written each time, the other entries when they are set. A forgotten folder
    // thus leaves no entry and loads back as unset.
    bool ok = dictionary_appendlong(d, gensym("vstscanmode"), attrs.vstscanmode) == 0;
    if (attrs.islib)
        ok = ok && dictionary_appendlong(d, gensym("islib"), *attrs.islib) == 0;
    for (size_t i = 0; i < kFolderSettingCount; ++i) {
        if (attrs.folders[i])
            ok = ok && dictionary_appendstring(d, gensym(kFolderSettings[i].key), attrs.folders[i]->c_str()) == 0;
    }
    // Half a dictionary would lose what it leaves out.
    ok = ok && dictionary_write(d, kAttributesFile, prefs) == 0;
    // Reached whether or not the steps above worked, so the dictionary is freed on failure too.
    object_free(d);
    return ok;
}

// A setting not given keeps its saved value, one given as '' is cleared, and any other is stored
// as an absolute path. The result says whether there is something new to save: with "/srv/a"
// saved, giving "/srv/a/" returns false, while giving '' returns true.
bool remember_given_folders(const folder_values &given, folder_values *saved)
{
    bool changed = false;
    for (size_t i = 0; i < kFolderSettingCount; ++i) {
        if (!given[i])
            continue;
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
static std::string default_folder(folder_setting setting, const std::string &prefs)
{
    switch (setting) {
    case kLocalRoot:
        return linux_view_root(prefs, false);
    case kUserRoot:
        return linux_view_root(prefs, true);
    case kAuRegistry:
        return "";
    case kAppBundle:
    case kFolderSettingCount:
        break;
    }
    return (program_folder() / "Velk.app").string();
}

// A saved value wins over the environment, and the environment over the default: with "/a" saved
// and "/b" in the variable, "/a" is used. After an option given as '' nothing is saved, so the
// variable or the default applies again.
resolved_folders resolve_folders(const folder_values &saved, const folder_values &given, const std::string &prefs)
{
    resolved_folders folders;
    for (size_t i = 0; i < kFolderSettingCount; ++i) {
        resolved_folder &folder = folders[i];
        if (saved[i]) {
            // given serves here to name the source. Its value is expected in saved already, put
            // there by remember_given_folders.
            folder = {*saved[i], false, false, given[i] ? folder_source::option : folder_source::saved};
        } else if (std::string env = env_value(kFolderSettings[i].variable); !env.empty()) {
            // Made absolute here, and export_folders puts this form back into the variable, so a
            // child running in another folder still finds it.
            folder = {absolute_file(env), false, true, folder_source::environment};
        } else {
            folder = {default_folder(folder_setting(i), prefs), true, false, folder_source::fallback};
        }
    }
    return folders;
}

bool linux_default_root(const resolved_folders &folders, folder_setting root)
{
    return (root == kLocalRoot || root == kUserRoot) && folders[root].is_default;
}

std::string root_fault(folder_setting setting, const std::string &value)
{
    // stat follows links, so a link to a folder passes as a folder. For the registry it is enough
    // that something is there.
    struct stat st;
    const bool there = stat(value.c_str(), &st) == 0;
    if (setting == kAuRegistry)
        return there ? "" : "no such file";
    if (!there)
        return "no such folder";
    return S_ISDIR(st.st_mode) ? "" : "not a folder";
}

std::vector<std::string> unusable_root_lines(const resolved_folders &folders, const std::string &prefs)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < kFolderSettingCount; ++i) {
        const folder_setting_names &names = kFolderSettings[i];
        const resolved_folder &folder = folders[i];
        // A default has neither a saved entry nor a variable that the line could name as its
        // origin, and an empty value names no place to check.
        if (!names.root || folder.is_default || folder.value.empty())
            continue;
        std::string fault = root_fault(folder_setting(i), folder.value);
        if (fault.empty())
            continue;
        std::string line = std::string("velkhost: ") + names.title + " " + folder.value;
        // The advice follows the origin. A value from the environment can be corrected there or
        // overridden by the option; a saved one, including one given in this very run, can be
        // replaced or forgotten with ''.
        if (folder.from_environment)
            line += std::string(" from ") + names.variable + ": " + fault + "; set " + names.variable +
                    " to the right one, or give " + names.option;
        else
            line += " saved in " + attributes_file(prefs) + ": " + fault + "; give " + names.option +
                    " with the right one, or " + names.option + " '' to forget it";
        lines.push_back(line);
    }
    return lines;
}

// The plug-in folders of a root, as the host layer's domains hold them.
static const char *const kPlugInFolders[] = {"Library/Audio/Plug-Ins/VST", "Library/Audio/Plug-Ins/VST3"};

std::vector<std::string> empty_root_lines(const folder_values &given)
{
    std::vector<std::string> lines;
    for (folder_setting setting : {kLocalRoot, kUserRoot}) {
        if (!given[setting] || given[setting]->empty())
            continue;
        // Spelled as remember_given_folders stores it, so the message and velkhost.json agree.
        const std::string root = absolute_file(*given[setting]);
        bool holds_one = false;
        for (const char *plugins : kPlugInFolders) {
            std::error_code ec;
            // One of the two folders is enough to keep the root out of the lines. With ec a folder
            // that cannot be examined counts as absent instead of throwing.
            holds_one = holds_one || fs::is_directory(fs::path(root) / plugins, ec);
        }
        if (!holds_one)
            lines.push_back(std::string("velkhost: ") + kFolderSettings[setting].title + " " + root + " holds no " +
                            kPlugInFolders[0] + " or VST3 folder; no plug-in is found there");
    }
    return lines;
}

void export_folders(const resolved_folders &folders)
{
    for (size_t i = 0; i < kFolderSettingCount; ++i) {
        // Unsetting leaves the host layer to its own default. It loses nothing the user set, since
        // resolve_folders falls back to a default only when the variable is unset or empty.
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

// saved_before must be a copy taken before remember_given_folders changes the saved values, or no
// change would show. A root with nothing saved before is not reported, even if it now has a value.
std::string root_change_line(const folder_values &saved_before, const resolved_folders &now)
{
    std::string changes[kFolderSettingCount];
    size_t count = 0;
    for (size_t i = 0; i < kFolderSettingCount; ++i) {
        if (!kFolderSettings[i].root || !saved_before[i] || *saved_before[i] == now[i].value)
            continue;
        // Each setting adds one text at most, so the array cannot overflow.
        changes[count++] = std::string(kFolderSettings[i].title) + " is now " + shown_folder(now[i].value) +
                           " (it was " + *saved_before[i] + ")";
    }
    if (count == 0)
        return "";
    std::string line = "velkhost: ";
    for (size_t i = 0; i < count; ++i) {
        // Two changes are joined as "A and B", three as "A, B and C".
        if (i > 0)
            line += i + 1 == count ? " and " : ", ";
        line += changes[i];
    }
    return line + "; records of plug-ins not found there are deleted";
}

}  // namespace velkhost
