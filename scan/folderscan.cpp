// Fast scan of the VST and VST3 plug-in folders: one record per bundle, built
// from names alone; no plug-in is loaded.
#include <bitset>
#include <cstdio>
#include <cstring>

#include "base/state.h"
#include "base/symbols.h"
#include "scan/scan.h"
#include "scan/walkrules.h"

constexpr long kLocalFolder = 0;
constexpr long kUserFolder = 1;
constexpr long kFolderListSize = 16;
// Folders above a link's target that are looked at, at the most.
constexpr long kMaxPathLevels = 1024;

static const vst_family &family_of(long vst3)
{
    return vst3 ? kFamilyVST3 : kFamilyVST;
}

// One format's walk: what every level needs, and the first reason, if any,
// why some folder of it could not be walked, in which case the run deletes
// none of the format's records.
struct vst_walk {
    const vst_family *family;
    path_id info_folder;
    names_index *names;
    long depth;
    char incomplete[PATH_SIZE];
};

// The reason reads "<what> <path>", and ": <why>" when there is a why. Kept
// out of the recursive walk, as handle_bundle is.
static __attribute__((noinline)) void walk_incomplete(vst_walk *walk, const char *what, path_id folder, const char *name,
                            const char *why = nullptr)
{
    if (walk->incomplete[0])
        return;
    char path[PATH_SIZE] = "";
    path_topathname(folder, name, path);
    strncpy_zero(walk->incomplete, what, PATH_SIZE);
    strncat_zero(walk->incomplete, " ", PATH_SIZE);
    strncat_zero(walk->incomplete, path, PATH_SIZE);
    if (why) {
        strncat_zero(walk->incomplete, ": ", PATH_SIZE);
        strncat_zero(walk->incomplete, why, PATH_SIZE);
    }
}

// The visited-folder table holds the walk's roots: the top folders and the
// targets of linked folders. A plain sub-folder is reached only from its own
// parent, so it needs no entry, and its path ID need not outlive its walk.
static symbol *visited_key(path_id folder)
{
    char text[32];
    snprintf(text, sizeof text, "#vesper_folder %u", unsigned(folder));
    return gensym(text);
}

// The path IDs this format's scan stored in the table, so that asking about
// a folder never stored, as every plain sub-folder is, interns no key: a
// symbol made only to be looked up once would stay for the whole process.
static std::bitset<size_t(1) << (8 * sizeof(path_id))> s_marked;

static bool was_visited(path_id folder)
{
    long long value = 0;
    return s_marked.test(folder) && hashtab_lookuplong(s_scanned, visited_key(folder), &value) == 0;
}

static void mark_visited(path_id folder)
{
    hashtab_storelong(s_scanned, visited_key(folder), 0);
    s_marked.set(folder);
}

static void clear_visited(void)
{
    hashtab_clear(s_scanned);
    s_marked.reset();
}

// A plain sub-folder's own path is its parent's path and its name; a linked
// one's is its target's.
static bool is_plain_subfolder(path_id folder, const char *name, path_id sub)
{
    char as_walked[PATH_SIZE], own[PATH_SIZE];
    return path_topathname(folder, name, as_walked) == 0 && path_topathname(sub, "", own) == 0 &&
           strcmp(as_walked, own) == 0;
}

// A link's target is walked already, or will be, when it or a folder above it
// is a root: then the target is reached through plain folders from that root.
static bool root_covers(path_id target)
{
    for (long level = 0; target && level < kMaxPathLevels; ++level) {
        if (was_visited(target))
            return true;
        char name[NAME_SIZE];
        path_id parent = 0;
        if (path_getname(target, name, &parent) != 0)
            return false;
        target = parent;
    }
    return false;
}

// A record that holds a name, a manufacturer and an identifier stays as it
// is, whatever their values.
static bool can_keep_record(const char *filename, path_id info_folder)
{
    dictionary *existing = nullptr;
    if (vesper_readrecord(filename, info_folder, &existing) != 0 || !existing)
        return false;
    bool complete = dictionary_hasentry(existing, ps_plug_name) && dictionary_hasentry(existing, ps_manu_name) &&
                    dictionary_hasentry(existing, ps_juce_id);
    object_free(existing);
    return complete;
}

