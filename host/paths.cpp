// Path IDs and the calls that name files and folders through them.
//
// A path ID stands for the canonical absolute path (realpath) of a folder, so
// a folder reached through a symbolic link shares the ID of its target. IDs
// are handed out on first sight; only once all are taken is a walk ID reused
// (see host/paths.h), so that a walk of more folders than IDs goes on.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dictionary_cache.h"
#include "host/paths.h"
#include "host/system.h"
#include "internal.h"

using hostimpl::is_folder;

namespace {

constexpr size_t kMaxIds = 65535;    // IDs 1..65535; 0 is none

// How an ID was handed out, which decides whether it may ever be reclaimed.
enum class id_kind { permanent, walk };

// One ID. A walk ID is linked into the reclaim order, oldest first; a
// permanent one is not.
struct id_slot {
    const std::string *text = nullptr;   // its key in path_table::ids; none while unassigned
    uint32_t generation = 0;             // counts assignments, so a copy can tell it went stale
    uint32_t open_walks = 0;             // a walk ID with open walks is never reclaimed
    bool walk = false;
    path_id older = 0, newer = 0;        // neighbours in the reclaim order
};

// Every ID's folder, guarded by one lock: an ID may be reassigned by any
// thread, so its text is only read, or copied out, under the lock. The texts
// are the keys of ids, whose nodes never move. Slots grow as IDs are first
// handed out, so the table holds no more than the IDs in use.
struct path_table {
    std::mutex lock;
    std::unordered_map<std::string, path_id> ids;
    std::vector<id_slot> slots = std::vector<id_slot>(1);   // slots[0] stands for none
    path_id oldest = 0, newest = 0;                         // ends of the reclaim order
};

// Never destroyed: other threads may still name files during exit.
path_table &table()
{
    static path_table *t = new path_table;
    return *t;
}

// The slot of an assigned ID, or none; the lock is held.
id_slot *assigned_slot(path_table &t, path_id id)
{
    if (id == 0 || id >= t.slots.size() || !t.slots[id].text)
        return nullptr;
    return &t.slots[id];
}

void unlink_walk(path_table &t, path_id id)
{
    id_slot &s = t.slots[id];
    (s.older ? t.slots[s.older].newer : t.oldest) = s.newer;
    (s.newer ? t.slots[s.newer].older : t.newest) = s.older;
    s.older = s.newer = 0;
}

void link_newest(path_table &t, path_id id)
{
    id_slot &s = t.slots[id];
    s.older = t.newest;
    s.newer = 0;
    (t.newest ? t.slots[t.newest].newer : t.oldest) = id;
    t.newest = id;
}

// The walk ID handed out longest ago that no walk holds open, or none. The
// IDs passed over are open walks, each holding a folder descriptor, so they
// are few.
path_id reclaimable(const path_table &t)
{
    for (path_id id = t.oldest; id; id = t.slots[id].newer) {
        if (t.slots[id].open_walks == 0)
            return id;
    }
    return 0;
}

// An unassigned ID: a new one while any is left, else a reclaimed walk ID
// whose folder is forgotten. None when every ID is permanent or open.
path_id free_id(path_table &t)
{
    if (t.slots.size() <= kMaxIds) {
        t.slots.emplace_back();
        return path_id(t.slots.size() - 1);
    }
    path_id id = reclaimable(t);
    if (!id)
        return 0;
    id_slot &s = t.slots[id];
    unlink_walk(t, id);
    t.ids.erase(t.ids.find(*s.text));
    s.text = nullptr;
    s.walk = false;
    return id;
}

// The ID of a folder by its canonical path, assigned on first sight; the lock
// is held. A walk ID asked for again as a walk ID counts as handed out now;
// asked for as a permanent one it becomes permanent. Fails when no ID is free.
bool id_for_canonical_locked(path_table &t, const std::string &canonical, id_kind kind, path_id *id)
{
    auto found = t.ids.find(canonical);
    if (found != t.ids.end()) {
        id_slot &s = t.slots[found->second];
        if (s.walk) {
            unlink_walk(t, found->second);
            if (kind == id_kind::walk)
                link_newest(t, found->second);
            else
                s.walk = false;
        }
        *id = found->second;
        return true;
    }
    path_id fresh = free_id(t);
    if (!fresh)
        return false;
    id_slot &s = t.slots[fresh];
    s.text = &t.ids.emplace(canonical, fresh).first->first;
    ++s.generation;
    s.walk = kind == id_kind::walk;
    if (s.walk)
        link_newest(t, fresh);
    *id = fresh;
    return true;
}

bool id_for_canonical(const std::string &canonical, path_id *id)
{
    path_table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return id_for_canonical_locked(t, canonical, id_kind::permanent, id);
}

// A folder's path as copied out under the lock, with the assignment it was
// copied from.
struct folder_copy {
    path_id id = 0;
    uint32_t generation = 0;
    std::string path;
};

bool copy_folder(path_id id, folder_copy *copy)
{
    path_table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const id_slot *s = assigned_slot(t, id);
    if (!s)
        return false;
    copy->id = id;
    copy->generation = s->generation;
    copy->path = *s->text;
    return true;
}

// The volume names and the info folder of the preferences folder each stands for.
struct volume {
    const char *name;
    const char *folder;
};
constexpr volume kVolumes[] = {
    {"Z58_VST:/", "VSTs"},
    {"Z58_VST3:/", "VST3s"},
    {"Z58_AU:/", "AudioUnits"},
};

// A name that may be joined to a folder: one path component, never a way out.
bool is_plain_name(const char *name)
{
    return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

bool entry_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string join(const std::string &folder, const char *name)
{
    if (!name || !*name)
        return folder;
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// Copies text into dst of size bytes; fails (leaving "") when it does not
// fit. No dst: nothing to fill, which is no failure.
bool copy_out(const std::string &text, char *dst, size_t size)
{
    return !dst || hostimpl::copy_text(text, dst, size);
}

bool is_real_folder(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The permanent ID of an existing folder by any path to it. Fails when it is
// not a folder or no ID is free.
bool id_for_folder(const std::string &path, path_id *id)
{
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    return real && is_folder(real.get()) && id_for_canonical(real.get(), id);
}

// A path next to or inside a folder's canonical path (its parent, or a plain
// name in it) that is a real folder, no link, is canonical as it stands: it
// needs no resolving component by component. The ID is permanent.
bool id_for_neighbour(const std::string &path, path_id *id)
{
    if (is_real_folder(path))
        return id_for_canonical(path, id);
    return id_for_folder(path, id);
}

// The ID of sub, a name in the copied parent folder. A real folder gets a
// walk ID while a walk of the parent (the same assignment the copy was made
// from) is open; a link's target, or anything outside a walk, a permanent one.
bool id_for_subfolder(const folder_copy &parent, const std::string &sub, path_id *id)
{
    if (!is_real_folder(sub))
        return id_for_folder(sub, id);
    path_table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const id_slot *s = assigned_slot(t, parent.id);
    bool in_walk = s && s->generation == parent.generation && s->open_walks > 0;
    return id_for_canonical_locked(t, sub, in_walk ? id_kind::walk : id_kind::permanent, id);
}

bool folder_of_id(path_id id, std::string *path)
{
    folder_copy copy;
    if (!copy_folder(id, &copy))
        return false;
    *path = std::move(copy.path);
    return true;
}

// Lexical normalisation of an absolute path: "//" and "/./" collapse, "/../"
// removes the component before it (never above the root), no trailing '/'.
std::string normalise(const std::string &path)
{
    std::vector<std::string> parts;
    for (std::string &part : hostimpl::path_components(path)) {
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
    }
    if (parts.empty())
        return "/";
    std::string out;
    for (const auto &part : parts)
        out += "/" + part;
    return out;
}

// A relative path below a volume must stay below it.
bool stays_inside(const std::string &relative)
{
    long depth = 0;
    for (const std::string &part : hostimpl::path_components(relative)) {
        if (part == "..")
            depth--;
        else if (!part.empty() && part != ".")
            depth++;
        if (depth < 0)
            return false;
    }
    return true;
}

// The preferences folder as an absolute path (a relative setting is taken
// from the working folder).
std::string prefs_folder()
{
    std::string prefs = hostimpl::setting_prefs_folder();
    if (!prefs.empty() && prefs[0] == '/')
        return normalise(prefs);
    char cwd[PATH_SIZE];
    if (!getcwd(cwd, sizeof cwd))
        return "";
    return normalise(std::string(cwd) + "/" + prefs);
}

// Resolves a volume name to its info folder; false when src names no volume.
bool resolve_volume(const char *src, std::string *out, bool *ok)
{
    for (const volume &v : kVolumes) {
        size_t len = strlen(v.name);
        if (strncmp(src, v.name, len) != 0)
            continue;
        std::string rest(src + len);
        std::string prefs = prefs_folder();
        *ok = !prefs.empty() && stays_inside(rest);
        if (*ok)
            *out = normalise(prefs + "/" + v.folder + "/" + rest);
        return true;
    }
    return false;
}

}  // namespace

namespace hostimpl {

bool is_folder(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool copy_text(const std::string &text, char *buffer, size_t size)
{
    if (size == 0)
        return false;
    if (text.size() >= size) {
        buffer[0] = '\0';
        return false;
    }
    memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

std::vector<std::string> path_components(const std::string &path)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        parts.push_back(path.substr(pos, next - pos));
        pos = next + 1;
    }
    return parts;
}

// Fails, holding nothing, when the ID names no folder or its path does not fit.
bool begin_folder_walk(path_id id, char *folder)
{
    path_table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    id_slot *s = assigned_slot(t, id);
    if (!s || !copy_out(*s->text, folder, PATH_SIZE))
        return false;
    ++s->open_walks;
    return true;
}

void end_folder_walk(path_id id)
{
    path_table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    id_slot *s = assigned_slot(t, id);
    if (s && s->open_walks > 0)
        --s->open_walks;
}

}  // namespace hostimpl

// Fails with *path untouched when the folder is missing and create is 0.
host_err preferences_path(const char *name, short create, path_id *path)
{
    std::string folder = prefs_folder();
    if (folder.empty() || !path)
        return HOST_ERR_GENERIC;
    if (name && *name) {
        if (!is_plain_name(name))
            return HOST_ERR_GENERIC;
        folder = join(folder, name);
    }
    if (create && host_make_folders(folder.c_str(), 0755) != 0)
        return HOST_ERR_GENERIC;
    path_id id = 0;
    if (!id_for_folder(folder, &id))
        return HOST_ERR_GENERIC;
    *path = id;
    return HOST_ERR_NONE;
}

// Fails with *path untouched when name is no sub-folder of parent.
host_err path_getpath(path_id parent, const char *name, path_id *path)
{
    folder_copy folder;
    path_id id = 0;
    if (!path || !is_plain_name(name) || !copy_folder(parent, &folder) ||
        !id_for_subfolder(folder, join(folder.path, name), &id))
        return HOST_ERR_GENERIC;
    *path = id;
    return HOST_ERR_NONE;
}

// Fails with *path untouched when the folder can neither be made nor found.
host_err path_createfolder(path_id parent, const char *name, path_id *path)
{
    std::string folder;
    if (!path || !is_plain_name(name) || !folder_of_id(parent, &folder))
        return HOST_ERR_GENERIC;
    std::string sub = join(folder, name);
    if (mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST)
        return HOST_ERR_GENERIC;
    path_id id = 0;
    if (!id_for_folder(sub, &id))
        return HOST_ERR_GENERIC;
    *path = id;
    return HOST_ERR_NONE;
}

// The root has the empty name and no parent.
host_err path_getname(path_id path, char *name, path_id *parent)
{
    std::string folder;
    if (!name || !folder_of_id(path, &folder))
        return HOST_ERR_GENERIC;
    if (folder == "/") {
        name[0] = '\0';
        if (parent)
            *parent = 0;
        return HOST_ERR_NONE;
    }
    size_t slash = folder.find_last_of('/');
    std::string own = folder.substr(slash + 1);
    std::string above = slash == 0 ? "/" : folder.substr(0, slash);
    if (!copy_out(own, name, NAME_SIZE))
        return HOST_ERR_GENERIC;
    if (parent) {
        path_id id = 0;
        *parent = id_for_neighbour(above, &id) ? id : 0;
    }
    return HOST_ERR_NONE;
}

long path_exists(path_id path, const char *name)
{
    std::string folder;
    if (!is_plain_name(name) || !folder_of_id(path, &folder))
        return 0;
    return entry_exists(join(folder, name)) ? 1 : 0;
}

// Removes a file (or a link); a folder is refused and left in place.
host_err path_deletefile(const char *name, path_id path)
{
    std::string folder;
    if (!is_plain_name(name) || !folder_of_id(path, &folder))
        return HOST_ERR_GENERIC;
    std::string file = join(folder, name);
    struct stat st;
    if (lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return HOST_ERR_GENERIC;
    bool removed = unlink(file.c_str()) == 0;
    hostcore::file_cache_forget(file.c_str());
    return removed ? HOST_ERR_NONE : HOST_ERR_GENERIC;
}

// Fails with fullpath "" when the name is refused or the path does not fit.
host_err path_topathname(path_id path, const char *name, char *fullpath)
{
    if (!fullpath)
        return HOST_ERR_GENERIC;
    fullpath[0] = '\0';
    bool whole_folder = !name || !*name;
    if (!whole_folder && !is_plain_name(name))
        return HOST_ERR_GENERIC;
    // Formed in place under the lock, without copies: this names every record
    // read and written, and another thread may reassign the ID once it is free.
    path_table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const id_slot *s = assigned_slot(t, path);
    if (!s)
        return HOST_ERR_GENERIC;
    const std::string &folder = *s->text;
    if (whole_folder)
        return copy_out(folder, fullpath, PATH_SIZE) ? HOST_ERR_NONE : HOST_ERR_GENERIC;
    size_t folder_length = folder.size();
    size_t slash = !folder.empty() && folder.back() == '/' ? 0 : 1;
    size_t name_length = strlen(name);
    if (folder_length + slash + name_length + 1 > PATH_SIZE)
        return HOST_ERR_GENERIC;
    memcpy(fullpath, folder.data(), folder_length);
    if (slash)
        fullpath[folder_length] = '/';
    memcpy(fullpath + folder_length + slash, name, name_length + 1);
    return HOST_ERR_NONE;
}

// Every style and type gives the absolute POSIX path; dst is "" on failure.
host_err path_nameconform(const char *src, char *dst, long style, long type)
{
    (void)style;
    (void)type;
    if (!dst)
        return HOST_ERR_GENERIC;
    std::string text = src ? src : "";
    dst[0] = '\0';
    std::string out;
    bool ok = false;
    if (resolve_volume(text.c_str(), &out, &ok)) {
        if (!ok)
            return HOST_ERR_GENERIC;
    } else {
        if (text.empty() || text[0] != '/')
            return HOST_ERR_GENERIC;
        out = normalise(text);
    }
    return copy_out(out, dst, PATH_SIZE) ? HOST_ERR_NONE : HOST_ERR_GENERIC;
}

// Fails with *path and filename untouched when the folder does not exist.
host_err path_frompathname(const char *fullpath, path_id *path, char *filename)
{
    char conformed[PATH_SIZE];
    if (!path || path_nameconform(fullpath, conformed, PATH_STYLE_HOST, PATH_TYPE_ABSOLUTE) != 0)
        return HOST_ERR_GENERIC;
    std::string full(conformed);
    path_id id = 0;
    if (is_folder(full)) {
        if (!id_for_folder(full, &id))
            return HOST_ERR_GENERIC;
        if (filename)
            filename[0] = '\0';
        *path = id;
        return HOST_ERR_NONE;
    }
    size_t slash = full.find_last_of('/');
    std::string name = full.substr(slash + 1);
    std::string folder = slash == 0 ? "/" : full.substr(0, slash);
    if (name.size() + 1 > NAME_SIZE || !id_for_folder(folder, &id))
        return HOST_ERR_GENERIC;
    copy_out(name, filename, NAME_SIZE);
    *path = id;
    return HOST_ERR_NONE;
}
