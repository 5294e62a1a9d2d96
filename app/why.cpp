#include "why.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "cli.h"
#include "folderrules.h"
#include "scannerfiles.h"
#include "exitstatus.h"
#include "shellword.h"

namespace velkhost {

namespace fs = std::filesystem;

namespace {

// Everything why reads, once.
struct why_world {
    std::string velkhost;   // the command line that reaches these folders again
    bool complete_scanning = false;
    folder_walk_report walk;
    std::map<const format_rules *, known_file> known;
    std::map<const format_rules *, std::vector<record_info>> records;
    // The record file each PLUGIN element is imported into, by format and element.
    std::map<const known_plugin *, std::string> import_names;
    bookkeeping notes;
};

// A record file that a bundle's plug-in is written to, and who else is.
struct mapped_record {
    std::string file;                     // in the info folder
    const record_info *record = nullptr;  // none: not written yet
    std::vector<std::string> shared_with; // the other bundles of that file name
    std::string renamed;                  // why the file is not named as the plug-in is, or ""
};

// What one bundle (or one AudioUnit identifier) is, gathered from every file.
struct subject {
    const format_rules *format;
    std::string bundle;   // a bundle path, an AudioUnit identifier, or a record's name
    std::vector<const bundle_sighting *> sightings;
    bool outside = false;   // a path given that no plug-in folder holds
    bool gone = false;      // a bundle path that the files name but that is not on disk
    std::vector<const known_plugin *> described;
    bool passed_over = false;
    bool blacklisted = false;
    const blacklist_note *note = nullptr;
    // The records it maps to: one per plug-in the scanner described in it
    // (a VST3 bundle may hold several), else the walk's one.
    std::vector<mapped_record> records;
};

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
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    size_t slash = path.rfind('/', end - 1);
    return slash == std::string::npos ? path.substr(0, end) : path.substr(slash + 1, end - slash - 1);
}

// Links not followed: a broken link is still something at that path.
bool on_disk(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string canonical_or_empty(const std::string &path)
{
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// The query in the forms a bundle can be named by.
struct query_forms {
    std::string text;
    bool is_path = false;
    std::string absolute, canonical;

    explicit query_forms(const std::string &q) : text(q), is_path(q.find('/') != std::string::npos)
    {
        if (!is_path)
            return;
        std::error_code ec;
        fs::path p = fs::absolute(q, ec).lexically_normal();
        absolute = p.string();
        while (absolute.size() > 1 && absolute.back() == '/')
            absolute.pop_back();
        canonical = canonical_or_empty(absolute);
    }

    bool names_path(const std::string &path) const
    {
        if (path.empty())
            return false;
        if (path == text)
            return true;
        if (is_path)
            return path == absolute || (!canonical.empty() && path == canonical);
        const std::string name = base_name(path);
        return name == text || stem_of(name) == text || utf8_valid(stem_of(name)) == text;
    }
};

std::string bars_to_underscores(std::string text)
{
    std::replace(text.begin(), text.end(), '|', '_');
    return text;
}

// The import's record names (import/xmlimport.cpp): a name that two or more
// elements share, with two or more categories among them, takes the
// element's category as its word (an AudioUnit's whatever the categories);
// then plug-ins that would share a file get one each.
void name_imports(const known_file &known, std::map<const known_plugin *, std::string> &names)
{
    std::map<std::string, size_t> counts;
    std::map<std::string, std::set<std::string>> categories;
    for (const known_plugin &p : known.plugins) {
        const std::string name = utf8_valid(p.name);
        ++counts[name];
        if (p.category)
            categories[name].insert(utf8_valid(*p.category));
    }
    std::vector<named_record> records;
    std::vector<const known_plugin *> plugins;
    for (const known_plugin &p : known.plugins) {
        const format_rules *format = format_of_word(p.format);
        if (!format)
            continue;
        const std::string name = utf8_valid(p.name);
        const std::string category = p.category ? utf8_valid(*p.category) : "";
        named_record r{name, name, std::nullopt, utf8_valid(p.file), category, utf8_valid(p.manufacturer),
                       format->record_suffix, ""};
        if (counts[name] >= 2 && (format == &kAURules || categories[name].size() >= 2)) {
            r.name = bars_to_underscores(name);
            r.word = bars_to_underscores(category);
            r.file = record_file_name_word(r.name, *r.word, true, format->record_suffix);
        } else {
            r.file = record_file_name(name, true, format->record_suffix);
        }
        records.push_back(std::move(r));
        plugins.push_back(&p);
    }
    settle_record_files(records);
    for (size_t i = 0; i < records.size(); ++i)
        names[plugins[i]] = records[i].file;
}

why_world read_world(const why_folders &folders)
{
    why_world world;
    world.velkhost = folders.program;
    world.complete_scanning = folders.complete_scanning;
    world.walk = walk_plugin_folders(folders.local_root, folders.user_root);
    for (const format_rules *format : kAllFormats) {
        world.known[format] = read_known_file(folders.prefs, *format);
        world.records[format] = read_records(folders.prefs, *format);
    }
    for (const auto &entry : world.known)
        name_imports(entry.second, world.import_names);
    world.notes = read_bookkeeping(folders.prefs);
    return world;
}

const char *verdict_word(sighting_verdict verdict)
{
    switch (verdict) {
    case sighting_verdict::found: return "found";
    case sighting_verdict::suffix_case: return "suffix-case";
    case sighting_verdict::other_format: return "other-format";
    case sighting_verdict::not_a_folder: return "not-a-folder";
    case sighting_verdict::too_deep: return "too-deep";
    }
    return "";
}

std::string top_folder_of(const why_world &world, const format_rules *format, const char *root)
{
    for (const top_folder &top : world.walk.tops) {
        if (top.format == format && std::string(top.root) == root)
            return top.path;
    }
    return "";
}

std::string verdict_text(const why_world &world, const bundle_sighting &s)
{
    const std::string where = s.path + " (" + s.root + " root)";
    switch (s.verdict) {
    case sighting_verdict::found:
        return "found: " + where + ", by the walk of the " + s.root + " root's " + s.walk->word + " folder" +
               (s.manu_name.empty() ? "" : ", in the manufacturer folder " + s.manu_name);
    case sighting_verdict::suffix_case:
        return "passed over: " + where + ": a " + s.walk->word + " bundle's name must end in \"" +
               s.walk->bundle_suffix + "\" exactly, case included";
    case sighting_verdict::other_format: {
        const format_rules *other = s.walk == &kVSTRules ? &kVST3Rules : &kVSTRules;
        return "passed over: " + where + ": a " + other->word + " bundle in the " + s.walk->word +
               " folders; " + other->word + " bundles are found only in " +
               top_folder_of(world, other, "local") + " and " + top_folder_of(world, other, "user");
    }
    case sighting_verdict::not_a_folder:
        return "passed over: " + where + ": a file, not a bundle folder";
    case sighting_verdict::too_deep:
        return "passed over: " + where + ": deeper than the walk goes (" + std::to_string(kMaxFolderDepth) +
               " folders below " + top_folder_of(world, s.walk, s.root) + ")";
    }
    return "";
}

std::string outside_text(const why_world &world)
{
    std::string folders;
    for (const top_folder &top : world.walk.tops)
        folders += (folders.empty() ? "" : ", ") + top.path;
    return "outside both roots: the walk looks only in " + folders;
}

subject &subject_for(std::vector<subject> &subjects, const format_rules *format, const std::string &bundle)
{
    for (subject &s : subjects) {
        if (s.format == format && s.bundle == bundle)
            return s;
    }
    subjects.push_back(subject{format, bundle, {}, false, false, {}, false, false, nullptr, {}});
    return subjects.back();
}

bool under(const std::string &path, const std::string &folder)
{
    return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

bool under_a_top_folder(const why_world &world, const query_forms &q)
{
    for (const top_folder &top : world.walk.tops) {
        const std::string own = canonical_or_empty(top.path);
        if (under(q.absolute, top.path) || under(q.canonical, top.path) || under(q.absolute, own) ||
            under(q.canonical, own))
            return true;
    }
    return false;
}

// The bundles and identifiers the query names, each once.
std::vector<subject> match_subjects(const why_world &world, const query_forms &q)
{
    std::vector<subject> subjects;
    for (const bundle_sighting &s : world.walk.sightings) {
        if (q.names_path(s.path) || (s.verdict == sighting_verdict::found && s.plug_name == q.text))
            subject_for(subjects, s.walk, s.path);
    }
    for (const auto &[format, known] : world.known) {
        for (const known_plugin &p : known.plugins) {
            const format_rules *own = format_of_word(p.format);
            if (own && (q.names_path(p.file) || p.name == q.text || utf8_valid(p.name) == q.text))
                subject_for(subjects, own, p.file);
        }
        for (const std::string &id : known.blacklisted) {
            if (q.names_path(id) || blacklist_entry_name(id) == q.text || id == q.text)
                subject_for(subjects, format, id);
        }
        for (const std::string &path : known.passed_over) {
            if (q.names_path(path))
                subject_for(subjects, format, path);
        }
    }
    for (const auto &[format, records] : world.records) {
        for (const record_info &r : records) {
            if (q.names_path(r.juce_id) || r.plug_name == q.text || stem_of(r.file) == q.text)
                subject_for(subjects, format, r.juce_id.empty() ? r.file : r.juce_id);
        }
    }
    // A path that no plug-in folder holds, told as such; one that is not
    // there at all is told so instead (why_command).
    if (q.is_path && on_disk(q.absolute) && !under_a_top_folder(world, q)) {
        const format_rules *format = &kVSTRules;
        if (q.absolute.ends_with(kVST3Rules.bundle_suffix))
            format = &kVST3Rules;
        subject_for(subjects, format, q.canonical.empty() ? q.absolute : q.canonical).outside = true;
    }
    return subjects;
}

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

// Fills in what every file says about the subject's bundle.
void gather(const why_world &world, subject &s)
{
    for (const bundle_sighting &seen : world.walk.sightings) {
        if (seen.walk == s.format && seen.path == s.bundle)
            s.sightings.push_back(&seen);
    }
    const known_file &known = world.known.at(s.format);
    for (const auto &[format, file] : world.known) {
        for (const known_plugin &p : file.plugins) {
            if (format_of_word(p.format) == s.format && p.file == s.bundle)
                s.described.push_back(&p);
        }
    }
    s.passed_over = std::find(known.passed_over.begin(), known.passed_over.end(), s.bundle) != known.passed_over.end();
    s.gone = s.format != &kAURules && !s.bundle.empty() && s.bundle[0] == '/' && s.sightings.empty() &&
             !on_disk(s.bundle);
    s.blacklisted = std::find(known.blacklisted.begin(), known.blacklisted.end(), s.bundle) != known.blacklisted.end();
    if (auto it = world.notes.find(s.bundle); s.blacklisted && it != world.notes.end() && it->second.blacklisted)
        s.note = &*it->second.blacklisted;

    // After an import the scanner's names decide the records; before, the walk's.
    std::vector<std::string> files;
    std::map<std::string, std::string> renamed;
    for (const known_plugin *p : s.described) {
        files.push_back(world.import_names.at(p));
        renamed[files.back()] = import_renaming(*p, files.back(), *s.format);
    }
    const std::vector<record_info> &records = world.records.at(s.format);
    // The walk's record too: before the import, and beside the scanner's
    // names until an import after a full scan deletes it. Beside them only
    // a record of this very bundle counts: a name the walk shares with
    // another bundle (MakerA/Twin.vst, MakerB/Twin.vst) is that one's record.
    for (const bundle_sighting *seen : s.sightings) {
        const bool own = std::any_of(records.begin(), records.end(), [&](const record_info &r) {
            return r.file == seen->record_file && r.juce_id == s.bundle;
        });
        if (seen->verdict == sighting_verdict::found && (files.empty() || own))
            files.push_back(seen->record_file);
    }
    // A record of the bundle that no rule names (an identifier that is not a path).
    if (files.empty()) {
        for (const record_info &r : records) {
            if (r.juce_id == s.bundle || r.file == s.bundle)
                files.push_back(r.file);
        }
    }
    for (const std::string &file : files) {
        if (std::any_of(s.records.begin(), s.records.end(), [&](const mapped_record &m) { return m.file == file; }))
            continue;
        mapped_record mapped{file, nullptr, {}, renamed.count(file) ? renamed[file] : ""};
        for (const record_info &r : records) {
            if (r.file == file)
                mapped.record = &r;
        }
        mapped.shared_with = sharing(world, s, file);
        s.records.push_back(std::move(mapped));
    }
}

const bundle_sighting *found_sighting(const subject &s)
{
    for (const bundle_sighting *seen : s.sightings) {
        if (seen->verdict == sighting_verdict::found)
            return seen;
    }
    return nullptr;
}

// What is shown of a text read from a file, and of a path read from one.
std::string shown(const std::string &text)
{
    return shown_text(text);
}

std::string shown_path(const std::string &path)
{
    return shown_text(path, kMaxShownPathBytes);
}

std::string described_when(const known_file &known, const known_plugin &p)
{
    return utc_time(p.described_ms ? *p.described_ms / 1000 : known.mtime);
}

std::string plugin_text(const known_file &known, const known_plugin &p)
{
    return "described as " + shown(p.name) + (p.manufacturer.empty() ? "" : " by " + shown(p.manufacturer)) +
           (p.category ? ", category " + shown(*p.category) : ", no category") + ", at " + described_when(known, p) +
           " (" + base_name(known.path) + ")";
}

std::string record_text(const subject &s, const record_info &r)
{
    const char *kind = listed_kind(r.category ? &*r.category : nullptr);
    std::string text = std::string("record ") + s.format->info_folder + "/" + r.file + ": plug_name " + shown(r.plug_name) +
                       ", manu_name " + (r.manu_name.empty() ? "(empty)" : shown(r.manu_name)) + ", category " +
                       (r.category ? shown(*r.category) : "(none)") + "; listed as " +
                       (*kind ? std::string(kind == std::string("instrument") ? "an instrument" : "an effect")
                              : std::string("neither instrument nor effect (no category)"));
    if (!r.juce_id.empty() && r.juce_id != s.bundle)
        text += "; it describes " + shown_path(r.juce_id);
    return text;
}

std::string scanner_state(const subject &s, const known_file &known)
{
    if (s.blacklisted)
        return "blacklisted";
    if (!s.described.empty())
        return "described";
    if (s.passed_over)
        return "passed-over";
    return known.present ? "not-probed" : "no-scan";
}

std::string scanner_text(const subject &s, const known_file &known)
{
    const std::string state = scanner_state(s, known);
    if (state == "blacklisted")
        return "scanner: blacklisted it (" + base_name(known.path) + ")";
    if (state == "passed-over")
        return "scanner: passed over it: it loads but holds no " + std::string(s.format->word) + " plug-in";
    if (state == "not-probed")
        return "scanner: not in " + base_name(known.path) + ": not probed yet";
    if (state == "no-scan")
        return "scanner: no " + base_name(known.path) + ": no full scan has run for " + s.format->word;
    return "";
}

// A step to take next: a command that does it, or only advice; and why.
struct next_step {
    std::string command, note;
};

// What to do next, as commands where a command does it.
std::vector<next_step> next_steps(const why_world &world, const subject &s)
{
    std::vector<next_step> steps;
    const known_file &known = world.known.at(s.format);
    if (s.outside) {
        steps.push_back({"", "move the bundle into " + top_folder_of(world, s.format, "user") +
                                 " (or give --local-root or --user-root), then run " + world.velkhost + " startup"});
        return steps;
    }
    const bundle_sighting *found = found_sighting(s);
    for (const bundle_sighting *seen : s.sightings) {
        const std::string folder = seen->path.substr(0, seen->path.size() - seen->entry.size());
        switch (seen->verdict) {
        case sighting_verdict::found:
            break;
        case sighting_verdict::suffix_case:
            steps.push_back({"mv " + shell_word(seen->path) + " " +
                                 shell_word(folder + stem_of(seen->entry) + seen->walk->bundle_suffix) +
                                 " && " + world.velkhost + " startup",
                             "give the bundle its suffix in lower case"});
            break;
        case sighting_verdict::other_format:
            steps.push_back({"mv " + shell_word(seen->path) + " " +
                                 shell_word(top_folder_of(world, seen->walk == &kVSTRules ? &kVST3Rules : &kVSTRules,
                                                          seen->root) + "/") +
                                 " && " + world.velkhost + " startup",
                             "move it to the folder of its format"});
            break;
        case sighting_verdict::not_a_folder:
            steps.push_back({"", "make it a bundle folder, " + stem_of(seen->entry) + seen->walk->bundle_suffix +
                                     "/Contents/x86_64-linux/" + stem_of(seen->entry) +
                                     ".so, then run " + world.velkhost + " startup"});
            break;
        case sighting_verdict::too_deep:
            steps.push_back({"", "move it up a folder or more, to at most " + std::to_string(kMaxFolderDepth) +
                                     " folders below " + top_folder_of(world, seen->walk, seen->root) +
                                     ", then run " + world.velkhost + " startup"});
            break;
        }
    }
    const next_step probe = known.present
                                ? next_step{world.velkhost + " scan", "the scanner probes the new plug-ins"}
                                : next_step{world.velkhost + " --yes scan full", "the scanner probes every plug-in"};
    if (s.blacklisted) {
        steps.push_back({world.velkhost + " unblacklist " + shell_word(s.bundle) + " && " + world.velkhost + " scan",
                         "give this one plug-in another chance"});
        steps.push_back({world.velkhost + " --yes scan partial", "try every blacklisted plug-in again"});
    } else if (s.gone) {
        if (!s.described.empty() || !s.records.empty() || s.passed_over)
            steps.push_back({world.velkhost + " scan",
                             "the scanner forgets a bundle that is gone, and the import after it its records"});
    } else if (s.passed_over) {
        // A start-up or another scan would pass it over again.
        steps.push_back({"", std::string("it holds no ") + s.format->word +
                                 " plug-in: remove the bundle from the plug-in folder, or put a build of it that "
                                 "holds one in its place, then run " + world.velkhost + " scan"});
    } else if (found && (s.records.empty() || !s.records.front().record)) {
        // Under complete scanning a start-up writes no record of its own:
        // the import after a scan does.
        if (!world.complete_scanning)
            steps.push_back({world.velkhost + " startup", "the fast scan writes its record"});
        else if (s.described.empty())
            steps.push_back(probe);
        else
            steps.push_back({world.velkhost + " scan", "the import after the scan writes its record"});
    } else if (found && s.described.empty()) {
        steps.push_back(probe);
    }
    if (std::any_of(s.records.begin(), s.records.end(), [](const mapped_record &m) { return !m.shared_with.empty(); }))
        steps.push_back({"", "rename one of the bundles, so that each has a record of its own, then run " +
                                 world.velkhost + " startup"});
    return steps;
}

std::string json_list(const std::vector<std::string> &texts)
{
    std::string out = "[";
    for (const std::string &text : texts)
        out += (out.size() > 1 ? "," : "") + json_quote(text.c_str());
    return out + "]";
}

std::string json_or_null(const std::string *text)
{
    return text ? json_quote(text->c_str()) : "null";
}

std::string subject_json(const why_world &world, const subject &s)
{
    const known_file &known = world.known.at(s.format);
    std::string out = "{\"format\":" + json_quote(s.format->word) + ",\"bundle\":" + json_quote(shown_path(s.bundle).c_str()) +
                      ",\"gone\":" + (s.gone ? "true" : "false");
    const bundle_sighting *found = found_sighting(s);
    out += ",\"found\":";
    out += found ? "{\"root\":" + json_quote(found->root) + ",\"path\":" + json_quote(found->path.c_str()) +
                       ",\"manu_folder\":" + json_quote(found->manu_name.c_str()) + "}"
                 : std::string("null");
    out += ",\"passed_over\":[";
    bool first = true;
    for (const bundle_sighting *seen : s.sightings) {
        if (seen->verdict == sighting_verdict::found)
            continue;
        out += std::string(first ? "" : ",") + "{\"reason\":" + json_quote(verdict_word(seen->verdict)) +
               ",\"root\":" + json_quote(seen->root) + ",\"path\":" + json_quote(seen->path.c_str()) +
               ",\"text\":" + json_quote(verdict_text(world, *seen).c_str()) + "}";
        first = false;
    }
    if (s.outside) {
        out += std::string(first ? "" : ",") + "{\"reason\":\"outside-roots\",\"root\":null,\"path\":" +
               json_quote(s.bundle.c_str()) + ",\"text\":" + json_quote(outside_text(world).c_str()) + "}";
    }
    out += "],\"renamed\":";
    out += found && !found->renamed.empty() ? json_quote(found->renamed.c_str()) : std::string("null");
    out += ",\"records\":[";
    first = true;
    for (const mapped_record &m : s.records) {
        out += std::string(first ? "" : ",") + "{\"file\":" +
               json_quote((std::string(s.format->info_folder) + "/" + m.file).c_str()) +
               ",\"written\":" + (m.record ? "true" : "false");
        if (m.record) {
            const record_info &r = *m.record;
            const char *kind = listed_kind(r.category ? &*r.category : nullptr);
            const std::string category = r.category ? shown(*r.category) : "";
            out += ",\"plug_name\":" + json_quote(shown(r.plug_name).c_str()) + ",\"manu_name\":" +
                   json_quote(shown(r.manu_name).c_str()) + ",\"category\":" +
                   json_or_null(r.category ? &category : nullptr) + ",\"kind\":" +
                   (*kind ? json_quote(kind) : std::string("null")) + ",\"juce_id\":" +
                   json_quote(shown_path(r.juce_id).c_str());
        }
        out += ",\"shared_with\":" + json_list(m.shared_with) + ",\"renamed\":" +
               (m.renamed.empty() ? std::string("null") : json_quote(m.renamed.c_str())) + "}";
        first = false;
    }
    out += "]";
    out += ",\"scanner\":{\"state\":" + json_quote(scanner_state(s, known).c_str()) + ",\"file\":" +
           json_quote(base_name(known.path).c_str()) + ",\"plugins\":[";
    first = true;
    for (const known_plugin *p : s.described) {
        const std::string category = p->category ? shown(*p->category) : "";
        out += std::string(first ? "" : ",") + "{\"name\":" + json_quote(shown(p->name).c_str()) +
               ",\"manufacturer\":" + json_quote(shown(p->manufacturer).c_str()) + ",\"category\":" +
               json_or_null(p->category ? &category : nullptr) + ",\"when\":" +
               json_quote(described_when(known, *p).c_str()) + "}";
        first = false;
    }
    out += "]},\"blacklisted\":";
    if (s.blacklisted) {
        out += "{\"reason\":" + reason_json(s.note) + ",\"text\":" + json_quote(reason_text(s.note).c_str()) +
               ",\"at\":" + (s.note && !s.note->at.empty() ? json_quote(s.note->at.c_str()) : std::string("null")) +
               "}";
    } else {
        out += "null";
    }
    out += ",\"next\":[";
    first = true;
    for (const next_step &step : next_steps(world, s)) {
        out += std::string(first ? "" : ",") + "{\"command\":" +
               (step.command.empty() ? std::string("null") : json_quote(step.command.c_str())) +
               ",\"note\":" + json_quote(step.note.c_str()) + "}";
        first = false;
    }
    out += "]}";
    return out;
}

void print_subject(const why_world &world, const subject &s, terminal &term)
{
    const known_file &known = world.known.at(s.format);
    std::string name = !s.bundle.empty() && s.bundle[0] == '/' ? base_name(s.bundle) : s.bundle;
    if (s.format == &kAURules && !s.described.empty())
        name = s.described.front()->name;
    else if (s.format == &kAURules && !s.records.empty() && s.records.front().record)
        name = s.records.front().record->plug_name;
    term.print_line(shown(name) + " (" + s.format->word + "): " + shown_path(s.bundle));
    const bundle_sighting *found = found_sighting(s);
    for (const bundle_sighting *seen : s.sightings)
        term.print_line("  " + verdict_text(world, *seen));
    if (s.outside)
        term.print_line("  passed over: " + outside_text(world));
    if (s.format == &kAURules)
        term.print_line("  an AudioUnit: the start-up takes it from the AudioUnit registry, not from a folder");
    else if (s.gone)
        term.print_line("  no such file or folder: the bundle is not there");
    else if (!found && s.sightings.empty() && !s.outside)
        term.print_line("  not found by the walk of the plug-in folders");
    if (found && !found->renamed.empty())
        term.print_line("  its record's name needed changing: " + found->renamed);
    if (s.records.empty())
        term.print_line("  no record");
    for (const mapped_record &m : s.records) {
        term.print_line(m.record ? "  " + record_text(s, *m.record)
                                 : std::string("  no record: ") + s.format->info_folder + "/" + m.file + " is not there");
        if (!m.renamed.empty())
            term.print_line("  its record's name needed changing: " + m.renamed);
        std::string others;
        for (const std::string &other : m.shared_with)
            others += (others.empty() ? "" : ", ") + other;
        term.print_line(others.empty() ? "  no other plug-in shares that record's name"
                                       : "  shares that record's name with: " + others);
    }
    if (s.described.empty())
        term.print_line("  " + scanner_text(s, known));
    for (const known_plugin *p : s.described)
        term.print_line("  scanner: " + plugin_text(known, *p));
    if (s.blacklisted)
        term.print_line("  blacklisted: " + reason_text(s.note) +
                        (s.note && !s.note->at.empty() ? ", at " + s.note->at : std::string()));
    for (const next_step &step : next_steps(world, s))
        term.print_line("  next: " + (step.command.empty() ? step.note : step.command + "   (" + step.note + ")"));
}

std::string walked_text(const why_world &world)
{
    std::string walked, missing;
    for (const top_folder &top : world.walk.tops)
        (top.exists ? walked : missing) += ((top.exists ? walked : missing).empty() ? "" : ", ") + top.path;
    return "walked: " + (walked.empty() ? std::string("(none)") : walked) +
           (missing.empty() ? "" : "; not there: " + missing);
}

std::string walked_json(const why_world &world)
{
    std::string out = "[";
    for (const top_folder &top : world.walk.tops) {
        out += std::string(out.size() > 1 ? "," : "") + "{\"format\":" + json_quote(top.format->word) +
               ",\"root\":" + json_quote(top.root) + ",\"folder\":" + json_quote(top.path.c_str()) +
               ",\"exists\":" + (top.exists ? "true" : "false") + "}";
    }
    return out + "]";
}

bool same_without_case(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A name that nothing has may be a slip: the known name it differs from in
// case alone, else the nearest within two edits; "" for none.
std::string nearest_name(const why_world &world, const std::string &query)
{
    std::vector<std::string> names;
    for (const bundle_sighting &s : world.walk.sightings)
        names.push_back(utf8_valid(stem_of(s.entry)));
    for (const auto &[format, known] : world.known) {
        for (const known_plugin &p : known.plugins)
            names.push_back(p.name);
    }
    for (const auto &[format, records] : world.records) {
        for (const record_info &r : records)
            names.push_back(r.plug_name);
    }
    for (const std::string &name : names) {
        if (same_without_case(name, query))
            return name;
    }
    return closest_word(query, names);
}

}  // namespace

int why_command(const std::string &query, const why_folders &folders, terminal &term)
{
    const why_world world = read_world(folders);
    const query_forms q(query);
    std::vector<subject> subjects = match_subjects(world, q);
    for (subject &s : subjects)
        gather(world, s);
    // A path that is not there is told so: no walk could find a bundle at it.
    const bool no_such_path = q.is_path && !on_disk(q.absolute);
    if (term.json()) {
        const std::string nearest = subjects.empty() ? nearest_name(world, query) : "";
        std::string out = "{\"query\":" + json_quote(query.c_str()) + ",\"path_exists\":" +
                          (q.is_path ? (no_such_path ? "false" : "true") : "null") +
                          ",\"walked\":" + walked_json(world) +
                          ",\"did_you_mean\":" + (nearest.empty() ? std::string("null") : json_quote(nearest.c_str())) +
                          ",\"plugins\":[";
        for (size_t i = 0; i < subjects.size(); ++i)
            out += (i ? "," : "") + subject_json(world, subjects[i]);
        term.print_line(out + "]}");
        return EXIT_OK;
    }
    if (subjects.empty() && no_such_path) {
        term.print_line("nothing is at " + q.absolute + ": no such file or folder, and no record or entry of the "
                        "scanner's files names it");
        term.print_line("  " + walked_text(world));
        term.print_line("  next: check the path; " + world.velkhost + " list vst and " + world.velkhost +
                        " list vst3 show what is listed");
        return EXIT_OK;
    }
    if (subjects.empty()) {
        term.print_line("nothing is named " + query + ": no bundle in the plug-in folders, no record, no entry of "
                        "the scanner's files");
        if (const std::string nearest = nearest_name(world, query); !nearest.empty())
            term.print_line("  did you mean " + nearest + "? (" + world.velkhost + " why " + shell_word(nearest) + ")");
        term.print_line("  " + walked_text(world));
        term.print_line("  next: " + world.velkhost + " config   (the roots), " + world.velkhost + " list vst, " + world.velkhost + " list vst3");
        return EXIT_OK;
    }
    if (subjects.size() > 1)
        term.print_line(std::to_string(subjects.size()) + " plug-ins are named " + query + ":");
    bool any_missing = false;
    for (const subject &s : subjects) {
        print_subject(world, s, term);
        any_missing = any_missing || (s.format != &kAURules && !found_sighting(s));
    }
    if (any_missing)
        term.print_line(walked_text(world));
    return EXIT_OK;
}

}  // namespace velkhost
