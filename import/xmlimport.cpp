// Import of one known-plug-ins file (JUCE's KnownPluginList form) into
// plug-in info records.
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "entry/entry.h"
#include "import/import.h"
#include "infostore/infostore.h"

// The formats the scanner writes, matched exactly; anything else is ignored.
struct import_row {
    const char *format;
    const info_format *info;
};
static const import_row kImportRows[] = {
    {"VST", &kInfoVST},
    {"VST3", &kInfoVST3},
    {"AudioUnit", &kInfoAU},
};
constexpr size_t kImportRowCount = sizeof kImportRows / sizeof kImportRows[0];

// What the import reads of a PLUGIN element; each text is the host's, or none
// when the attribute is missing.
struct plugin_attrs {
    char *name, *category, *file, *format, *manufacturer, *uid;
};

// Distinct categories per shared name, so that every element's category
// count comes from one pass over the file, however many names are shared.
typedef std::unordered_map<symbol *, std::unordered_set<symbol *>> category_table;

// State of one import call.
struct import_run {
    path_id prefs;
    linklist *names;
    hashtab *name_counts;
    category_table categories;
    path_id folders[kImportRowCount];   // looked up on first use
};

static char *element_attr(xmltree_element *element, const char *name)
{
    xmltree_node *node = xmltree_element_getattributenode(element, name);
    return node ? xmltree_node_getnodevalasstring(node) : nullptr;
}

static const char *text_or_empty(const char *text)
{
    return text ? text : "";
}

static xmltree_element *element_at(linklist *elements, long index)
{
    return static_cast<xmltree_element *>(linklist_getindex(elements, index));
}

hashtab *vesper_xml_getnamecounts(linklist *elements)
{
    hashtab *counts = hashtab_new(0);
    if (!counts)
        return nullptr;
    long size = linklist_getsize(elements);
    for (long i = 0; i < size; ++i) {
        char *name = element_attr(element_at(elements, i), "name");
        if (!name)
            continue;
        symbol *key = gensym(name);
        long long count = 0;
        hashtab_lookuplong(counts, key, &count);
        hashtab_storelong(counts, key, count + 1);
        sysmem_freeptr(name);
    }
    return counts;
}

// Elements without a category add nothing; -1 when the table cannot be made.
long vesper_xml_getcatcountforname(linklist *elements, const char *name)
{
    hashtab *categories = hashtab_new(0);
    if (!categories)
        return -1;
    long size = linklist_getsize(elements);
    for (long i = 0; i < size; ++i) {
        xmltree_element *element = element_at(elements, i);
        char *element_name = element_attr(element, "name");
        if (element_name && strcmp(element_name, name) == 0) {
            char *category = element_attr(element, "category");
            if (category)
                hashtab_storelong(categories, gensym(category), 1);
            sysmem_freeptr(category);
        }
        sysmem_freeptr(element_name);
    }
    long count = hashtab_getsize(categories);
    hashtab_chuck(categories);
    return count;
}

static long long name_count(const import_run &run, symbol *name)
{
    long long count = 0;
    hashtab_lookuplong(run.name_counts, name, &count);
    return count;
}

// Only names that occur at least twice can need a category word.
static void count_categories(import_run &run, linklist *plugins)
{
    long size = linklist_getsize(plugins);
    for (long i = 0; i < size; ++i) {
        xmltree_element *element = element_at(plugins, i);
        char *name = element_attr(element, "name");
        symbol *key = name ? gensym(name) : nullptr;
        sysmem_freeptr(name);
        if (!key || name_count(run, key) < 2)
            continue;
        char *category = element_attr(element, "category");
        if (category)
            run.categories[key].insert(gensym(category));
        sysmem_freeptr(category);
    }
}

static size_t category_count(const import_run &run, symbol *name)
{
    auto found = run.categories.find(name);
    return found == run.categories.end() ? 0 : found->second.size();
}

