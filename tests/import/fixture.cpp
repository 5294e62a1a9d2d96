/*
 * Sets up the surroundings of the import tests and gives them ways to plant input and read
 * results. SetUp writes a registry file into a temporary folder, points the environment at it and
 * then starts the host and the module, so the other helpers rely on it having run. Known-plug-ins
 * files are written straight to disk, while records go in and out through the host's dictionary
 * calls. The import helper runs one file against a fresh context and reports which names that
 * context still lists afterwards.
 */
#include "fixture.h"

#include <cstdlib>

#include "infostore/namesindex.h"

namespace imptest {

const char *const kRegistry = R"([
    {"type": "aufx", "subtype": "dely", "manufacturer": "Acme", "name": "Acme: Delay"},
    {"type": "aufx", "subtype": "dely", "manufacturer": "cop1", "name": "Cop: Delay"},
    {"type": "aumu", "subtype": "pad ", "manufacturer": "Bcme", "name": "Bcme Pad"},
    {"type": "aufx", "subtype": "empt", "manufacturer": "Ccme", "name": "Ccme:"},
    {"type": "aufx", "subtype": "accn", "manufacturer": "\u00e9cme", "name": "Ecme: Accent"}
])";

void ImportTest::SetUp()
{
    folders = testsupport::use_host_folders(root.path());
    testsupport::write_file(root / "registry.json", kRegistry);
    // The final 1 replaces the value left by an earlier test, whose temporary folder was another
    // one. The variable has to be set before the host and the module start.
    setenv("VELK_AU_REGISTRY", (root / "registry.json").c_str(), 1);
    host_init();
    ext_main(nullptr);
}

long ImportTest::startup()
{
    g_done = 0;
    // The entry function is found through the symbol's thing pointer; when that is null the test
    // fails and gets -1 instead of a call through null.
    auto fn = reinterpret_cast<long (*)(void)>(gensym("##vesper##")->thing);
    EXPECT_NE(fn, nullptr);
    return fn ? fn() : -1;
}

testsupport::RunResult ImportTest::velkhost(std::vector<std::string> args)
{
    args.insert(args.begin(), testsupport::velkhost_path().string());
    return testsupport::run(args);
}

void ImportTest::write_known(const std::string &file, const std::string &body)
{
    write_raw(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KNOWNPLUGINS>\n" + body +
                        "</KNOWNPLUGINS>\n");
}

void ImportTest::write_raw(const std::string &file, const std::string &text)
{
    testsupport::write_file(prefs() / file, text);
}

// Reads use this as well as writes, so path_createfolder has to return 0 for a folder that is
// already there.
path_id ImportTest::folder_id(const info_format &format)
{
    path_id preferences = 0, folder = 0;
    EXPECT_EQ(preferences_path("", 1, &preferences), 0);
    EXPECT_EQ(path_createfolder(preferences, format.folder, &folder), 0);
    return folder;
}

// Stores all five keys, empty texts included, so a record planted here differs from one that lacks
// its category key.
void ImportTest::put_record(const info_format &format, const std::string &file, const record &r)
{
    dictionary *d = dictionary_new();
    ASSERT_NE(d, nullptr);
    dictionary_appendstring(d, ps_plug_name, r.plug_name.c_str());
    dictionary_appendstring(d, ps_manu_name, r.manu_name.c_str());
    dictionary_appendstring(d, ps_juce_id, r.juce_id.c_str());
    dictionary_appendstring(d, gensym("category"), r.category.c_str());
    dictionary_appendlong(d, ps_plug_id, r.plug_id);
    EXPECT_EQ(dictionary_write(d, file.c_str(), folder_id(format)), 0);
    object_free(d);
}

static std::string string_entry(dictionary *d, symbol *key)
{
    const char *text = nullptr;
    // The marker keeps an absent key apart from an empty text. Returning a std::string copies the
    // text before the caller frees the dictionary.
    return dictionary_getstring(d, key, &text) == 0 && text ? text : "<missing>";
}

