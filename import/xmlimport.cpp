// Import of one known-plug-ins file (a KNOWNPLUGINS element of PLUGIN and BLACKLISTED elements) into
// plug-in info records.
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/symbols.h"
#include "base/text.h"
#include "contract/scanner_contract.h"
#include "import/import.h"
#include "infostore/clashes.h"
#include "infostore/infostore.h"
#include "infostore/namesindex.h"

// The formats the scanner writes (its format words), matched exactly;
// anything else is ignored.
struct import_row {
    const char *format;
    size_t length;
    const info_format *info;
};
static const import_row kImportRows[] = {
    {kScannerVSTFiles.format, std::char_traits<char>::length(kScannerVSTFiles.format), &kInfoVST},
    {kScannerVST3Files.format, std::char_traits<char>::length(kScannerVST3Files.format), &kInfoVST3},
    {kScannerAUFiles.format, std::char_traits<char>::length(kScannerAUFiles.format), &kInfoAU},
};
constexpr size_t kImportRowCount = sizeof kImportRows / sizeof kImportRows[0];

// An element's name or category, by its number in the run's set of them.
constexpr int32_t kNoText = -1;    // the element has no such attribute
constexpr int32_t kNotRead = -2;   // not read yet

// What the counts keep of each PLUGIN element: its name and, once read, its
// category, each by number. The texts themselves are in the run's sets,
// once per distinct text.
struct element_texts {
    int32_t name;
    int32_t category;
};

// What the naming pass settles for each PLUGIN element before any record is
// kept or written.
struct element_plan {
    const import_row *row;  // none: the element gets no record
    int32_t filename;       // its record file name's number in the run's set
};

// The attributes of the one element being imported: the host's copies,
// none when missing or not read yet.
struct plugin_attrs {
    xmltree_element *element;
    const text_entry *name;
    const char *category;   // the run's text or category_copy; none: no category
    char *category_copy, *file, *manufacturer, *uid;
};

// State of one import call. Names and categories are compared and counted
// as texts of the run, never interned: most are seen by this run alone.
struct import_run {
    path_id prefs;
    names_index *names;
    text_set plug_names;                // distinct name texts, UTF-8
    std::vector<long> name_counts;      // by name number: elements that carry it
    text_set categories;                // distinct category texts, UTF-8
    std::vector<long> category_counts;  // by name number: distinct categories among its elements
    std::vector<element_texts> elements;
    text_set files;                     // distinct record file names, the settled ones among them
    std::vector<element_plan> plans;    // by element
    path_id folders[kImportRowCount];   // looked up on first use
};

static char *element_attr(xmltree_element *element, const char *name)
{
    xmltree_node *node = xmltree_element_getattributenode(element, name);
    return node ? xmltree_node_getnodevalasstring(node) : nullptr;
}

static bool is_ascii(const char *text)
{
    for (; *text; ++text)
        if (static_cast<unsigned char>(*text) >= 0x80)
            return false;
    return true;
}

// A file name may hold any bytes and the scanner writes paths as they are,
// while a record holds UTF-8 alone: text is replaced by its UTF-8 form (each
// byte that begins no character becomes U+FFFD, so it can grow threefold).
// ASCII, the common case, is kept as the host gave it. When the copy cannot
// be made the text stays as it is, and its record is refused as before.
static char *utf8_text(char *text)
{
    if (!text || is_ascii(text))
        return text;
    long size = long(strlen(text)) * 3 + 1;
    char *converted = static_cast<char *>(sysmem_newptr(size));
    if (!converted)
        return text;
    host_utf8_make_valid(text, converted, size_t(size));
    sysmem_freeptr(text);
    return converted;
}

static const char *text_or_empty(const char *text)
{
    return text ? text : "";
}

static xmltree_element *element_at(linklist *elements, long index)
{
    return static_cast<xmltree_element *>(linklist_getindex(elements, index));
}

// The element's attribute, in its UTF-8 form, as a text of set: its number,
// or kNoText when the element has none. False when memory runs out.
static bool numbered_attr(text_set &set, xmltree_element *element, const char *attribute, int32_t *number)
{
    char *text = utf8_text(element_attr(element, attribute));
    if (!text) {
        *number = kNoText;
        return true;
    }
    long added = text_set_add(set, text_key_of(text));
    sysmem_freeptr(text);
    if (added < 0)
        return false;
    *number = int32_t(added);
    return true;
}