static void read_attrs(xmltree_element *element, plugin_attrs *attrs)
{
    attrs->name = element_attr(element, "name");
    attrs->category = element_attr(element, "category");
    attrs->file = element_attr(element, "file");
    attrs->format = element_attr(element, "format");
    attrs->manufacturer = element_attr(element, "manufacturer");
    attrs->uid = element_attr(element, "uid");
}

static void free_attrs(plugin_attrs *attrs)
{
    sysmem_freeptr(attrs->name);
    sysmem_freeptr(attrs->category);
    sysmem_freeptr(attrs->file);
    sysmem_freeptr(attrs->format);
    sysmem_freeptr(attrs->manufacturer);
    sysmem_freeptr(attrs->uid);
}

static const import_row *row_for(const char *format)
{
    static symbol *const s_formats[kImportRowCount] = {gensym(kImportRows[0].format),
                                                        gensym(kImportRows[1].format),
                                                        gensym(kImportRows[2].format)};
    if (!format)
        return nullptr;
    symbol *key = gensym(format);
    for (size_t i = 0; i < kImportRowCount; ++i)
        if (s_formats[i] == key)
            return &kImportRows[i];
    return nullptr;
}

// The folder is made when missing; 0 when it cannot be had, and then the next
// element of that format tries again.
static path_id row_folder(import_run &run, const import_row *row)
{
    path_id &folder = run.folders[row - kImportRows];
    if (folder)
        return folder;
    path_id found = 0;
    if (path_createfolder(run.prefs, row->info->folder, &found) == 0)
        folder = found;
    return folder;
}

