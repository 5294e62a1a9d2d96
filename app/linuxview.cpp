#include "linuxview.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <set>

#include "folderrules.h"
#include "host/settings.h"
#include "viewstate.h"

namespace velkhost {

namespace fs = std::filesystem;

namespace {

constexpr const char *kPlugInsFolder = "Library/Audio/Plug-Ins";
constexpr const char *kBinaryFolder = "Contents/x86_64-linux";

struct file_id {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const file_id &) const = default;
};

// How a plug-in stands in the view. Each is a folder of the view's own, so
// that the module finds it as a bundle even while what it stands for cannot
// be reached (under a folder that cannot be read), and keeps its record.
enum class wrap_kind {
    library,    // a bare library: Contents/x86_64-linux/<Name>.so links to it
    contents,   // a bundle: Contents links to the bundle's own Contents
    whole,      // a link to the whole bundle, as an older view made: remade
};

// One plug-in as the view holds it, by its place below the view folder
// ("local/Library/Audio/Plug-Ins/VST/lsp-plugins/x.vst").
struct view_item {
    std::string target;
    wrap_kind kind;
    bool operator==(const view_item &) const = default;
};
using view_items = std::map<std::string, view_item>;

bool ends_with(const std::string &text, const char *suffix)
{
    const size_t n = strlen(suffix);
    return text.size() > n && text.compare(text.size() - n, n, suffix) == 0;
}

std::string family_place(bool user, linux_family family)
{
    return std::string(user ? "user/" : "local/") + kPlugInsFolder + (family == linux_family::vst2 ? "/VST" : "/VST3");
}

// --- The walk of the Linux folders -------------------------------------------

struct found_item {
    std::string place;
    view_item item;
    file_id id;
    bool through_link;   // reached through a link: another path may be its own
};

// A folder to walk: where its plug-ins go in the view, and how it was reached.
struct pending_folder {
    std::string path, place;   // place: the view folder its entries go into
    linux_family family;
    int depth;
    bool through_link;
};

struct folder_entry {
    std::string name;
    mode_t type;
    file_id id;
    bool link;
};

struct linux_walk {
    std::string view;                      // the view, links resolved: never walked
    std::vector<found_item> found;
    std::vector<unread_folder> unread;
    std::set<file_id> walked;              // each folder once, however it is reached
    std::deque<pending_folder> by_links;   // walked after every folder reached without one
    folders_state seen;                    // what the walk depended on, for the next one
};

// Whether path, links resolved, is the view or lies in it: a link from a
// Linux folder into the view would make the view present itself again.
bool in_view(const linux_walk &walk, const std::string &path)
{
    std::error_code ec;
    const std::string real = fs::canonical(path, ec).string();
    return !ec && (real == walk.view || path_under(real, walk.view));
}

void note_unread(linux_walk &walk, const std::string &path, int error)
{
    // Gone is not unread: what it held is removed.
    if (error != ENOENT && error != ENOTDIR)
        walk.unread.push_back({path, error});
    else
        walk.seen.absent.push_back(path);
}

// The entry's type and identity, links followed; an errno when it cannot be
// looked at. A regular file's entry gives both without a call.
int look_at(int dir_fd, dev_t dev, const dirent *e, folder_entry *entry)
{
    entry->name = e->d_name;
    entry->link = e->d_type == DT_LNK;
    if (e->d_type == DT_REG) {
        entry->type = S_IFREG;
        entry->id = {dev, e->d_ino};
        return 0;
    }
    struct stat st;
    if (fstatat(dir_fd, e->d_name, &st, 0) != 0)
        return errno;
    entry->type = st.st_mode & S_IFMT;
    entry->id = {st.st_dev, st.st_ino};
    if (e->d_type == DT_UNKNOWN)
        entry->link = fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return 0;
}

// The folder's entries in name order, hidden ones left out; false when it
// was not walked (unreadable, gone, or walked already).
bool read_folder(linux_walk &walk, const std::string &path, std::vector<folder_entry> *entries)
{
    DIR *dir = opendir(path.c_str());
    if (!dir) {
        note_unread(walk, path, errno);
        return false;
    }
    // Kept for the next walk also when walked already by another path: what
    // this path leads to may change on its own.
    struct stat st;
    const bool looked = fstat(dirfd(dir), &st) == 0;
    if (looked)
        walk.seen.walked.push_back({path, st.st_dev, st.st_ino, st.st_ctim});
    bool fresh = looked && walk.walked.insert({st.st_dev, st.st_ino}).second;
    int unreadable = 0;
    while (fresh) {
        errno = 0;
        const dirent *e = readdir(dir);
        if (!e) {
            unreadable = errno ? errno : unreadable;
            break;
        }
        folder_entry entry;
        if (e->d_name[0] == '.')
            continue;
        // A link that leads nowhere (dangling, or in a loop) is nothing; an
        // entry that cannot be looked at is unread, not the whole folder.
        if (int error = look_at(dirfd(dir), st.st_dev, e, &entry); error == ENOENT || error == ELOOP)
            continue;
        else if (error != 0)
            note_unread(walk, path + "/" + e->d_name, error);
        else
            entries->push_back(entry);
    }
    closedir(dir);
    if (unreadable)
        note_unread(walk, path, unreadable);
    std::sort(entries->begin(), entries->end(),
              [](const folder_entry &a, const folder_entry &b) { return a.name < b.name; });
    return fresh;
}

void add_found(linux_walk &walk, const pending_folder &at, const folder_entry &entry, const std::string &name,
               wrap_kind kind)
{
    if (entry.link && in_view(walk, at.path + "/" + entry.name))
        return;
    walk.found.push_back({at.place + "/" + name, {at.path + "/" + entry.name, kind}, entry.id,
                          at.through_link || entry.link});
}

void descend(linux_walk &walk, const pending_folder &at, const folder_entry &entry, const std::string &place);

// The bundle's folder is kept with the walk's: a Contents made or removed
// in it changes what the view makes of it.
bool holds_contents(linux_walk &walk, const std::string &bundle)
{
    struct stat st;
    if (stat(bundle.c_str(), &st) == 0)
        walk.seen.walked.push_back({bundle, st.st_dev, st.st_ino, st.st_ctim});
    return stat((bundle + "/Contents").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void take_vst2_entry(linux_walk &walk, const pending_folder &at, const folder_entry &entry)
{
    if (S_ISREG(entry.type) && ends_with(entry.name, ".so")) {
        add_found(walk, at, entry, stem_of(entry.name) + ".vst", wrap_kind::library);
    } else if (S_ISDIR(entry.type) && ends_with(entry.name, kFamilyVST.bundle_suffix)) {
        // A bundle as the module reads one is linked whole; a folder of
        // that name without Contents is the library's own, and its
        // libraries stand where it does.
        if (holds_contents(walk, at.path + "/" + entry.name))
            add_found(walk, at, entry, entry.name, wrap_kind::contents);
        else
            descend(walk, at, entry, at.place);
    } else if (S_ISDIR(entry.type)) {
        descend(walk, at, entry, at.place + "/" + entry.name);
    }
}

void take_vst3_entry(linux_walk &walk, const pending_folder &at, const folder_entry &entry)
{
    if (!S_ISDIR(entry.type))
        return;
    if (ends_with(entry.name, kFamilyVST3.bundle_suffix))
        add_found(walk, at, entry, entry.name, wrap_kind::contents);
    else
        descend(walk, at, entry, at.place + "/" + entry.name);
}

void walk_folder(linux_walk &walk, const pending_folder &at)
{
    std::vector<folder_entry> entries;
    if (!read_folder(walk, at.path, &entries))
        return;
    for (const folder_entry &entry : entries) {
        if (at.family == linux_family::vst2)
            take_vst2_entry(walk, at, entry);
        else
            take_vst3_entry(walk, at, entry);
    }
}

// A folder reached through a link waits until every folder reached without
// one has been walked, so that a folder found by its own path is walked
// there, not where a link to it happens to come first.
void descend(linux_walk &walk, const pending_folder &at, const folder_entry &entry, const std::string &place)
{
    if (at.depth + 1 > int(kMaxFolderDepth))
        return;
    pending_folder sub{at.path + "/" + entry.name, place, at.family, at.depth + 1, at.through_link || entry.link};
    if (!entry.link)
        walk_folder(walk, sub);
    else if (!in_view(walk, sub.path))
        walk.by_links.push_back(sub);
}

// A listed folder that leads into the view is not walked; what it leads to
// is kept for the next walk all the same.
void note_skipped(linux_walk &walk, const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        walk.seen.walked.push_back({path, st.st_dev, st.st_ino, st.st_ctim});
}

bool own_path(const std::string &path)
{
    std::error_code ec;
    return fs::canonical(path, ec) == fs::path(path) && !ec;
}

void walk_linux_folders(linux_walk &walk, const std::vector<linux_folder> &folders, bool local, bool user)
{
    for (const linux_folder &folder : folders) {
        if (folder.user ? !user : !local)
            continue;
        pending_folder top{folder.path, family_place(folder.user, folder.family), folder.family, 0,
                           !own_path(folder.path)};
        // A listed folder that is a link waits as one found below does.
        if (in_view(walk, top.path)) {
            note_skipped(walk, top.path);
            continue;
        }
        if (top.through_link)
            walk.by_links.push_back(top);
        else
            walk_folder(walk, top);
    }
    while (!walk.by_links.empty()) {
        pending_folder next = walk.by_links.front();
        walk.by_links.pop_front();
        walk_folder(walk, next);
    }
}

// One plug-in per file or folder: the path that is its own, else the first
// found; then one per place: the first in search order.
view_items settle_found(const std::vector<found_item> &found)
{
    std::map<file_id, size_t> chosen;
    for (size_t i = 0; i < found.size(); ++i) {
        auto [it, fresh] = chosen.emplace(found[i].id, i);
        if (!fresh && found[it->second].through_link && !found[i].through_link)
            it->second = i;
    }
    view_items items;
    for (size_t i = 0; i < found.size(); ++i) {
        if (chosen[found[i].id] == i)
            items.emplace(found[i].place, found[i].item);
    }
    return items;
}

// --- The view as it stands ---------------------------------------------------

unsigned char entry_type(int dir_fd, const dirent *e)
{
    if (e->d_type != DT_UNKNOWN)
        return e->d_type;
    struct stat st;
    if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    return S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
}

// A link's text, the link named relative to dir_fd (AT_FDCWD: as it stands).
std::string link_text_at(int dir_fd, const std::string &path)
{
    char buf[4096];
    ssize_t n = readlinkat(dir_fd, path.c_str(), buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf)
        return "";
    return std::string(buf, size_t(n));
}

struct view_reading {
    std::string view;
    view_items items;
    std::vector<std::string> strays;   // what the view should not hold: removed
    const char *bundle_suffix = "";    // of the family folder being read
    std::vector<view_state_folder> folders;   // each folder read, as it was
};

// The link of a plug-in's folder in the view, below the folder.
std::string wrap_link(const std::string &name, wrap_kind kind)
{
    return kind == wrap_kind::library ? std::string(kBinaryFolder) + "/" + stem_of(name) + ".so" : "Contents";
}

std::string link_text(const std::string &path)
{
    return link_text_at(AT_FDCWD, path);
}

// What a folder of the view named like a bundle stands for, the folder at
// path relative to dir_fd (so that a walk of the view looks it up from the
// folder it reads, not from the root); false when it stands for nothing
// (half made, or made by hand). Contents is looked at first: through its
// link the bundle's own binary may be a link too.
bool read_wrapped(int dir_fd, const std::string &path, const std::string &name, view_item *item)
{
    const std::string contents = link_text_at(dir_fd, path + "/" + wrap_link(name, wrap_kind::contents));
    if (ends_with(contents, "/Contents")) {
        *item = {contents.substr(0, contents.size() - strlen("/Contents")), wrap_kind::contents};
        return true;
    }
    const std::string library = link_text_at(dir_fd, path + "/" + wrap_link(name, wrap_kind::library));
    *item = {library, wrap_kind::library};
    return !library.empty();
}

// One entry of a folder of the view, dir_fd; false for a folder to read in
// turn (a maker folder).
bool read_view_entry(view_reading &r, int dir_fd, const std::string &place, const std::string &name,
                     unsigned char type, int depth)
{
    std::string target;
    view_item item;
    if (type == DT_LNK && !(target = link_text_at(dir_fd, name)).empty()) {
        r.items[place] = {target, wrap_kind::whole};
    } else if (type == DT_DIR && ends_with(name, r.bundle_suffix)) {
        if (read_wrapped(dir_fd, name, name, &item))
            r.items[place] = item;
        else
            r.strays.push_back(place);
    } else if (type == DT_DIR && depth < int(kMaxFolderDepth)) {
        return false;
    } else {
        r.strays.push_back(place);
    }
    return true;
}

void read_view_folder(view_reading &r, const std::string &place, int depth)
{
    DIR *dir = opendir((r.view + "/" + place).c_str());
    if (!dir)
        return;
    struct stat st;
    if (fstat(dirfd(dir), &st) == 0)
        r.folders.push_back({place, st.st_ino, st.st_ctim});
    std::vector<std::string> folders;
    while (const dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        const std::string name = e->d_name;
        if (!read_view_entry(r, dirfd(dir), place + "/" + name, name, entry_type(dirfd(dir), e), depth))
            folders.push_back(name);
    }
    closedir(dir);
    for (const std::string &name : folders)
        read_view_folder(r, place + "/" + name, depth + 1);
}

view_reading read_view(const std::string &view, bool local, bool user)
{
    view_reading r{view, {}, {}, "", {}};
    for (bool in_user : {false, true}) {
        if (in_user ? !user : !local)
            continue;
        for (linux_family family : {linux_family::vst2, linux_family::vst3}) {
            r.bundle_suffix = family == linux_family::vst2 ? kFamilyVST.bundle_suffix : kFamilyVST3.bundle_suffix;
            read_view_folder(r, family_place(in_user, family), 0);
        }
    }
    return r;
}

// --- The view's state, kept beside it (viewstate.h) ---------------------------

constexpr char kKindCodes[] = {'l', 'c', 'w'};   // in the order of wrap_kind

bool kind_of_code(char code, wrap_kind *kind)
{
    for (size_t i = 0; i < sizeof kKindCodes; ++i) {
        if (kKindCodes[i] == code) {
            *kind = wrap_kind(i);
            return true;
        }
    }
    return false;
}

bool in_domain(const std::string &place, bool user)
{
    return place.rfind(user ? "user/" : "local/", 0) == 0;
}

// The domain's state, with its items when asked; false when it is missing,
// garbled, of another domain or out of date.
bool current_state(const std::string &view, bool user, bool items, view_state *state)
{
    if (!read_view_state(view, user, state, items) || !view_state_current(view, *state))
        return false;
    wrap_kind kind = wrap_kind::whole;
    const auto elsewhere = [&](const std::string &place) { return !in_domain(place, user); };
    return std::all_of(state->kinds.begin(), state->kinds.end(), [&](char code) { return kind_of_code(code, &kind); }) &&
           std::none_of(state->folders.begin(), state->folders.end(),
                        [&](const view_state_folder &f) { return elsewhere(f.place); }) &&
           std::none_of(state->items.begin(), state->items.end(),
                        [&](const view_state_item &i) { return elsewhere(i.place); });
}

// The domain as its state says it stands; false as current_state.
bool read_known_domain(view_reading &r, bool user)
{
    view_state state;
    if (!current_state(r.view, user, true, &state))
        return false;
    view_items items;
    for (const view_state_item &item : state.items) {
        wrap_kind kind = wrap_kind::whole;   // current_state has checked every code
        kind_of_code(item.kind, &kind);
        items[item.place] = {item.target, kind};
    }
    r.items.merge(items);
    return true;
}

// The plug-ins of the domain as its state says it stands, added to *count;
// false as current_state.
bool count_known_domain(const std::string &view, bool user, size_t *count)
{
    view_state state;
    if (!current_state(view, user, false, &state))
        return false;
    *count += state.item_count;
    return true;
}

// What the view holds, from each domain's state where it is current, else
// read back from the view; *read[user]: that domain was read back.
view_reading known_view(const std::string &view, bool local, bool user, bool read[2])
{
    view_reading r{view, {}, {}, "", {}};
    for (bool in_user : {false, true}) {
        read[in_user] = false;
        if ((in_user ? !user : !local) || read_known_domain(r, in_user))
            continue;
        view_reading domain = read_view(view, !in_user, in_user);
        r.items.merge(domain.items);
        r.strays.insert(r.strays.end(), domain.strays.begin(), domain.strays.end());
        r.folders.insert(r.folders.end(), domain.folders.begin(), domain.folders.end());
        read[in_user] = true;
    }
    return r;
}

void write_domain_state(const view_reading &r, bool user)
{
    view_state state;
    for (const auto &[place, item] : r.items) {
        if (in_domain(place, user))
            state.items.push_back({place, kKindCodes[size_t(item.kind)], item.target});
    }
    for (const view_state_folder &folder : r.folders) {
        if (in_domain(folder.place, user))
            state.folders.push_back(folder);
    }
    write_view_state(r.view, user, state);
}

// --- Bringing the view in step -----------------------------------------------

bool under_unread(const std::string &target, const std::vector<unread_folder> &unread)
{
    return std::any_of(unread.begin(), unread.end(),
                       [&](const unread_folder &u) { return target == u.path || path_under(target, u.path); });
}

std::string fault_text(const std::string &path, const std::error_code &ec)
{
    return "the view " + path + " cannot be written: " + ec.message();
}

// The folder at view/rel as an open descriptor, each missing folder on the
// way made; -1 with *failure when one on the way is not a folder of the
// view's own (a link, a file), so that nothing is ever made through a link
// to somewhere else.
int open_view_folder(const std::string &view, const std::string &rel, std::string *failure)
{
    int fd = open(view.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    std::string at = view;
    for (const fs::path &part : fs::path(rel)) {
        if (fd < 0)
            break;
        at += "/" + part.string();
        int next = -1;
        if (mkdirat(fd, part.c_str(), 0755) == 0 || errno == EEXIST)
            next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        error = next < 0 ? errno : 0;
        close(fd);
        fd = next;
    }
    if (fd >= 0)
        return fd;
    *failure = error == ELOOP || error == ENOTDIR
                   ? at + " is not a folder of velkhost's own (a link or a file); remove it"
                   : fault_text(at, std::error_code(error, std::generic_category()));
    return -1;
}

bool make_item(const std::string &view, const std::string &place, const view_item &item, std::string *failure)
{
    const fs::path link = fs::path(place) / wrap_link(fs::path(place).filename().string(), item.kind);
    const std::string text = item.kind == wrap_kind::library ? item.target : item.target + "/Contents";
    const int fd = open_view_folder(view, link.parent_path().string(), failure);
    if (fd < 0)
        return false;
    const bool made = symlinkat(text.c_str(), fd, link.filename().c_str()) == 0;
    if (!made)
        *failure = fault_text(view + "/" + link.string(), std::error_code(errno, std::generic_category()));
    close(fd);
    return made;
}

bool remove_place(const std::string &view, const std::string &place, std::string *failure)
{
    std::error_code ec;
    fs::remove_all(fs::path(view) / place, ec);   // links are removed, never followed
    if (ec)
        *failure = fault_text(view + "/" + place, ec);
    return !ec;
}

// Folders left empty by a removal go too; keep: the folder itself stays.
bool prune_empty(const fs::path &folder, bool keep)
{
    std::error_code ec;
    bool empty = true;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const bool sub = it->is_directory(ec) && !it->is_symlink(ec) &&
                         !ends_with(it->path().filename().string(), kFamilyVST.bundle_suffix);
        empty = sub && prune_empty(it->path(), false) && empty;
    }
    if (empty && !keep)
        fs::remove(folder, ec);
    return empty && !ec;
}

void prune_family_folders(const std::string &view, bool local, bool user)
{
    for (bool in_user : {false, true}) {
        if (in_user ? !user : !local)
            continue;
        for (linux_family family : {linux_family::vst2, linux_family::vst3})
            prune_empty(fs::path(view) / family_place(in_user, family), true);
    }
}

// Whether a plug-in the view holds stays: it is wanted as it stands, or it
// is under a folder that could not be read.
bool stays(const view_items &wanted, const std::string &place, const view_item &item,
           const std::vector<unread_folder> &unread)
{
    auto want = wanted.find(place);
    return want != wanted.end() ? want->second == item : under_unread(item.target, unread);
}

bool holds_all_wanted(const view_reading &now, const view_items &wanted)
{
    return std::all_of(wanted.begin(), wanted.end(), [&](const auto &entry) {
        auto there = now.items.find(entry.first);
        return there != now.items.end() && there->second == entry.second;
    });
}

// Whether the view needs no change at all.
bool view_in_step(const view_reading &now, const view_items &wanted, const std::vector<unread_folder> &unread)
{
    return now.strays.empty() && holds_all_wanted(now, wanted) &&
           std::all_of(now.items.begin(), now.items.end(),
                       [&](const auto &entry) { return stays(wanted, entry.first, entry.second, unread); });
}

void remove_gone(const std::string &view, const view_reading &now, const view_items &wanted,
                 const std::vector<unread_folder> &unread, view_sync_report &report)
{
    for (const std::string &stray : now.strays) {
        if (remove_place(view, stray, &report.failure))
            ++report.removed;
    }
    for (const auto &[place, item] : now.items) {
        if (stays(wanted, place, item, unread)) {
            ++report.bundles;
            continue;
        }
        if (remove_place(view, place, &report.failure))
            ++report.removed;
    }
}

void make_new(const std::string &view, const view_reading &now, const view_items &wanted, view_sync_report &report)
{
    for (const auto &[place, item] : wanted) {
        auto there = now.items.find(place);
        if (there != now.items.end() && there->second == item)
            continue;
        if (!make_item(view, place, item, &report.failure))
            return;
        ++report.made;
        ++report.bundles;
    }
}

// Brings the view in step. The states go first, so that a run stopped
// half-way leaves the next one to read the view back; they are written
// again from the view as it stands after.
void change_view(const std::string &view, const view_reading &now, const view_items &wanted,
                 const std::vector<unread_folder> &unread, bool local, bool user, view_sync_report &report)
{
    forget_folders_state(view);
    for (bool in_user : {false, true}) {
        if (in_user ? user : local)
            forget_view_state(view, in_user);
    }
    remove_gone(view, now, wanted, unread, report);
    // What could not be removed may stand where a new one goes.
    if (report.failure.empty())
        make_new(view, now, wanted, report);
    if (report.removed > 0)
        prune_family_folders(view, local, user);
    if (!report.failure.empty())
        return;
    const view_reading after = read_view(view, local, user);
    for (bool in_user : {false, true}) {
        if (in_user ? user : local)
            write_domain_state(after, in_user);
    }
}

void bring_view_in_step(const std::string &view, const linux_walk &walk, bool local, bool user,
                        view_sync_report &report)
{
    const view_items wanted = settle_found(walk.found);
    bool read_back[2];
    const view_reading now = known_view(view, local, user, read_back);
    if (!view_in_step(now, wanted, walk.unread)) {
        change_view(view, now, wanted, walk.unread, local, user, report);
        return;
    }
    report.bundles = now.items.size();
    for (bool in_user : {false, true}) {
        if (read_back[in_user])
            write_domain_state(now, in_user);
    }
}

// The folders listed for the domains walked, one text each, as the state
// of the last walk keeps them.
std::vector<std::string> listing_of(const std::vector<linux_folder> &folders, bool local, bool user)
{
    std::vector<std::string> listing = {std::string("domains ") + (local ? "local" : "") + (user ? " user" : "")};
    for (const linux_folder &folder : folders) {
        if (folder.user ? user : local)
            listing.push_back(std::string(folder.family == linux_family::vst2 ? "VST " : "VST3 ") +
                              (folder.user ? "user " : "local ") + folder.path);
    }
    return listing;
}

// Whether nothing the last whole walk depended on has changed since, and
// the view still holds what it made of it: then a walk would find what the
// view holds, and there is nothing to do.
bool unchanged_since_last_walk(const std::string &view, const std::vector<std::string> &listing, bool local,
                               bool user, view_sync_report *report)
{
    folders_state last;
    if (!read_folders_state(view, &last) || last.listing != listing || !folders_state_current(last))
        return false;
    size_t bundles = 0;
    for (bool in_user : {false, true}) {
        if ((in_user ? user : local) && !count_known_domain(view, in_user, &bundles))
            return false;
    }
    report->bundles = bundles;
    return true;
}

// The view folder must be velkhost's own folder: a link or another user's
// folder in its place would send the removals elsewhere.
std::string own_view_fault(const std::string &view)
{
    std::error_code ec;
    fs::create_directories(view, ec);
    struct stat st;
    if (lstat(view.c_str(), &st) != 0)
        return fault_text(view, ec ? ec : std::error_code(errno, std::generic_category()));
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return view + " is not a folder of velkhost's own (a link, a file or another user's); remove it";
    return "";
}

void make_family_folders(const std::string &view, bool local, bool user, std::string *failure)
{
    for (bool in_user : {false, true}) {
        if (in_user ? !user : !local)
            continue;
        for (linux_family family : {linux_family::vst2, linux_family::vst3}) {
            const int fd = failure->empty() ? open_view_folder(view, family_place(in_user, family), failure) : -1;
            if (fd >= 0)
                close(fd);
        }
    }
}

}  // namespace

std::string linux_view_folder(const std::string &prefs)
{
    return prefs + "/" + HOST_LINUX_VIEW_FOLDER;
}

std::string linux_view_root(const std::string &prefs, bool user)
{
    return linux_view_folder(prefs) + (user ? "/user" : "/local");
}

view_sync_report sync_linux_view(const std::string &prefs, const std::vector<linux_folder> &folders, bool local,
                                 bool user)
{
    view_sync_report report;
    const std::string view = linux_view_folder(prefs);
    if (!local && !user)
        return report;
    if ((report.failure = own_view_fault(view)).empty())
        make_family_folders(view, local, user, &report.failure);
    const std::vector<std::string> listing = listing_of(folders, local, user);
    if (report.failure.empty() && unchanged_since_last_walk(view, listing, local, user, &report))
        return report;
    linux_walk walk;
    std::error_code ec;
    walk.view = fs::weakly_canonical(view, ec).string();
    walk_linux_folders(walk, folders, local, user);
    report.unread = walk.unread;
    if (!report.failure.empty())
        return report;
    bring_view_in_step(view, walk, local, user, report);
    // A walk that did not finish, or a view not in step with it, must be
    // walked again next time.
    walk.seen.listing = listing;
    if (report.failure.empty() && walk.unread.empty())
        write_folders_state(view, walk.seen);
    else
        forget_folders_state(view);
    return report;
}

std::vector<view_entry> read_linux_view(const std::string &prefs)
{
    const std::string view = linux_view_folder(prefs);
    std::vector<view_entry> entries;
    for (const auto &[place, item] : read_view(view, true, true).items)
        entries.push_back({view + "/" + place, item.target});
    return entries;
}

std::string linux_target_of(const std::string &prefs, const std::string &bundle)
{
    const std::string view = linux_view_folder(prefs);
    const std::string path = fs::path(bundle).lexically_normal().string();
    if (!path_under(path, view))
        return "";
    struct stat st;
    view_item item;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return read_wrapped(AT_FDCWD, path, fs::path(path).filename().string(), &item) ? item.target : "";
    return link_text(path);
}

std::string view_bundle_of(const std::string &prefs, const std::string &path)
{
    return view_bundle_among(read_linux_view(prefs), path);
}

std::string view_bundle_among(const std::vector<view_entry> &entries, const std::string &path)
{
    const std::string asked = fs::path(path).lexically_normal().string();
    for (const view_entry &entry : entries) {
        if (entry.target == asked)
            return entry.bundle;
    }
    struct stat want;
    if (stat(path.c_str(), &want) != 0)
        return "";
    for (const view_entry &entry : entries) {
        struct stat st;
        if (stat(entry.target.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino)
            return entry.bundle;
    }
    return "";
}

}  // namespace velkhost