// The folder that holds the bundle names the manufacturer, by the name under
// which the walk entered it (a linked folder's own name, not its target's),
// unless that is the format's own top folder name.
static void manufacturer_name(const char *walked_name, const vst_family &family, char *manu)
{
    if (strcmp(walked_name, family.plugin_folder) == 0)
        manu[0] = '\0';
    else
        host_utf8_make_valid(walked_name, manu, NAME_SIZE);
}

// An entry that the walk's verdict takes for a bundle: its suffix, from the
// last '.', is exact. Kept out of the recursive walk so that its buffers are
// not on every level's frame.
static __attribute__((noinline)) void handle_bundle(const vst_walk *walk, path_id folder, const char *walked_name,
                                                    const char *entry)
{
    const vst_family &family = *walk->family;
    char plug_name[NAME_SIZE];
    strncpy_zero(plug_name, entry, NAME_SIZE);
    char *dot = strrchr(plug_name, '.');
    if (!dot)
        return;
    *dot = '\0';
    // The record holds UTF-8 whatever bytes the bundle's name has, and its
    // file is named by the same text, as the import names it. A name that is
    // UTF-8 already stays as it is, so the next run finds the same file.
    char shown_name[NAME_SIZE];
    host_utf8_make_valid(plug_name, shown_name, NAME_SIZE);

    char filename[NAME_SIZE];
    vesper_recordfilename(shown_name, false, family.info->suffix, filename);
    vesper_takename(walk->names, filename);
    if (can_keep_record(filename, walk->info_folder))
        return;

    char path[PATH_SIZE];
    if (path_topathname(folder, entry, path) != 0) {
        cpost("could not scan %s plugin: %s\n", family.plugin_folder, entry);
        return;
    }
    dictionary *record = dictionary_new();
    if (!record)
        return;
    char native[PATH_SIZE];
    if (path_nameconform(path, native, PATH_STYLE_NATIVE, PATH_TYPE_BOOT) == 0) {
        char identifier[PATH_SIZE];
        host_utf8_make_valid(native, identifier, PATH_SIZE);
        dictionary_appendstring(record, ps_juce_id, identifier);
    }
    dictionary_appendstring(record, ps_plug_name, shown_name);
    char manu[NAME_SIZE];
    manufacturer_name(walked_name, family, manu);
    dictionary_appendstring(record, ps_manu_name, manu);
    if (vesper_writerecord(record, filename, walk->info_folder) != 0)
        cpost("could not write scanned %s plugin: %s\n", family.plugin_folder, filename);
    object_free(record);
}

static void walk_subfolder(vst_walk *walk, path_id folder, const char *name);

// What lies below the bound is not walked, so the walk is not complete.
static __attribute__((noinline)) void walk_too_deep(vst_walk *walk, path_id folder, const char *name)
{
    char what[64];
    snprintf(what, sizeof what, "folders nest deeper than %ld levels at", kMaxFolderDepth);
    walk_incomplete(walk, what, folder, name);
}

// Walks one folder, entered under walked_name. The folder itself is not
// tested against the visited-folder table: its caller decided to walk it.
void vesper_doscan_vst_plugs(vst_walk *walk, path_id folder, const char *walked_name)
{
    // A folder that exists but does not open, or cannot be read to its end,
    // hides plug-ins whose records must not be taken for stale.
    int error = 0;
    folder_walk *entries = path_openfolder_error(folder, &error);
    if (!entries) {
        walk_incomplete(walk, "cannot open", folder, "", strerror(error));
        return;
    }
    char name[NAME_SIZE];
    uint32_t type = 0;
    while (path_foldernextfile(entries, &type, name, 0)) {
        // Every other entry is passed over.
        const walk_verdict verdict = vesper_walk_verdict(*walk->family, type, name);
        if (verdict == kWalkFolder)
            walk_subfolder(walk, folder, name);
        else if (verdict == kWalkBundle)
            handle_bundle(walk, folder, walked_name, name);
    }
    error = path_folderwalk_error(entries);
    if (error)
        walk_incomplete(walk, "cannot read", folder, "", strerror(error));
    path_closefolder(entries);
}