// A name shared by plug-ins of different categories takes its own category as
// a distinguishing word; '|' joins category words and becomes '_' then, in the
// name part too. The base name is cut to NAME_SIZE - 1 bytes.
static void form_basename(const plugin_attrs &attrs, bool with_category, char *base)
{
    strncpy_zero(base, attrs.name, NAME_SIZE);
    if (!with_category)
        return;
    strncat_zero(base, "_", NAME_SIZE);
    strncat_zero(base, text_or_empty(attrs.category), NAME_SIZE);
    for (char *p = base; *p; ++p)
        if (*p == '|')
            *p = '_';
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The hexadecimal digits at the start of uid, read into 32 bits (a longer
// number keeps its low 32 bits) and taken as signed: ffffffff gives -1. No
// uid, or one that does not start with a hex digit, gives 0.
static int32_t plug_id_from_uid(const char *uid)
{
    uint32_t value = 0;
    for (const char *p = text_or_empty(uid); hex_digit(*p) >= 0; ++p)
        value = (value << 4) | uint32_t(hex_digit(*p));
    return static_cast<int32_t>(value);
}

// Category and uid take no part: a record of the same name, manufacturer and
// identifier stays as it is.
static bool record_unchanged(const char *filename, path_id folder, const plugin_attrs &attrs)
{
    dictionary *existing = nullptr;
    if (dictionary_read(filename, folder, &existing) != 0 || !existing)
        return false;
    const char *plug = nullptr, *manu = nullptr, *identifier = nullptr;
    bool same = dictionary_getstring(existing, ps_plug_name, &plug) == 0 &&
                dictionary_getstring(existing, ps_manu_name, &manu) == 0 &&
                dictionary_getstring(existing, ps_juce_id, &identifier) == 0 &&
                strcmp(plug, attrs.name) == 0 &&
                strcmp(manu, text_or_empty(attrs.manufacturer)) == 0 &&
                strcmp(identifier, text_or_empty(attrs.file)) == 0;
    object_free(existing);
    return same;
}

// A failed write is not reported: the name is already off the list, so an
// older record of that name stays.
static void write_record(const char *filename, path_id folder, const plugin_attrs &attrs)
{
    dictionary *record = dictionary_new();
    if (!record)
        return;
    dictionary_appendstring(record, ps_plug_name, attrs.name);
    dictionary_appendstring(record, ps_manu_name, text_or_empty(attrs.manufacturer));
    dictionary_appendstring(record, ps_juce_id, text_or_empty(attrs.file));
    dictionary_appendstring(record, _common_symbols->category, text_or_empty(attrs.category));
    dictionary_appendlong(record, ps_plug_id, plug_id_from_uid(attrs.uid));
    dictionary_write(record, filename, folder);
    object_free(record);
}

// A PLUGIN element without a format, or with one outside the table, is
// ignored. A missing manufacturer, file or category is taken as the empty
// text; a missing uid gives plug_id 0. An AudioUnit without a file is checked
// as the empty identifier, which the identifier check lets through.
static void import_plugin(import_run &run, const plugin_attrs &attrs)
{
    symbol *name = gensym(attrs.name);
    bool with_category = name_count(run, name) >= 2 && category_count(run, name) >= 2;
    char base[NAME_SIZE];
    form_basename(attrs, with_category, base);

    const import_row *row = row_for(attrs.format);
    if (!row)
        return;
    if (row->info == &kInfoAU && vesper_au_shouldskip(text_or_empty(attrs.file)))
        return;
    path_id folder = row_folder(run, row);
    if (!folder)
        return;

    char filename[NAME_SIZE];
    vesper_recordfilename(base, true, row->info->suffix, filename);
    // The name comes off the list of the file being imported, whatever folder
    // the element's own format chooses.
    vesper_takename(run.names, filename);
    if (record_unchanged(filename, folder, attrs))
        return;
    write_record(filename, folder, attrs);
}

static void import_plugins(xmltree_element *root, path_id prefs, linklist *names)
{
    linklist *plugins = xmltree_element_getelementsbytagname(root, "PLUGIN");
    if (!plugins)
        return;
    linklist_readonly(plugins, 1);
    import_run run{prefs, names, vesper_xml_getnamecounts(plugins), {}, {}};
    if (run.name_counts) {
        count_categories(run, plugins);
        long size = linklist_getsize(plugins);
        for (long i = 0; i < size; ++i) {
            plugin_attrs attrs;
            read_attrs(element_at(plugins, i), &attrs);
            if (attrs.name && attrs.name[0])
                import_plugin(run, attrs);
            free_attrs(&attrs);
        }
        hashtab_chuck(run.name_counts);
    }
    linklist_chuck(plugins);
}

static void import_blacklist(xmltree_element *root, path_id info_folder)
{
    linklist *blacklisted = xmltree_element_getelementsbytagname(root, "BLACKLISTED");
    if (!blacklisted)
        return;
    linklist_readonly(blacklisted, 1);
    if (linklist_getsize(blacklisted) > 0)
        vesper_blacklist_write(blacklisted, info_folder);
    linklist_chuck(blacklisted);
}

static host_err read_document(xmltree_document *document, const char *filename, path_id prefs)
{
    char fullpath[PATH_SIZE];
    if (path_topathname(prefs, filename, fullpath) != 0)
        return HOST_ERR_GENERIC;
    atom path;
    atom_setsym(&path, gensym(fullpath));
    return xmltree_document_read(document, _common_symbols->empty, 1, &path);
}

// The format's blacklist file goes first, whatever follows. A file that cannot
// be read, or has no KNOWNPLUGINS element, imports nothing and leaves every
// record and names list as it was.
void vesper_scanxml(const char *filename, path_id prefs, linklist *names, path_id info_folder)
{
    if (info_folder)
        vesper_blacklist_delete(info_folder);
    xmltree_document *document = xmltree_document_new(nullptr, nullptr, nullptr);
    if (!document)
        return;
    if (read_document(document, filename, prefs) == 0) {
        linklist *roots = xmltree_document_getelementsbytagname(document, "KNOWNPLUGINS");
        if (roots) {
            linklist_readonly(roots, 1);
            xmltree_element *root = element_at(roots, 0);
            if (root) {
                import_plugins(root, prefs, names);
                if (info_folder)
                    import_blacklist(root, info_folder);
            }
            linklist_chuck(roots);
        }
    }
    object_free(document);
}
