// The scan context: info folders, the names of the records they hold, and the
// bookkeeping that deletes what no writer claimed.
#include <cstring>
#include <string_view>
#include <vector>

#include "infostore/infostore.h"

static void index_forget(linklist *names);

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
    // A new list may sit where a freed one was indexed.
    index_forget(names);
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

// The index beside a names list, so that a writer's lookup does not walk the
// list: each name's entries are chained in list order from the first still
// there, and a Fenwick tree over the entries still there turns an entry's
// position when the index was made into its present index. Each list keeps
// its own index for the run, since the writers move from one list to another
// and back; an index is made again when its list has changed other than
// through vesper_takename. A list changes only by appending and deleting, so a
// change behind the index's back shows in its size or in its last entry.
// The texts are copied into one block, found through an open-addressing table
// of each name's first position: no allocation per entry.
struct names_index {
    linklist *list = nullptr;
    long live = 0;
    long last = -1;               // original position of the last entry present
    std::vector<void *> items;    // by original position
    std::vector<char> present;
    std::vector<long> tree;       // Fenwick tree, 1-based, over presence
    std::vector<char> texts;      // every entry's text, each terminated
    std::vector<size_t> text_at;  // by original position, into texts
    std::vector<long> next_same;  // by original position: the next of that name, or -1
    std::vector<long> first;      // by a name's first position: its first entry present, or -1
    std::vector<long> slots;      // a name's first position, or -1; size a power of two
};

// A run has three lists; a few more slots cover callers that make their own.
// When all are taken, the oldest index goes.
constexpr size_t kIndexSlots = 8;
static names_index s_indexes[kIndexSlots];
static size_t s_next_slot = 0;

static names_index *index_of(linklist *names)
{
    for (names_index &index : s_indexes)
        if (index.list == names)
            return &index;
    return nullptr;
}

static void index_forget(linklist *names)
{
    if (names_index *index = index_of(names))
        *index = names_index();
}

static names_index &index_slot(linklist *names)
{
    if (names_index *index = index_of(names))
        return *index;
    for (names_index &index : s_indexes)
        if (!index.list)
            return index;
    names_index &oldest = s_indexes[s_next_slot];
    s_next_slot = (s_next_slot + 1) % kIndexSlots;
    return oldest;
}

static const char *item_text(void *item)
{
    return string_getptr(static_cast<string_object *>(item));
}

static const char *index_text(const names_index &index, long position)
{
    return index.texts.data() + index.text_at[size_t(position)];
}

// The table slot that holds the name's first position, or the empty slot where it would go.
static size_t index_probe(const names_index &index, std::string_view text)
{
    size_t mask = index.slots.size() - 1;
    size_t slot = std::hash<std::string_view>()(text) & mask;
    while (index.slots[slot] >= 0 && text != index_text(index, index.slots[slot]))
        slot = (slot + 1) & mask;
    return slot;
}

static void index_build(names_index &index, linklist *names)
{
    index = names_index();
    index.list = names;
    index.live = linklist_getsize(names);
    size_t count = size_t(index.live);
    index.items.resize(count);
    index.text_at.resize(count);
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        index.items[i] = linklist_getindex(names, long(i));
        const char *text = item_text(index.items[i]);
        bytes += (text ? strlen(text) : 0) + 1;
    }
    index.texts.reserve(bytes);
    size_t table = 16;
    while (table < 2 * count)
        table *= 2;
    index.slots.assign(table, -1);
    index.next_same.assign(count, -1);
    index.first.assign(count, -1);
    std::vector<long> tail(count, -1);
    for (size_t i = 0; i < count; ++i) {
        const char *text = item_text(index.items[i]);
        index.text_at[i] = index.texts.size();
        if (!text) {
            // No text is equal to no name: the entry is never taken.
            index.texts.push_back('\0');
            continue;
        }
        index.texts.insert(index.texts.end(), text, text + strlen(text) + 1);
        size_t slot = index_probe(index, text);
        long head = index.slots[slot];
        if (head < 0) {
            index.slots[slot] = long(i);
            index.first[i] = long(i);
            tail[i] = long(i);
        } else {
            index.next_same[size_t(tail[size_t(head)])] = long(i);
            tail[size_t(head)] = long(i);
        }
    }
    index.present.assign(count, 1);
    index.tree.assign(count + 1, 0);
    // All present: each node counts the positions it covers.
    for (long node = 1; node <= index.live; ++node)
        index.tree[size_t(node)] = node & -node;
    index.last = index.live - 1;
}

