// The blacklist file of an info folder: the plug-ins the scanner gave up on.
#include <cstring>

#include "base/symbols.h"
#include "base/text.h"
#include "import/import.h"
#include "infostore/infostore.h"
#include "scan/scan.h"

static const char kAUPrefix[] = "AudioUnit:";
constexpr size_t kAUPrefixLength = sizeof kAUPrefix - 1;
constexpr size_t kCodeChars = 4;

void vesper_blacklist_delete(path_id info_folder)
{
    if (path_exists(info_folder, kBlacklistFile) == 1)
        path_deletefile(kBlacklistFile, info_folder);
}

// The next count characters of a code text (as vesper_au_codechar reads them)
// into *code, first the most significant, and *cursor past them; false when
// the text ends first.
static bool next_chars(const char **cursor, const char *end, size_t count, uint32_t *code)
{
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        uint8_t byte = 0;
        size_t used = vesper_au_codechar(*cursor, size_t(end - *cursor), &byte);
        if (used == 0)
            return false;
        *cursor += used;
        value = (value << 8) | byte;
    }
    *code = value;
    return true;
}

// "type,subtype,manufacturer" after the '/': three codes of four characters
// at fixed places, with one character between them that is not looked at.
static bool fixed_codes(const char *codes, audio_component_description *desc)
{
    const char *end = codes + strlen(codes);
    uint32_t separator = 0;
    return next_chars(&codes, end, kCodeChars, &desc->componentType) &&
           next_chars(&codes, end, 1, &separator) &&
           next_chars(&codes, end, kCodeChars, &desc->componentSubType) &&
           next_chars(&codes, end, 1, &separator) &&
           next_chars(&codes, end, kCodeChars, &desc->componentManufacturer);
}

// The registered component's plug-in name for an AudioUnit id; false when the
// id is no AudioUnit id, names nothing registered, or gives no usable name.
static bool au_entry(const char *id, char *out)
{
    if (strncmp(id, kAUPrefix, kAUPrefixLength) != 0)
        return false;
    const char *slash = strchr(id, '/');
    audio_component_description desc = {};
    if (!slash || !fixed_codes(slash + 1, &desc))
        return false;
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

// Whether name is in folder, or may be: a folder that cannot be opened (its
// mode, its owner) hides what it holds.
static bool may_exist(path_id folder, const char *name)
{
    if (name[0] == '\0' || path_exists(folder, name) == 1)
        return true;
    folder_walk *walk = path_openfolder(folder);
    if (!walk)
        return true;
    path_closefolder(walk);
    return false;
}

// A path that the host cannot split may still name a bundle that is there,
// below a folder that cannot be looked into: when the nearest path above it
// that the host can split may exist, the bundle is hidden, not gone.
static bool hidden_below_existing(const char *id)
{
    char path[PATH_SIZE];
    strncpy_zero(path, id, PATH_SIZE);
    for (char *slash; (slash = strrchr(path, '/')) && slash != path;) {
        *slash = '\0';
        path_id folder = 0;
        char name[NAME_SIZE] = "";
        if (path_frompathname(path, &folder, name) == 0)
            return may_exist(folder, name);
    }
    return false;
}

// The entry that the id names: an AudioUnit id's registered plug-in name, or
// the file name of the id taken as a path; false when it names neither. An
// installed plug-in bundle is a folder, which the host's split names with an
// empty file name; the bundle's own name is then the entry, not "". A bundle
// hidden below a folder that cannot be looked into keeps its name too, so
// that a folder's mode does not change the blacklist.
static bool named_entry(const char *id, char *out)
{
    if (au_entry(id, out))
        return true;
    path_id folder = 0;
    char filename[NAME_SIZE] = "";
    if (path_frompathname(id, &folder, filename) != 0)
        return id[0] == '/' && hidden_below_existing(id) && last_component(id, out);
    if (filename[0] == '\0')
        return last_component(id, out);
    strncpy_zero(out, filename, NAME_SIZE);
    return true;
}

// The id is looked up as it stands, since a path's bytes are the file's own.
// The entry is then made UTF-8, cut before a character that would pass the
// buffer: the host writes no blacklist that holds a text that is not UTF-8,
// and one such id would cost every other entry.
void vesper_blacklist_entry(const char *id, char *out)
{
    char named[NAME_SIZE];
    host_utf8_make_valid(named_entry(id, named) ? named : id, out, NAME_SIZE);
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
    dictionary *blacklist = dictionary_new();
    if (!blacklist)
        return;
    atomarray *entries = blacklist_entries(blacklisted);
    if (entries) {
        // The dictionary owns the array once it holds it; until then it is ours.
        if (dictionary_appendatomarray(blacklist, ps_blacklist, entries) == 0)
            dictionary_write(blacklist, kBlacklistFile, info_folder);
        else
            object_free(entries);
    }
    object_free(blacklist);
}
