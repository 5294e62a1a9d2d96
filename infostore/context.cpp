// The scan context: info folders, the names of the records they hold, and the
// bookkeeping that deletes what no writer claimed.
#include "infostore/infostore.h"
#include "infostore/namesindex.h"

static path_id preferences_folder(void)
{
    path_id preferences = 0;
    if (preferences_path("", 1, &preferences) != 0)
        return 0;
    return preferences;
}

static path_id find_or_create_infofolder(const char *folder)
{
    path_id preferences = preferences_folder();
    if (!preferences)
        return 0;
    path_id field = 0;
    if (path_getpath(preferences, folder, &field) != 0 || field == 0) {
        field = 0;
        if (path_createfolder(preferences, folder, &field) != 0)
            field = 0;
    }
    return field;
}

// Adds each entry of the folder whose type is the record type to names, in
// the host's order; sub-folders are not entered. A folder that does not
// open has no entries. False when memory runs out.
static bool walk_infonames(path_id folder, uint32_t type, names_index *names)
{
    folder_walk *walk = path_openfolder(folder);
    if (!walk)
        return true;
    bool all = true;
    char name[NAME_SIZE];
    uint32_t entry_type = 0;
    while (all && path_foldernextfile(walk, &entry_type, name, 0)) {
        if (entry_type == type)
            all = names_index_add(names, name);
    }
    path_closefolder(walk);
    return all;
}

// No folder: *field is 0 and no list. A folder that does not open gives an
// empty list, so records are still written and none is deleted. A list that
// cannot hold every name is no list: *field is 0 then, and the format is
// skipped as one whose folder cannot be had.
names_index *vesper_getinfonames(const char *folder, uint32_t type, path_id *field)
{
    *field = find_or_create_infofolder(folder);
    if (!*field)
        return nullptr;
    names_index *names = names_index_new();
    if (!names || !walk_infonames(*field, type, names)) {
        names_index_free(names);
        *field = 0;
        return nullptr;
    }
    return names;
}

void vesper_takename(names_index *names, const char *filename)
{
    if (names && filename)
        names_index_take(names, filename);
}

void vesper_keepall(names_index *names, const char *format_word, const char *what, const char *reason)
{
    if (names)
        names_index_clear(names);
    cpost("vesper: %s could not be scanned completely (%s); no %s record is deleted this time\n", what, reason,
          format_word);
}

scan_context *vesper_context_new(void)
{
    auto *context = static_cast<scan_context *>(sysmem_newptr(sizeof(scan_context)));
    if (!context)
        return nullptr;
    context->vst_names = vesper_getinfonames(kInfoVST.folder, kInfoVST.type, &context->vst_folder);
    context->vst3_names = vesper_getinfonames(kInfoVST3.folder, kInfoVST3.type, &context->vst3_folder);
    context->au_names = vesper_getinfonames(kInfoAU.folder, kInfoAU.type, &context->au_folder);
    return context;
}

void vesper_addpaths(scan_context *context)
{
    const path_id folders[] = {context->vst_folder, context->vst3_folder, context->au_folder};
    for (path_id folder : folders) {
        if (!folder)
            continue;
        char path[PATH_SIZE] = "";
        path_topathname(folder, "", path);
        path_addnamed(1, path, 1, 0);
    }
}

static void cleanup_names(names_index *names, path_id folder, const info_format &format, long delete_flag)
{
    vesper_report_writefailures(folder, format.word);
    if (!names)
        return;
    if (delete_flag) {
        size_t cursor = 0;
        for (const char *name; (name = names_index_next(names, &cursor));)
            path_deletefile(name, folder);
    }
    names_index_free(names);
}

// Whatever is still on a list was claimed by no writer of this run: a stale record.
void vesper_context_cleanup(scan_context *context, long delete_flag)
{
    if (!context)
        return;
    cleanup_names(context->vst_names, context->vst_folder, kInfoVST, delete_flag);
    cleanup_names(context->vst3_names, context->vst3_folder, kInfoVST3, delete_flag);
    cleanup_names(context->au_names, context->au_folder, kInfoAU, delete_flag);
    sysmem_freeptr(context);
}