static bool index_describes(const names_index &index, linklist *names)
{
    if (index.list != names || index.live != linklist_getsize(names))
        return false;
    if (index.live == 0)
        return true;
    void *last = linklist_getindex(names, index.live - 1);
    const char *text = item_text(last);
    return last == index.items[size_t(index.last)] && text && strcmp(index_text(index, index.last), text) == 0;
}

// Entries still present at original positions 0..position.
static long index_present_upto(const names_index &index, long position)
{
    long count = 0;
    for (long node = position + 1; node > 0; node -= node & -node)
        count += index.tree[size_t(node)];
    return count;
}

static void index_remove(names_index &index, long position)
{
    for (long node = position + 1; node <= long(index.items.size()); node += node & -node)
        index.tree[size_t(node)]--;
    index.live--;
    index.present[size_t(position)] = 0;
    while (index.last >= 0 && !index.present[size_t(index.last)])
        index.last--;
}

// The present index of the first entry equal to filename, taken off the index;
// -1 when there is none. -2 when the list does not match the index.
static long index_take(names_index &index, linklist *names, const char *filename)
{
    long head = index.slots[index_probe(index, filename)];
    if (head < 0 || index.first[size_t(head)] < 0)
        return -1;
    long position = index.first[size_t(head)];
    long present = index_present_upto(index, position) - 1;
    void *item = linklist_getindex(names, present);
    const char *text = item == index.items[size_t(position)] ? item_text(item) : nullptr;
    if (!text || strcmp(text, filename) != 0)
        return -2;
    index.first[size_t(head)] = index.next_same[size_t(position)];
    index_remove(index, position);
    return present;
}

static long index_find(linklist *names, const char *filename)
{
    names_index &index = index_slot(names);
    if (!index_describes(index, names))
        index_build(index, names);
    long present = index_take(index, names, filename);
    if (present == -2) {
        index_build(index, names);
        present = index_take(index, names, filename);
    }
    return present;
}

// The first entry equal to filename goes; the others keep their order. The
// index gives the same entry as linklist_findfirst with vesper_find_byfilename.
void vesper_takename(linklist *names, const char *filename)
{
    if (!names || !filename)
        return;
    long index = index_find(names, filename);
    if (index == -2) {
        // The list cannot be indexed as it is; search it plainly.
        void *found = nullptr;
        index_forget(names);
        index = linklist_findfirst(names, &found, vesper_find_byfilename, const_cast<char *>(filename));
    }
    if (index >= 0 && linklist_deleteindex(names, index) != 0)
        index_forget(names);
}

void vesper_keepall(linklist *names, const char *format_word, const char *what, const char *reason)
{
    if (names) {
        for (long i = linklist_getsize(names) - 1; i >= 0; --i)
            linklist_deleteindex(names, i);
        index_forget(names);
    }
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

static void cleanup_names(linklist *names, path_id folder, const info_format &format, long delete_flag)
{
    vesper_report_writefailures(folder, format.word);
    if (!names)
        return;
    index_forget(names);
    if (delete_flag) {
        long count = linklist_getsize(names);
        for (long i = 0; i < count; ++i) {
            const char *name = string_getptr(static_cast<string_object *>(linklist_getindex(names, i)));
            if (name)
                path_deletefile(name, folder);
        }
    }
    object_free(names);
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
