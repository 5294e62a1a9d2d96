// The scan context: info folders, the names of the records they hold, and the
// bookkeeping that deletes what no writer claimed.
#include <cstring>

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

// No folder: *field is 0 and no list. A folder that does not open gives an
// empty list, so records are still written and none is deleted.
linklist *vesper_getinfonames(const char *folder, uint32_t type, path_id *field)
{
    *field = find_or_create_infofolder(folder);
    if (!*field)
        return nullptr;
    linklist *names = linklist_new();
    if (!names) {
        *field = 0;
        return nullptr;
    }
    folder_walk *walk = path_openfolder(*field);
    if (!walk)
        return names;
    char name[NAME_SIZE];
    uint32_t entry_type = 0;
    while (path_foldernextfile(walk, &entry_type, name, 0)) {
        if (entry_type != type)
            continue;
        string_object *entry = string_new(name);
        if (entry && linklist_append(names, entry) < 0)
            object_free(entry);
    }
    path_closefolder(walk);
    return names;
}

long vesper_find_byfilename(void *item, void *name)
{
    const char *text = string_getptr(static_cast<string_object *>(item));
    return text && strcmp(text, static_cast<const char *>(name)) == 0 ? 1 : 0;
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

static names_index *indexed_infonames(const info_format &format, path_id *field)
{
    names_index *names = names_index_new(vesper_getinfonames(format.folder, format.type, field));
    if (!names)
        *field = 0;
    return names;
}

scan_context *vesper_context_new(void)
{
    auto *context = static_cast<scan_context *>(sysmem_newptr(sizeof(scan_context)));
    if (!context)
        return nullptr;
    // The writers read most records twice; the host reads each once per context.
    dictionary_filecache_begin();
    context->vst_names = indexed_infonames(kInfoVST, &context->vst_folder);
    context->vst3_names = indexed_infonames(kInfoVST3, &context->vst3_folder);
    context->au_names = indexed_infonames(kInfoAU, &context->au_folder);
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
        long count = linklist_getsize(names->list);
        for (long i = 0; i < count; ++i) {
            const char *name = string_getptr(static_cast<string_object *>(linklist_getindex(names->list, i)));
            if (name)
                path_deletefile(name, folder);
        }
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
    dictionary_filecache_end();
}
