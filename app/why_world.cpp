/*
 * Gathers what a why query is judged from into one why_world, and holds the path and format
 * helpers used on it. read_world copies the folder settings, walks the plug-in folders and loads
 * each format's files; only then does it work out the record file names of the import. That order
 * is needed because import_names is keyed by the addresses of elements inside world.known. Within
 * one file, name_counts must have seen every element before import_record can name the first.
 */
#include "why_world.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

namespace velkhost {

namespace {

// How often each name is among a known-plug-ins file's elements, and the
// categories it comes with.
struct name_counts {
    std::map<std::string, size_t> counts;
    std::map<std::string, std::set<std::string>> categories;

    explicit name_counts(const known_file &known)
    {
        for (const known_plugin &p : known.plugins) {
            const std::string name = utf8_valid(p.name);
            ++counts[name];
            // An element without a category adds to the count but not to the set, so it never
            // makes a second category.
            if (p.category)
                categories[name].insert(utf8_valid(*p.category));
        }
    }

    // A name that two or more elements share, with two or more categories
    // among them (an AudioUnit's whatever the categories), takes the
    // element's category as its word.
    bool takes_word(const std::string &name, const format_rules *format)
    {
        // Two elements named Echo with the categories Fx and Fx|Delay take a word; two that are
        // both Fx do not, unless the format is AudioUnit.
        return counts[name] >= 2 && (format == &kAURules || categories[name].size() >= 2);
    }
};

named_record import_record(const known_plugin &p, const format_rules *format, name_counts &names)
{
    const std::string name = utf8_valid(p.name);
    const std::string category = p.category ? utf8_valid(*p.category) : "";
    named_record r{name, name, std::nullopt, utf8_valid(p.file), category, utf8_valid(p.manufacturer),
                   format->record_suffix, ""};
    if (names.takes_word(name, format)) {
        r.name = bars_to_underscores(name);
        // Fx|Delay becomes the word Fx_Delay; an element without a category gets an empty word.
        r.word = bars_to_underscores(category);
        r.file = record_file_name_word(r.name, *r.word, true, format->record_suffix);
    } else {
        r.file = record_file_name(name, true, format->record_suffix);
    }
    return r;
}

// The import's record names (import/xmlimport.cpp): a name's word as
// name_counts tells, then plug-ins that would share a file get one each.
void name_imports(const known_file &known, std::map<const known_plugin *, std::string> &names)
{
    name_counts counts(known);
    std::vector<named_record> records;
    std::vector<const known_plugin *> plugins;
    for (const known_plugin &p : known.plugins) {
        // Both vectors grow together, so that the same index means the same plug-in in each.
        if (const format_rules *format = format_of_word(p.format)) {
            records.push_back(import_record(p, format, counts));
            plugins.push_back(&p);
        }
    }
    // The names are copied back by index below, which relies on this call keeping the number and
    // order of the records.
    settle_record_files(records);
    for (size_t i = 0; i < records.size(); ++i)
        names[plugins[i]] = records[i].file;
}

}  // namespace

why_world read_world(const why_folders &folders)
{
    why_world world;
    world.velkhost = folders.program;
    world.complete_scanning = folders.complete_scanning;
    world.prefs = folders.prefs;
    world.linux_local = folders.linux_local;
    world.linux_user = folders.linux_user;
    world.walk = walk_plugin_folders(folders.local_root, folders.user_root);
    for (const format_rules *format : kAllFormats) {
        world.known[format] = read_known_file(folders.prefs, *format);
        world.records[format] = read_records(folders.prefs, *format);
    }
    // Loading a known file again after this would leave import_names with dangling keys. A copied
    // why_world has the same trouble: its keys still point into the elements of the source.
    for (const auto &entry : world.known)
        name_imports(entry.second, world.import_names);
    world.notes = read_bookkeeping(folders.prefs);
    return world;
}

const format_rules *format_of_word(const std::string &word)
{
    for (const format_rules *format : kAllFormats) {
        if (word == format->word)
            return format;
    }
    return nullptr;
}

std::string base_name(const std::string &path)
{
    // For /a/b.vst// the end moves back to 8, the last slash before it is at 2, and the result is
    // b.vst. The path / gives an empty name, as does an empty path.
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    size_t slash = path.rfind('/', end - 1);
    return slash == std::string::npos ? path.substr(0, end) : path.substr(slash + 1, end - slash - 1);
}

bool on_disk(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string canonical_or_empty(const std::string &path)
{
    // Given a null buffer, realpath allocates the result, which the pointer frees. It returns null
    // when a part of the path does not exist, hence the empty string.
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::string bars_to_underscores(std::string text)
{
    std::replace(text.begin(), text.end(), '|', '_');
    return text;
}

std::string top_folder_of(const why_world &world, const format_rules *format, const char *root)
{
    for (const top_folder &top : world.walk.tops) {
        // The root is compared as text, since two equal words need not share an address.
        if (top.format == format && std::string(top.root) == root)
            return top.path;
    }
    return "";
}

}  // namespace velkhost
