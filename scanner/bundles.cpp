// Finding plug-in bundles: the plug-in folders of the two domains, the walk
// below them, bundle times and bundle binaries.
#include "scanner/scanner.h"

#include "contract/scanner_contract.h"
#include "host/platform.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

// Turns a plug-in format into a list of bundle directories, each with a time in milliseconds that
// moves when its contents change. plugin_folders gives the existing top folders of a format,
// find_bundles walks them with one visited set shared by the whole walk, and bundle_time_ms dates
// each hit. bundle_binaries then looks inside one bundle for its shared objects. This table drives
// the first two steps and is indexed by scan_format, so its rows must stay in the order of that
// enum. The null entries in the last row make both steps return an empty list.
static const format_info s_formats[FORMAT_COUNT] = {
    {kScannerVSTFiles.format, kScannerVSTFiles.known, kScannerVSTFiles.guard, "VST", ".vst", "vst"},
    {kScannerVST3Files.format, kScannerVST3Files.known, kScannerVST3Files.guard, "VST3", ".vst3", "vst3"},
    {kScannerAUFiles.format, kScannerAUFiles.known, kScannerAUFiles.guard, nullptr, nullptr, "au"},
};

const format_info &format_of(scan_format format)
{
    return s_formats[format];
}

// Uses the wall clock because file times count from the same epoch, so the two can be compared; it
// can jump when the system time is set, so it does not suit measuring durations.
int64_t now_ms()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Cuts nanoseconds down to whole milliseconds: 12 s and 345678901 ns give 12345.
static int64_t mtime_ms(const struct stat &st)
{
    return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The text must be longer than the suffix, so a folder named just ".vst" is no bundle. Case
// counts, and "Foo.vst3" does not end with ".vst".
static bool ends_with(const std::string &text, const char *suffix)
{
    size_t n = strlen(suffix);
    return text.size() > n && text.compare(text.size() - n, n, suffix) == 0;
}

// The error of a stat that says nothing is there (a broken link, a loop of
// links, a file in a path): the entry is passed over. Any other (EACCES,
// EIO, ...) hides what may be there.
static bool nothing_there(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// A folder of a domain that may be there but cannot be looked at is walked
// all the same, so that the walk notes it as one it could not read; a
// domain whose plug-ins folder cannot be told from absent hides everything.
std::vector<std::string> plugin_folders(scan_format format, std::vector<std::string> *hidden_domains)
{
    std::vector<std::string> folders;
    const char *sub = format_of(format).plugins_sub;
    if (!sub)
        return folders;
    for (short domain : {kLocalDomain, kUserDomain}) {
        fs_ref ref {};
        char path[PATH_SIZE] = {0};
        if (int err = FSFindFolder(domain, kAudioPlugInsFolderType, false, &ref); err != 0) {
            if (err == kCannotLook && hidden_domains)
                hidden_domains->push_back(domain == kUserDomain ? "user" : "local");
            continue;
        }
        if (FSRefMakePath(&ref, path, sizeof path) != 0)
            continue;
        std::string folder(path);
        if (folder.empty() || folder.back() != '/')
            folder += '/';
        folder += sub;
        struct stat st {};
        if (stat(folder.c_str(), &st) == 0 ? S_ISDIR(st.st_mode) : !nothing_there(errno))
            folders.push_back(folder);
    }
    return folders;
}

static void note_unreadable(bundle_walk *walk, const std::string &folder, const std::string &reason)
{
    walk->unreadable.push_back({folder, reason});
}

// The entries of folder but "." and "..", in name order, so that a scan is
// the same from one run to the next; *unread says why the listing stopped
// short, or is "". False, with errno set, when the folder does not open.
static bool folder_names(const std::string &folder, std::vector<std::string> *names, std::string *unread)
{
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return false;
    errno = 0;
    while (dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names->emplace_back(entry->d_name);
        errno = 0;
    }
    *unread = errno ? strerror(errno) : "";
    closedir(dir);
    std::sort(names->begin(), names->end());
    return true;
}

// Walks one folder; sub-folders are entered unless already walked (symbolic
// links are followed, so the device and inode pair keeps loops finite). A
// folder that cannot be opened, read to its end or looked into is noted,
// once, so that what the lists hold below it is kept.
static void walk_folder(const std::string &folder, const char *suffix,
                        std::set<std::pair<dev_t, ino_t>> *visited, bundle_walk *walk)
{
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
        if (!nothing_there(errno))
            note_unreadable(walk, folder, strerror(errno));
        return;
    }
    if (!S_ISDIR(st.st_mode) || !visited->insert({st.st_dev, st.st_ino}).second)
        return;
    std::vector<std::string> names;
    std::string unread;
    if (!folder_names(folder, &names, &unread)) {
        note_unreadable(walk, folder, strerror(errno));
        return;
    }
    for (const std::string &name : names) {
        std::string path = folder + "/" + name;
        struct stat entry_st {};
        if (stat(path.c_str(), &entry_st) != 0) {
            if (!nothing_there(errno) && unread.empty())
                unread = name + ": " + strerror(errno);
            continue;
        }
        if (!S_ISDIR(entry_st.st_mode))
            continue;
        if (ends_with(name, suffix)) {
            if (visited->insert({entry_st.st_dev, entry_st.st_ino}).second)
                walk->bundles.push_back({path, name, bundle_time_ms(path)});
        } else {
            walk_folder(path, suffix, visited, walk);
        }
    }
    if (!unread.empty())
        note_unreadable(walk, folder, unread);
}

bundle_walk find_bundles(scan_format format, const std::vector<std::string> &folders)
{
    bundle_walk walk;
    std::set<std::pair<dev_t, ino_t>> visited;
    const char *suffix = format_of(format).bundle_suffix;
    if (!suffix)
        return walk;
    for (const std::string &folder : folders)
        walk_folder(folder, suffix, &visited, &walk);
    return walk;
}

bool below_unreadable(const bundle_walk &walk, const std::string &file)
{
    for (const unreadable_folder &folder : walk.unreadable) {
        if (folder.path.empty())
            return true;
        if (file.size() > folder.path.size() && file.compare(0, folder.path.size(), folder.path) == 0 &&
            file[folder.path.size()] == '/')
            return true;
    }
    return false;
}

static std::string binary_folder(const std::string &bundle_path)
{
    return bundle_path + "/Contents/x86_64-linux";
}

static std::vector<std::string> folder_files(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Takes the newest time because replacing a binary in place changes the file's time but not its
// folder's, while adding or removing one changes the folder's. Paths that cannot be read are
// passed over; 0 means none could be.
int64_t bundle_time_ms(const std::string &bundle_path)
{
    int64_t newest = 0;
    struct stat st {};
    for (const std::string &path : {bundle_path, binary_folder(bundle_path),
                                    bundle_path + "/Contents/Resources/moduleinfo.json"}) {
        if (stat(path.c_str(), &st) == 0)
            newest = std::max(newest, mtime_ms(st));
    }
    std::string bin = binary_folder(bundle_path);
    for (const std::string &name : folder_files(bin)) {
        if (stat((bin + "/" + name).c_str(), &st) == 0)
            newest = std::max(newest, mtime_ms(st));
    }
    return newest;
}

// The binary named after the bundle comes first, so "/a/Foo.vst3" puts "Foo.so" ahead of the rest,
// which follow in name order. The list is empty when there is none.
std::vector<std::string> bundle_binaries(const std::string &bundle_path)
{
    std::vector<std::string> binaries;
    std::string bin = binary_folder(bundle_path);
    std::string base = bundle_path.substr(bundle_path.find_last_of('/') + 1);
    base = base.substr(0, base.find_last_of('.'));
    std::string preferred = base + ".so";
    struct stat st {};
    if (stat((bin + "/" + preferred).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        binaries.push_back(bin + "/" + preferred);
    for (const std::string &name : folder_files(bin)) {
        if (name != preferred && ends_with(name, ".so") &&
            stat((bin + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            binaries.push_back(bin + "/" + name);
    }
    return binaries;
}