// How many distinct categories each name has among its elements, from the
// (name, category) pairs of the elements that have both.
static void count_categories(import_run &run, std::vector<uint64_t> &pairs)
{
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    run.category_counts.assign(run.name_counts.size(), 0);
    for (uint64_t pair : pairs)
        run.category_counts[size_t(pair >> 32)]++;
}

// Every element's name, counted by its number in the run's set of names.
// False when memory runs out.
static bool count_names(import_run &run, linklist *elements)
{
    try {
        run.elements.assign(size_t(linklist_getsize(elements)), element_texts{kNoText, kNotRead});
        for (size_t i = 0; i < run.elements.size(); ++i) {
            element_texts &texts = run.elements[i];
            if (!numbered_attr(run.plug_names, element_at(elements, long(i)), "name", &texts.name))
                return false;
            if (texts.name == kNoText)
                continue;
            if (size_t(texts.name) == run.name_counts.size())
                run.name_counts.push_back(0);
            run.name_counts[size_t(texts.name)]++;
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// The categories of the names that at least least_shared elements carry,
// counted after count_names; the other elements' categories stay unread.
// False when memory runs out.
static bool count_categories_of_names(import_run &run, linklist *elements, long least_shared)
{
    try {
        std::vector<uint64_t> pairs;
        for (size_t i = 0; i < run.elements.size(); ++i) {
            element_texts &texts = run.elements[i];
            if (texts.name == kNoText || run.name_counts[size_t(texts.name)] < least_shared)
                continue;
            if (!numbered_attr(run.categories, element_at(elements, long(i)), "category", &texts.category))
                return false;
            if (texts.category != kNoText)
                pairs.push_back(uint64_t(uint32_t(texts.name)) << 32 | uint32_t(texts.category));
        }
        count_categories(run, pairs);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Every element's name, counted; then the categories of the names that occur
// at least twice, since only those can need a category word. False when
// memory runs out.
static bool count_names_and_categories(import_run &run, linklist *elements)
{
    return count_names(run, elements) && count_categories_of_names(run, elements, 2);
}

// The import's own name counts, each distinct name (in its UTF-8 form)
// interned as the table's key. None when memory runs out.
hashtab *vesper_xml_getnamecounts(linklist *elements)
{
    import_run run{};
    if (!count_names(run, elements))
        return nullptr;
    hashtab *counts = hashtab_new(0);
    if (!counts)
        return nullptr;
    for (size_t n = 0; n < run.name_counts.size(); ++n)
        hashtab_storelong(counts, gensym(run.plug_names.entries[n].text), run.name_counts[n]);
    return counts;
}

// The import's own category count of name, compared as the import compares
// names, in their UTF-8 form; elements without a category add nothing. -1
// when memory runs out.
long vesper_xml_getcatcountforname(linklist *elements, const char *name)
{
    import_run run{};
    if (!count_names(run, elements) || !count_categories_of_names(run, elements, 1))
        return -1;
    try {
        std::vector<char> wanted(strlen(name) * 3 + 1);
        host_utf8_make_valid(name, wanted.data(), wanted.size());
        long number = text_set_find(run.plug_names, text_key_of(wanted.data()));
        return number < 0 ? 0 : run.category_counts[size_t(number)];
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

static void free_attrs(plugin_attrs *attrs)
{
    sysmem_freeptr(attrs->category_copy);
    sysmem_freeptr(attrs->file);
    sysmem_freeptr(attrs->manufacturer);
    sysmem_freeptr(attrs->uid);
    attrs->category_copy = attrs->file = attrs->manufacturer = attrs->uid = nullptr;
}

static const import_row *row_for(const char *format)
{
    if (!format)
        return nullptr;
    size_t length = strlen(format);
    for (const import_row &row : kImportRows)
        if (row.length == length && memcmp(row.format, format, length) == 0)
            return &row;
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

static void bars_to_underscores(char *text)
{
    for (char *p = text; *p; ++p)
        if (*p == '|')
            *p = '_';
}

// The texts a record file name is formed from: the name and the word, each
// cut to NAME_SIZE - 1 bytes, with '|' as '_' when there is a word ('|' joins
// category words).
static void filename_texts(const text_entry *name_text, const text_entry *word_text, char *name, char *word)
{
    vesper_copy_utf8_bounded(name, name_text->text, name_text->length, NAME_SIZE);
    if (!word_text)
        return;
    vesper_copy_utf8_bounded(word, word_text->text, word_text->length, NAME_SIZE);
    bars_to_underscores(name);
    bars_to_underscores(word);
}

// A name shared by plug-ins of different categories takes its own category as
// a distinguishing word, which a long name makes room for.
static void form_filename(const text_entry *name_text, const text_entry *word_text, const char *suffix,
                          char *filename)
{
    char name[NAME_SIZE], word[NAME_SIZE];
    filename_texts(name_text, word_text, name, word);
    if (!word_text) {
        vesper_recordfilename(name, true, suffix, filename);
        return;
    }
    vesper_recordfilename_word(name, word, true, suffix, filename);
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

// The category's and uid's values take no part: a record of the same name,
// manufacturer and identifier stays as it is. It must hold a category, though:
// the fast scan writes the same three under the same file name in the usual
// folder layout, and its record would otherwise never get the category and
// uid that the listing needs.
static bool can_keep_record(const char *filename, path_id folder, const plugin_attrs &attrs)
{
    dictionary *existing = nullptr;
    if (vesper_readrecord(filename, folder, &existing) != 0 || !existing)
        return false;
    const char *plug = nullptr, *manu = nullptr, *identifier = nullptr, *category = nullptr;
    bool same = dictionary_getstring(existing, ps_plug_name, &plug) == 0 &&
                dictionary_getstring(existing, ps_manu_name, &manu) == 0 &&
                dictionary_getstring(existing, ps_juce_id, &identifier) == 0 &&
                dictionary_getstring(existing, _common_symbols->category, &category) == 0 &&
                strcmp(plug, attrs.name->text) == 0 &&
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
    dictionary_appendstring(record, ps_plug_name, attrs.name->text);
    dictionary_appendstring(record, ps_manu_name, text_or_empty(attrs.manufacturer));
    dictionary_appendstring(record, ps_juce_id, text_or_empty(attrs.file));
    dictionary_appendstring(record, _common_symbols->category, text_or_empty(attrs.category));
    dictionary_appendlong(record, ps_plug_id, plug_id_from_uid(attrs.uid));
    vesper_writerecord(record, filename, folder);
    object_free(record);
}

// The category the counts read, or else the element's own, read now.
static void read_category(const import_run &run, const element_texts &texts, plugin_attrs &attrs)
{
    if (texts.category >= 0) {
        attrs.category = run.categories.entries[size_t(texts.category)].text;
    } else if (texts.category == kNotRead) {
        attrs.category_copy = utf8_text(element_attr(attrs.element, "category"));
        attrs.category = attrs.category_copy;
    }
}

static const text_entry kNoCategory = {"", 0, 0};

// A name that two or more elements share takes the element's category as its
// word when their categories differ. An AudioUnit's takes it in any case, as
// the registry scan adds its type word (the scanner's category) to every
// shared name: the two then name such a record alike. The categories of every
// shared name were read by the counts.
static const text_entry *word_for(const import_run &run, const element_texts &texts, const import_row *row)
{
    size_t name = size_t(texts.name);
    if (run.name_counts[name] < 2 || (row->info != &kInfoAU && run.category_counts[name] < 2))
        return nullptr;
    return texts.category >= 0 ? &run.categories.entries[size_t(texts.category)] : &kNoCategory;
}

// The element's row and record file name. A PLUGIN element without a
// format, or with one outside the table, is ignored; so is an AudioUnit that
// the identifier check refuses (one without a file is checked as the empty
// identifier, which the check lets through). The identifier is read again
// for the record: kept for every element, it would cost a file's worth of
// paths. False when memory runs out.
static bool plan_element(import_run &run, xmltree_element *element, const element_texts &texts,
                         element_plan &plan)
{
    char *format = element_attr(element, "format");
    const import_row *row = row_for(format);
    sysmem_freeptr(format);
    if (!row)
        return true;
    // The identifier check reads the codes either as the scanner writes them
    // or raw, so it sees the file as it stands; the record gets it as UTF-8.
    if (row->info == &kInfoAU) {
        char *file = element_attr(element, "file");
        bool skip = vesper_au_shouldskip(text_or_empty(file));
        sysmem_freeptr(file);
        if (skip)
            return true;
    }
    char filename[NAME_SIZE];
    form_filename(&run.plug_names.entries[size_t(texts.name)], word_for(run, texts, row), row->info->suffix,
                  filename);
    long number = text_set_add(run.files, text_key_of(filename));
    if (number < 0)
        return false;
    plan.row = row;
    plan.filename = int32_t(number);
    return true;
}

// What orders one element among those of a clashing file name, and what its
// numbered name is formed from; the host's copies are freed with it.
struct clash_texts {
    char name[NAME_SIZE], word[NAME_SIZE];
    bool has_word;
    const char *category;
    char *category_copy, *file, *manufacturer;
};

static void fill_clash_texts(const import_run &run, xmltree_element *element, const element_texts &texts,
                             const element_plan &plan, clash_texts &out)
{
    const text_entry *word = word_for(run, texts, plan.row);
    filename_texts(&run.plug_names.entries[size_t(texts.name)], word, out.name, out.word);
    out.has_word = word != nullptr;
    if (texts.category >= 0) {
        out.category = run.categories.entries[size_t(texts.category)].text;
    } else if (texts.category == kNotRead) {
        out.category_copy = utf8_text(element_attr(element, "category"));
        out.category = out.category_copy;
    }
    out.file = utf8_text(element_attr(element, "file"));
    out.manufacturer = utf8_text(element_attr(element, "manufacturer"));
}

// The elements that claim one file name get a file each (or share one when
// they are the same plug-in listed twice).
static bool settle_file(import_run &run, linklist *elements, int32_t file)
{
    std::vector<size_t> items;
    for (size_t i = 0; i < run.plans.size(); ++i)
        if (run.plans[i].row && run.plans[i].filename == file)
            items.push_back(i);
    std::vector<clash_texts> texts(items.size(), clash_texts{});
    std::vector<record_claim> claims;
    claims.reserve(items.size());   // before the first copy is read, so that none is lost to a throw
    for (size_t k = 0; k < items.size(); ++k) {
        size_t i = items[k];
        fill_clash_texts(run, element_at(elements, long(i)), run.elements[i], run.plans[i], texts[k]);
        claims.push_back(record_claim{run.plug_names.entries[size_t(run.elements[i].name)].text, texts[k].name,
                                      texts[k].has_word ? texts[k].word : nullptr, texts[k].file,
                                      texts[k].category, texts[k].manufacturer, run.plans[i].row->info->suffix,
                                      i, {}});
    }
    bool settled = vesper_settle_clash(claims, run.files.entries[size_t(file)].text, run.files);
    for (const record_claim &claim : claims)
        if (settled)
            run.plans[claim.item].filename = int32_t(text_set_find(run.files, text_key_of(claim.filename)));
    for (clash_texts &t : texts) {
        sysmem_freeptr(t.category_copy);
        sysmem_freeptr(t.file);
        sysmem_freeptr(t.manufacturer);
    }
    return settled;
}

// Every element's record file name, settled over the whole file before the
// first record: which plug-in of a clashing name keeps it does not depend on
// the elements' order. False when memory runs out.
static bool plan_records(import_run &run, linklist *elements)
{
    try {
        run.plans.assign(run.elements.size(), element_plan{nullptr, -1});
        for (size_t i = 0; i < run.elements.size(); ++i) {
            const element_texts &texts = run.elements[i];
            if (texts.name == kNoText || run.plug_names.entries[size_t(texts.name)].length == 0)
                continue;
            if (!plan_element(run, element_at(elements, long(i)), texts, run.plans[i]))
                return false;
        }
        std::vector<int32_t> claimed;
        for (const element_plan &plan : run.plans)
            claimed.push_back(plan.row ? plan.filename : -1);
        for (int32_t file : vesper_clashing_files(run.files, claimed))
            if (!settle_file(run, elements, file))
                return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// A missing manufacturer, file or category is taken as the empty text; a
// missing uid gives plug_id 0. A record that stays as it is needs neither the
// category (unless its name is shared) nor the uid, so those are read only
// for a record written.
static void import_plugin(import_run &run, const element_texts &texts, const element_plan &plan,
                          plugin_attrs &attrs)
{
    path_id folder = row_folder(run, plan.row);
    if (!folder)
        return;
    const char *filename = run.files.entries[size_t(plan.filename)].text;
    // The name comes off the list of the file being imported, whatever folder
    // the element's own format chooses.
    vesper_takename(run.names, filename);
    attrs.file = utf8_text(element_attr(attrs.element, "file"));
    attrs.manufacturer = utf8_text(element_attr(attrs.element, "manufacturer"));
    if (can_keep_record(filename, folder, attrs))
        return;
    read_category(run, texts, attrs);
    attrs.uid = element_attr(attrs.element, "uid");
    write_record(filename, folder, attrs);
}

// Without the counts, or the settled file names, no record name is settled:
// none is imported, and none of the format's records is deleted in this run.
static void import_plugins(xmltree_element *root, path_id prefs, names_index *names)
{
    linklist *elements = xmltree_element_getelementsbytagname(root, "PLUGIN");
    if (!elements)
        return;
    linklist_readonly(elements, 1);
    import_run run{prefs, names, {}, {}, {}, {}, {}, {}, {}, {}};
    if (!count_names_and_categories(run, elements) || !plan_records(run, elements)) {
        if (names)
            names_index_clear(names);
        linklist_chuck(elements);
        return;
    }
    for (size_t i = 0; i < run.elements.size(); ++i) {
        const element_plan &plan = run.plans[i];
        if (!plan.row)
            continue;
        plugin_attrs attrs = {element_at(elements, long(i)), &run.plug_names.entries[size_t(run.elements[i].name)],
                              nullptr, nullptr, nullptr, nullptr, nullptr};
        import_plugin(run, run.elements[i], plan, attrs);
        free_attrs(&attrs);
    }
    linklist_chuck(elements);
}

// The old blacklist stays until a complete new one is in place: the host
// writes a temporary file and renames it over the old one, so a write that
// fails (a full disk) leaves the old file. A file without BLACKLISTED
// elements, or none that could be read (no root), leaves no blacklist.
static void import_blacklist(xmltree_element *root, path_id info_folder)
{
    linklist *blacklisted = root ? xmltree_element_getelementsbytagname(root, "BLACKLISTED") : nullptr;
    if (blacklisted)
        linklist_readonly(blacklisted, 1);
    if (blacklisted && linklist_getsize(blacklisted) > 0)
        vesper_blacklist_write(blacklisted, info_folder);
    else
        vesper_blacklist_delete(info_folder);
    if (blacklisted)
        linklist_chuck(blacklisted);
}

static host_err read_document(xmltree_document *document, const char *filename, path_id prefs)
{
    char fullpath[PATH_SIZE];
    if (path_topathname(prefs, filename, fullpath) != 0)
        return HOST_ERR_GENERIC;
    atom path;
    atom_setsym(&path, gensym(fullpath));
    host_err result = xmltree_document_read(document, _common_symbols->empty, 1, &path);
    // A pipe or a file past the host's bound is named; one that is missing
    // or not XML is as it always was, the scanner's to write again.
    int error = result != 0 ? host_xmltree_document_error(document) : 0;
    if (error == EFBIG)
        cpost("vesper: %s is not read: it is larger than %zu MiB, the bound of a known-plug-ins file; nothing "
              "of it is imported\n",
              fullpath, size_t(HOST_MAX_XML_DOCUMENT_BYTES >> 20));
    else if (error == EINVAL)
        cpost("vesper: %s is not read: it is not a regular file; nothing of it is imported\n", fullpath);
    return result;
}

// A file that cannot be read, or has no KNOWNPLUGINS element, imports nothing
// and leaves every record and names list as it was; the format's blacklist
// file is gone then.
void vesper_scanxml(const char *filename, path_id prefs, names_index *names, path_id info_folder)
{
    xmltree_document *document = xmltree_document_new(nullptr, nullptr, nullptr);
    linklist *roots = nullptr;
    if (document && read_document(document, filename, prefs) == 0)
        roots = xmltree_document_getelementsbytagname(document, "KNOWNPLUGINS");
    if (roots)
        linklist_readonly(roots, 1);
    xmltree_element *root = roots ? element_at(roots, 0) : nullptr;
    if (root)
        import_plugins(root, prefs, names);
    if (info_folder)
        import_blacklist(root, info_folder);
    if (roots)
        linklist_chuck(roots);
    if (document)
        object_free(document);
}
