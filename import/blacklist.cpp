// The blacklist file of an info folder: the plug-ins the scanner gave up on.
#include <cstring>

#include "entry/entry.h"
#include "import/import.h"
#include "infostore/infostore.h"
#include "scan/scan.h"

const char *const kBlacklistFile = "_Blacklisted.json";

static const char kAUPrefix[] = "AudioUnit:";
constexpr size_t kAUPrefixLength = sizeof kAUPrefix - 1;
// "type,subtype,manufacturer" after the '/': three codes and two separators.
constexpr size_t kAUCodesLength = 14;

void vesper_blacklist_delete(path_id info_folder)
{
    if (path_exists(info_folder, kBlacklistFile) == 1)
        path_deletefile(kBlacklistFile, info_folder);
}

// The registered component's plug-in name for an AudioUnit id; false when the
// id is no AudioUnit id, names nothing registered, or gives no usable name.
static bool au_entry(const char *id, char *out)
{
    if (strncmp(id, kAUPrefix, kAUPrefixLength) != 0)
        return false;
    const char *slash = strchr(id, '/');
    if (!slash || strlen(slash + 1) < kAUCodesLength)
        return false;
    // The codes sit at fixed places; the separators between them are not read.
    audio_component_description desc = {};
    desc.componentType = vesper_au_code(slash + 1, 4);
    desc.componentSubType = vesper_au_code(slash + 6, 4);
    desc.componentManufacturer = vesper_au_code(slash + 11, 4);
    audio_component comp = AudioComponentFindNext(nullptr, &desc);
    if (!comp)
        return false;
    char name[PATH_SIZE], manu[NAME_SIZE], plug[NAME_SIZE];
    if (vesper_au_copyname(comp, name) != 0)
        return false;
    vesper_au_splitname(name, manu, plug);
    if (plug[0] == '\0')
        return false;
    strncpy_zero(out, plug, NAME_SIZE);
    return true;
}

// The last component of a path, trailing '/' left out; false when there is none.
static bool last_component(const char *path, char *out)
{
    size_t end = strlen(path);
    while (end > 0 && path[end - 1] == '/')
        --end;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/')
        --start;
    if (start == end)
        return false;
    vesper_copy_utf8_bounded(out, path + start, end - start, NAME_SIZE);
    return true;
}

// An installed plug-in bundle is a folder, which the host's split names with
// an empty file name; the bundle's own name is then the entry, not "".
void vesper_blacklist_entry(const char *id, char *out)
{
    out[0] = '\0';
    if (au_entry(id, out))
        return;
    path_id folder = 0;
    char filename[NAME_SIZE] = "";
    if (path_frompathname(id, &folder, filename) == 0) {
        if (filename[0] != '\0')
            strncpy_zero(out, filename, NAME_SIZE);
        else if (!last_component(id, out))
            vesper_copy_utf8_bounded(out, id, strlen(id), NAME_SIZE);
        return;
    }
    // A cut inside a character would make the entry no text, and the host
    // writes no blacklist that holds one.
    vesper_copy_utf8_bounded(out, id, strlen(id), NAME_SIZE);
}

// The id of a BLACKLISTED element, or none when it has no id or an empty one.
static char *element_id(xmltree_element *element)
{
    xmltree_node *node = xmltree_element_getattributenode(element, "id");
    char *id = node ? xmltree_node_getnodevalasstring(node) : nullptr;
    if (id && id[0] == '\0') {
        sysmem_freeptr(id);
        return nullptr;
    }
    return id;
}

// Entries are symbols: the host's dictionary file keeps the texts of an array
// as symbols, so an entry reads back as it was written.
static void append_entry(atomarray *entries, const char *text)
{
    atom value;
    atom_setsym(&value, gensym(text));
    atomarray_appendatom(entries, &value);
}

static atomarray *blacklist_entries(linklist *blacklisted)
{
    atomarray *entries = atomarray_new(0, nullptr);
    if (!entries)
        return nullptr;
    atomarray_flags(entries, 1);
    long count = linklist_getsize(blacklisted);
    for (long i = 0; i < count; ++i) {
        auto *element = static_cast<xmltree_element *>(linklist_getindex(blacklisted, i));
        char *id = element ? element_id(element) : nullptr;
        if (!id)
            continue;
        char entry[NAME_SIZE];
        vesper_blacklist_entry(id, entry);
        append_entry(entries, entry);
        sysmem_freeptr(id);
    }
    return entries;
}

// Nothing is written when the dictionary or its array cannot be made.
void vesper_blacklist_write(linklist *blacklisted, path_id info_folder)
{
    static symbol *const s_blacklist = gensym("blacklist");
    dictionary *blacklist = dictionary_new();
    if (!blacklist)
        return;
    atomarray *entries = blacklist_entries(blacklisted);
    if (entries) {
        // The dictionary owns the array once it holds it; until then it is ours.
        if (dictionary_appendatomarray(blacklist, s_blacklist, entries) == 0)
            dictionary_write(blacklist, kBlacklistFile, info_folder);
        else
            object_free(entries);
    }
    object_free(blacklist);
}