// A plain sub-folder is walked unless it is a root itself; a linked one only
// when no root covers its target, and it becomes a root then, so that a loop
// of links ends and no folder is walked twice.
static void walk_subfolder(vst_walk *walk, path_id folder, const char *name)
{
    path_id sub = 0;
    if (path_getpath(folder, name, &sub) != 0 || !sub) {
        walk_incomplete(walk, "no path ID for", folder, name);
        return;
    }
    bool plain = is_plain_subfolder(folder, name, sub);
    if (plain ? was_visited(sub) : root_covers(sub))
        return;
    if (walk->depth >= kMaxFolderDepth) {
        walk_too_deep(walk, folder, name);
        return;
    }
    // Marked only when it is walked, so that a shorter way to it still can be.
    if (!plain)
        mark_visited(sub);
    ++walk->depth;
    vesper_doscan_vst_plugs(walk, sub, name);
    --walk->depth;
}

// Why a plug-in folder could not be located.
enum folder_lookup { kFolderFound, kFolderAbsent, kFolderNoId, kFolderHidden };

// kFolderAbsent when the folder does not exist, is no folder, or cannot be
// named; kFolderNoId when it exists but the host has no path ID for it;
// kFolderHidden when a folder on its path cannot be searched, so that it may
// be there with every plug-in in it.
static folder_lookup locate_pluginsfolder(const char *subfolder, long user, path_id *list)
{
    list[0] = 0;
    fs_ref ref;
    short domain = user ? kUserDomain : kLocalDomain;
    if (int err = FSFindFolder(domain, kAudioPlugInsFolderType, false, &ref); err != 0)
        return err == kCannotLook ? kFolderHidden : kFolderAbsent;
    char path[PATH_SIZE];
    if (FSRefMakePath(&ref, path, PATH_SIZE) != 0)
        return kFolderAbsent;
    size_t length = strlen(path);
    const char *separator = length > 0 && path[length - 1] == '/' ? "" : "/";
    // A path cut short would name some other folder: refuse it instead.
    if (length + strlen(separator) + strlen(subfolder) >= size_t(PATH_SIZE))
        return kFolderAbsent;
    strncat_zero(path, separator, PATH_SIZE);
    strncat_zero(path, subfolder, PATH_SIZE);
    bool is_directory = false;
    if (int err = FSPathMakeRef(path, &ref, &is_directory); err != 0)
        return err == kCannotLook ? kFolderHidden : kFolderAbsent;
    if (!is_directory)
        return kFolderAbsent;
    path_id id = path_fromfsref(&ref);
    if (!id)
        return kFolderNoId;
    list[0] = id;
    list[1] = 0;
    return kFolderFound;
}

// -1 with list[0] 0 when the folder does not exist or cannot be named.
long vesper_getpath_forpluginsfolder(const char *subfolder, long user, path_id *list)
{
    return locate_pluginsfolder(subfolder, user, list) == kFolderFound ? 0 : -1;
}

// Every top folder is walked, even one reached before from the other domain;
// it is a root of the visited-folder table from then on.
static void scan_family(const path_id info_folder, names_index *names, long vst3)
{
    if (!info_folder || !names)
        return;
    const vst_family &family = family_of(vst3);
    const char *what = vst3 ? "the VST3 plug-in folders" : "the VST plug-in folders";
    // The walk relies on the visited-folder table to end; start-up provides it.
    if (!s_scanned) {
        vesper_keepall(names, family.plugin_folder, what, "the visited-folder table could not be made");
        return;
    }
    clear_visited();
    vst_walk walk = {&family, info_folder, names, 0, ""};
    const long domains[] = {kLocalFolder, kUserFolder};
    for (long domain : domains) {
        path_id list[kFolderListSize] = {0};
        const char *which = domain == kUserFolder ? "user" : "local";
        folder_lookup found = locate_pluginsfolder(family.plugin_folder, domain, list);
        if (found == kFolderNoId && !walk.incomplete[0])
            snprintf(walk.incomplete, sizeof walk.incomplete, "no path ID for the %s plug-in folder", which);
        else if (found == kFolderHidden && !walk.incomplete[0])
            snprintf(walk.incomplete, sizeof walk.incomplete,
                     "cannot reach the %s plug-in folder: a folder on its path cannot be searched", which);
        for (long i = 0; i < kFolderListSize && list[i]; ++i) {
            mark_visited(list[i]);
            vesper_doscan_vst_plugs(&walk, list[i], family.plugin_folder);
        }
    }
    if (walk.incomplete[0])
        vesper_keepall(names, family.plugin_folder, what, walk.incomplete);
}

void vesper_scanvsts(scan_context *context)
{
    scan_family(context->vst_folder, context->vst_names, 0);
}

void vesper_scanvst3s(scan_context *context)
{
    scan_family(context->vst3_folder, context->vst3_names, 1);
}
