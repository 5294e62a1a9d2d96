// Fast scan of the VST and VST3 plug-in folders: one record per bundle, built
// from names alone; no plug-in is loaded.
#include <cstdio>
#include <cstring>

#include "entry/entry.h"
#include "scan/scan.h"

struct vst_family {
    const char *plugin_folder;   // sub-folder of the audio plug-ins folder; also the family word
    uint32_t bundle_type;
    const char *bundle_suffix;   // compared with case
    const char *record_suffix;
};

static const vst_family kFamilyVST = {"VST", TYPE_VSTBUNDLE, ".vst", ".vstinfo"};
static const vst_family kFamilyVST3 = {"VST3", TYPE_VST3BUNDLE, ".vst3", ".vst3info"};

constexpr long kLocalFolder = 0;
constexpr long kUserFolder = 1;
constexpr long kFolderListSize = 16;

static const vst_family &family_of(long vst3)
{
    return vst3 ? kFamilyVST3 : kFamilyVST;
}

// The visited-folder table is a set of path IDs; its keys are symbols, so each
// ID gets an interned text of its own.
static symbol *visited_key(path_id folder)
{
    char text[32];
    snprintf(text, sizeof text, "#vesper_folder %u", unsigned(folder));
    return gensym(text);
}

static bool was_visited(path_id folder)
{
    long long value = 0;
    return hashtab_lookuplong(s_scanned, visited_key(folder), &value) == 0;
}

static bool record_is_complete(const char *filename, path_id info_folder)
{
    dictionary *existing = nullptr;
    if (dictionary_read(filename, info_folder, &existing) != 0 || !existing)
        return false;
    bool complete = dictionary_hasentry(existing, ps_plug_name) && dictionary_hasentry(existing, ps_manu_name) &&
                    dictionary_hasentry(existing, ps_juce_id);
    object_free(existing);
    return complete;
}

// The folder that holds the bundle names the manufacturer, unless it is the
// format's own top folder name.
static void manufacturer_name(path_id folder, const vst_family &family, char *manu)
{
    path_id parent = 0;
    memset(manu, 0, NAME_SIZE);
    if (path_getname(folder, manu, &parent) != 0 || strcmp(manu, family.plugin_folder) == 0)
        memset(manu, 0, NAME_SIZE);
}

// Kept out of the recursive walk so that its buffers are not on every level's frame.
static __attribute__((noinline)) void handle_bundle(path_id folder, const char *entry, path_id info_folder,
                                                    linklist *names, const vst_family &family)
{
    char plug_name[NAME_SIZE];
    strncpy_zero(plug_name, entry, NAME_SIZE);
    char *dot = strrchr(plug_name, '.');
    if (!dot || strcmp(dot, family.bundle_suffix) != 0)
        return;
    *dot = '\0';

    char filename[NAME_SIZE];
    vesper_recordfilename(plug_name, false, family.record_suffix, filename);
    vesper_takename(names, filename);
    if (record_is_complete(filename, info_folder))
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
    if (path_nameconform(path, native, PATH_STYLE_NATIVE, PATH_TYPE_BOOT) == 0)
        dictionary_appendstring(record, ps_juce_id, native);
    dictionary_appendstring(record, ps_plug_name, plug_name);
    char manu[NAME_SIZE];
    manufacturer_name(folder, family, manu);
    dictionary_appendstring(record, ps_manu_name, manu);
    if (vesper_writerecord(record, filename, info_folder) != 0)
        cpost("could not write scanned %s plugin: %s\n", family.plugin_folder, filename);
    object_free(record);
}

// Sub-folders are walked this deep at the most: a chain of linked folders,
// each new to the walk, could otherwise recurse until the stack runs out.
constexpr long kMaxFolderDepth = 128;
static long s_depth = 0;

// The folder itself is walked even when seen before (a top folder reached from
// the other domain); only sub-folders are tested, which keeps link cycles finite.
void vesper_doscan_vst_plugs(path_id folder, path_id info_folder, linklist *names, long vst3)
{
    const vst_family &family = family_of(vst3);
    folder_walk *walk = path_openfolder(folder);
    if (!walk)
        return;
    hashtab_storelong(s_scanned, visited_key(folder), 0);
    char name[NAME_SIZE];
    uint32_t type = 0;
    while (path_foldernextfile(walk, &type, name, 0)) {
        if (type == TYPE_FOLDER) {
            path_id sub = 0;
            if (path_getpath(folder, name, &sub) != 0 || !sub || was_visited(sub))
                continue;
            if (s_depth >= kMaxFolderDepth) {
                cpost("vesper: %s folders nest deeper than %ld levels; %s is not walked\n",
                      family.plugin_folder, kMaxFolderDepth, name);
                continue;
            }
            ++s_depth;
            vesper_doscan_vst_plugs(sub, info_folder, names, vst3);
            --s_depth;
        } else if (type == family.bundle_type) {
            handle_bundle(folder, name, info_folder, names, family);
        }
    }
    path_closefolder(walk);
}

// -1 with list[0] 0 when the folder does not exist or cannot be named.
long vesper_getpath_forpluginsfolder(const char *subfolder, long user, path_id *list)
{
    list[0] = 0;
    fs_ref ref;
    short domain = user ? kUserDomain : kLocalDomain;
    if (FSFindFolder(domain, kAudioPlugInsFolderType, false, &ref) != 0)
        return -1;
    char path[PATH_SIZE];
    if (FSRefMakePath(&ref, path, PATH_SIZE) != 0)
        return -1;
    size_t length = strlen(path);
    const char *separator = length > 0 && path[length - 1] == '/' ? "" : "/";
    // A path cut short would name some other folder: refuse it instead.
    if (length + strlen(separator) + strlen(subfolder) >= size_t(PATH_SIZE))
        return -1;
    strncat_zero(path, separator, PATH_SIZE);
    strncat_zero(path, subfolder, PATH_SIZE);
    bool is_directory = false;
    if (FSPathMakeRef(path, &ref, &is_directory) != 0)
        return -1;
    path_id id = path_fromfsref(&ref);
    if (!id)
        return -1;
    list[0] = id;
    list[1] = 0;
    return 0;
}

static void scan_family(const path_id info_folder, linklist *names, long vst3)
{
    // The walk relies on the visited-folder table to end; start-up provides it.
    if (!info_folder || !names || !s_scanned)
        return;
    hashtab_clear(s_scanned);
    const long domains[] = {kLocalFolder, kUserFolder};
    for (long domain : domains) {
        path_id list[kFolderListSize] = {0};
        if (vesper_getpath_forpluginsfolder(family_of(vst3).plugin_folder, domain, list) != 0)
            continue;
        for (long i = 0; i < kFolderListSize && list[i]; ++i)
            vesper_doscan_vst_plugs(list[i], info_folder, names, vst3);
    }
}

void vesper_scanvsts(scan_context *context)
{
    scan_family(context->vst_folder, context->vst_names, 0);
}

void vesper_scanvst3s(scan_context *context)
{
    scan_family(context->vst3_folder, context->vst3_names, 1);
}
