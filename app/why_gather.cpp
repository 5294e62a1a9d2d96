#include "why_gather.h"

#include <algorithm>
#include <map>
#include <set>

namespace velkhost {

namespace {

// Why the import's record file of a plug-in is not its name and the suffix:
// the name is shared by plug-ins of other categories, holds a byte that a
// file name cannot, is too long, or another plug-in's file would be the
// same; "" when it is not changed.
std::string import_renaming(const known_plugin &p, const std::string &file, const format_rules &format)
{
    const std::string name = utf8_valid(p.name);
    if (file == name + format.record_suffix)
        return "";
    const std::string word = bars_to_underscores(p.category ? utf8_valid(*p.category) : "");
    if (file == record_file_name_word(bars_to_underscores(name), word, true, format.record_suffix))
        return format.record_suffix == kAURules.record_suffix
                   ? "other AudioUnits have this name, so the file name adds this one's category"
                   : "plug-ins of this name have different categories, so the file name adds this one's";
    if (file != record_file_name(name, true, format.record_suffix))
        return "another plug-in's record would have this file name, so this one's is numbered";
    if (name.find_first_of("/\\:") != std::string::npos)
        return "'/', '\\' and ':' in the name are written as &#47;, &#92; and &#58;";
    return "the name is too long for a file name: it is cut to 255 bytes with the suffix";
}

bool described_by_scanner(const why_world &world, const format_rules *format, const std::string &bundle)
{
    for (const auto &[plugin, name] : world.import_names) {
        if (format_of_word(plugin->format) == format && plugin->file == bundle)
            return true;
    }
    return false;
}

// Others that map to the same record file: what the walk found, what the
// scanner described. A bundle the scanner described has the import's
// records, which the import writes after the walk; its walk's name takes
// no record from another.
std::vector<std::string> sharing(const why_world &world, const subject &s, const std::string &file)
{
    std::set<std::string> others;
    for (const bundle_sighting &seen : world.walk.sightings) {
        if (seen.walk == s.format && seen.verdict == sighting_verdict::found && seen.record_file == file &&
            seen.path != s.bundle && !described_by_scanner(world, s.format, seen.path))
            others.insert(seen.path);
    }
    for (const auto &[plugin, name] : world.import_names) {
        if (format_of_word(plugin->format) == s.format && name == file && plugin->file != s.bundle)
            others.insert(plugin->file);
    }
    return {others.begin(), others.end()};
}

void gather_sightings(const why_world &world, subject &s)
{
    for (const bundle_sighting &seen : world.walk.sightings) {
        if (seen.walk == s.format && seen.path == s.bundle)
            s.sightings.push_back(&seen);
    }
}

// Any known-plug-ins file may describe it: the element names its format.
void gather_described(const why_world &world, subject &s)
{
    for (const auto &[format, file] : world.known) {
        for (const known_plugin &p : file.plugins) {
            if (format_of_word(p.format) == s.format && p.file == s.bundle)
                s.described.push_back(&p);
        }
    }
}

bool holds(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

void gather_verdicts(const why_world &world, subject &s)
{
    const known_file &known = world.known.at(s.format);
    s.passed_over = holds(known.passed_over, s.bundle);
    s.gone = s.format != &kAURules && !s.bundle.empty() && s.bundle[0] == '/' && s.sightings.empty() &&
             !on_disk(s.bundle);
    s.blacklisted = holds(known.blacklisted, s.bundle);
    if (auto it = world.notes.find(s.bundle); s.blacklisted && it != world.notes.end() && it->second.blacklisted)
        s.note = &*it->second.blacklisted;
}

// The record files of the subject, in order, and why an import's is not
// named as its plug-in is.
struct record_files {
    std::vector<std::string> names;
    std::map<std::string, std::string> renamed;
};

// After an import the scanner's names decide the records; before, the walk's.
void add_import_files(const why_world &world, const subject &s, record_files &files)
{
    for (const known_plugin *p : s.described) {
        const std::string &file = world.import_names.at(p);
        files.names.push_back(file);
        files.renamed[file] = import_renaming(*p, file, *s.format);
    }
}

// The walk's record too: before the import, and beside the scanner's names
// until an import after a full scan deletes it. Beside them only a record of
// this very bundle counts: a name the walk shares with another bundle
// (MakerA/Twin.vst, MakerB/Twin.vst) is that one's record.
void add_walk_files(const subject &s, const std::vector<record_info> &records, record_files &files)
{
    for (const bundle_sighting *seen : s.sightings) {
        const bool own = std::any_of(records.begin(), records.end(), [&](const record_info &r) {
            return r.file == seen->record_file && r.juce_id == s.bundle;
        });
        if (seen->verdict == sighting_verdict::found && (files.names.empty() || own))
            files.names.push_back(seen->record_file);
    }
}

// A record of the bundle that no rule names (an identifier that is not a path).
void add_files_of_records(const subject &s, const std::vector<record_info> &records, record_files &files)
{
    for (const record_info &r : records) {
        if (r.juce_id == s.bundle || r.file == s.bundle)
            files.names.push_back(r.file);
    }
}

bool maps_to(const subject &s, const std::string &file)
{
    return std::any_of(s.records.begin(), s.records.end(), [&](const mapped_record &m) { return m.file == file; });
}

// Each file once, with the record of that name when there is one.
void map_records(const why_world &world, subject &s, const std::vector<record_info> &records,
                 const record_files &files)
{
    for (const std::string &file : files.names) {
        if (maps_to(s, file))
            continue;
        auto renamed = files.renamed.find(file);
        mapped_record mapped{file, nullptr, {}, renamed != files.renamed.end() ? renamed->second : ""};
        for (const record_info &r : records) {
            if (r.file == file)
                mapped.record = &r;
        }
        mapped.shared_with = sharing(world, s, file);
        s.records.push_back(std::move(mapped));
    }
}

}  // namespace

void gather(const why_world &world, subject &s)
{
    gather_sightings(world, s);
    gather_described(world, s);
    gather_verdicts(world, s);
    if (!s.installed && s.format != &kAURules && !s.bundle.empty() && s.bundle[0] == '/')
        s.installed = place_of_view_bundle(world.prefs, s.bundle, s.format == &kVST3Rules);
    const std::vector<record_info> &records = world.records.at(s.format);
    record_files files;
    add_import_files(world, s, files);
    add_walk_files(s, records, files);
    if (files.names.empty())
        add_files_of_records(s, records, files);
    map_records(world, s, records, files);
}

}  // namespace velkhost