std::optional<record> ImportTest::get_record(const info_format &format, const std::string &file)
{
    dictionary *d = nullptr;
    if (dictionary_read(file.c_str(), folder_id(format), &d) != 0 || !d)
        return std::nullopt;
    record r;
    r.plug_name = string_entry(d, ps_plug_name);
    r.manu_name = string_entry(d, ps_manu_name);
    r.juce_id = string_entry(d, ps_juce_id);
    r.category = string_entry(d, gensym("category"));
    // Marks a missing plug_id, since 0 is a value the import itself writes.
    if (dictionary_getlong(d, ps_plug_id, &r.plug_id) != 0)
        r.plug_id = -12345;
    object_free(d);
    return r;
}

static std::string atom_string(const atom &a)
{
    if (atom_gettype(&a) == ATOM_SYMBOL)
        return atom_getsym(&a)->name;
    if (atom_gettype(&a) == ATOM_OBJECT && atom_getobj(&a))
        return string_getptr(static_cast<string_object *>(atom_getobj(&a)));
    return "<not a text>";
}

// Three results are kept apart: no value for an unreadable file, one marker entry for a file
// without the array, and otherwise the entries, which may be none.
std::optional<std::vector<std::string>> ImportTest::blacklist(const info_format &format)
{
    dictionary *d = nullptr;
    if (dictionary_read("_Blacklisted.json", folder_id(format), &d) != 0 || !d)
        return std::nullopt;
    std::vector<std::string> entries;
    long count = 0;
    atom *atoms = nullptr;
    if (dictionary_copyatoms(d, gensym("blacklist"), &count, &atoms) == 0) {
        for (long i = 0; i < count; ++i)
            entries.push_back(atom_string(atoms[i]));
        sysmem_freeptr(atoms);
    } else {
        entries.push_back("<no blacklist array>");
    }
    object_free(d);
    return entries;
}

std::vector<std::string> ImportTest::files(const info_format &format) const
{
    return testsupport::list_dir(info(format));
}

static std::vector<std::string> texts(names_index *names)
{
    std::vector<std::string> out;
    size_t cursor = 0;
    for (const char *name; names && (name = names_index_next(names, &cursor));)
        out.push_back(name);
    return out;
}

names_left ImportTest::import(const std::string &file, const info_format &format)
{
    names_left left;
    scan_context *context = vesper_context_new();
    EXPECT_NE(context, nullptr);
    if (!context)
        return left;
    path_id preferences = 0;
    EXPECT_EQ(preferences_path("", 1, &preferences), 0);
    // The format is told by its address, so callers must pass kInfoVST, kInfoVST3 or kInfoAU
    // themselves; a copy would be taken for the Audio Unit format.
    names_index *names = &format == &kInfoVST    ? context->vst_names
                         : &format == &kInfoVST3 ? context->vst3_names
                                                 : context->au_names;
    path_id folder = &format == &kInfoVST    ? context->vst_folder
                     : &format == &kInfoVST3 ? context->vst3_folder
                                             : context->au_folder;
    vesper_scanxml(file.c_str(), preferences, names, folder);
    // The names are copied out before the clean-up, which ends the use of the context and its
    // lists.
    left = {texts(context->vst_names), texts(context->vst3_names), texts(context->au_names)};
    vesper_context_cleanup(context, 0);
    return left;
}

std::string plugin(const std::vector<std::pair<std::string, std::string>> &attrs)
{
    std::string text = "  <PLUGIN";
    for (const auto &[key, value] : attrs)
        text += " " + key + "=\"" + value + "\"";
    return text + "/>\n";
}

// The path ends in .vst whatever the format, and the uid 1a is hexadecimal, so it is stored as 26.
std::string vst(const std::string &name, const std::string &category,
                const std::string &manufacturer, const std::string &format)
{
    return plugin({{"name", name},
                   {"format", format},
                   {"category", category},
                   {"manufacturer", manufacturer},
                   {"file", "/Library/Audio/Plug-Ins/VST/" + name + ".vst"},
                   {"uid", "1a"}});
}

}  // namespace imptest
