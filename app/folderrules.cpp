#include "folderrules.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "contract/scanner_contract.h"
#include "host/memory.h"

namespace velkhost {

const format_rules kVSTRules = {"VST", ".vst", "VSTs", ".vstinfo", kScannerVSTFiles.known, "vst"};
const format_rules kVST3Rules = {"VST3", ".vst3", "VST3s", ".vst3info", kScannerVST3Files.known, "vst3"};
const format_rules kAURules = {"AudioUnit", "", "AudioUnits", ".auinfo", kScannerAUFiles.known, "au"};

// The host's walk passes over names that do not fit its 512-byte buffer.
constexpr size_t kNameSize = 512;
// Folders below one too deep that are looked into for the bundles they hide.
constexpr int kHiddenDepth = 64;

std::string utf8_valid(const std::string &text)
{
    std::string out(text.size() * 3 + 1, '\0');
    size_t used = host_utf8_make_valid(text.c_str(), out.data(), out.size());
    out.resize(used);
    return out;
}

std::string shown_text(const std::string &text, size_t limit)
{
    static const std::string kMark = "\u2026";
    std::string valid = utf8_valid(text);
    if (valid.size() <= limit)
        return valid;
    const size_t room = limit > kMark.size() ? limit - kMark.size() : 0;
    valid.resize(host_utf8_cut(valid.data(), valid.size(), room));
    return valid + kMark;
}

const char *listed_kind(const std::string *category)
{
    if (!category)
        return "";
    for (const char *word : {"Synth", "Generator", "Instrument"}) {
        if (category->find(word) != std::string::npos)
            return "instrument";
    }
    return "effect";
}

// --- Record file names (infostore/records.cpp) --------------------------------

namespace {

struct name_escape {
    char byte;
    const char *replacement;
};
constexpr name_escape kEscapes[] = {{'/', "&#47;"}, {'\\', "&#92;"}, {':', "&#58;"}};

const char *escape_for(char byte)
{
    for (const name_escape &escape : kEscapes) {
        if (escape.byte == byte)
            return escape.replacement;
    }
    return nullptr;
}

// base, escaped when asked, up to the first character or escape that would
// pass limit bytes; *whole tells whether all of it went in.
std::string copy_name(const std::string &base, bool escape, size_t limit, bool *whole = nullptr)
{
    std::string out;
    size_t at = 0;
    while (at < base.size()) {
        size_t run = escape ? strcspn(base.c_str() + at, "/\\:") : base.size() - at;
        size_t fits = host_utf8_cut(base.c_str() + at, run, limit - out.size());
        out.append(base, at, fits);
        at += fits;
        if (fits < run || at >= base.size())
            break;
        std::string replacement = escape_for(base[at]);
        if (out.size() + replacement.size() > limit)
            break;
        out += replacement;
        ++at;
    }
    if (whole)
        *whole = at >= base.size();
    return out;
}

size_t base_limit_for(const char *suffix)
{
    const size_t limit = NAME_MAX < kNameSize - 1 ? NAME_MAX : kNameSize - 1;
    const size_t length = strlen(suffix);
    return length < limit ? limit - length : 0;
}

}  // namespace

std::string stem_of(const std::string &name)
{
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string record_file_name(const std::string &base, bool escape, const char *suffix)
{
    return copy_name(base, escape, base_limit_for(suffix)) + suffix;
}

std::string record_file_name_word(const std::string &name, const std::string &word, bool escape,
                                  const char *suffix)
{
    const size_t limit = base_limit_for(suffix);
    bool word_whole = false;
    const std::string tail = "_" + copy_name(word, escape, kNameSize - 2, &word_whole);
    if (word_whole && tail.size() <= limit)
        return copy_name(name, escape, limit - tail.size()) + tail + suffix;
    bool name_whole = false;
    std::string out = copy_name(name, escape, limit, &name_whole);
    if (name_whole && out.size() < limit)
        out += "_" + copy_name(word, escape, limit - out.size() - 1);
    return out + suffix;
}

std::string record_file_name_numbered(const std::string &name, const std::string *word, long number,
                                      const char *suffix)
{
    const std::string tag = " (" + std::to_string(number) + ")";
    const size_t limit = base_limit_for(suffix);
    const size_t room = tag.size() < limit ? limit - tag.size() : 0;
    std::string base;
    if (!word) {
        base = copy_name(name, true, room);
    } else {
        bool word_whole = false;
        const std::string tail = "_" + copy_name(*word, true, kNameSize - 2, &word_whole);
        if (word_whole && tail.size() <= room) {
            base = copy_name(name, true, room - tail.size()) + tail;
        } else {
            bool name_whole = false;
            base = copy_name(name, true, room, &name_whole);
            if (name_whole && base.size() < room)
                base += "_" + copy_name(*word, true, room - base.size() - 1);
        }
    }
    return base + tag + suffix;
}

namespace {

std::string identifier_tail(const std::string &identifier)
{
    const size_t slash = identifier.find('/');
    return slash == std::string::npos ? identifier : identifier.substr(slash);
}

auto claim_key(const named_record &r)
{
    return std::make_tuple(r.word.has_value(), identifier_tail(r.identifier), r.plug_name, r.category,
                           r.manufacturer);
}

}  // namespace

void settle_record_files(std::vector<named_record> &records)
{
    std::set<std::string> taken;
    std::map<std::string, std::vector<named_record *>> by_file;
    for (named_record &r : records) {
        taken.insert(r.file);
        by_file[r.file].push_back(&r);
    }
    for (auto &[file, group] : by_file) {   // in byte order of the file names
        if (group.size() < 2)
            continue;
        std::sort(group.begin(), group.end(),
                  [](const named_record *a, const named_record *b) { return claim_key(*a) < claim_key(*b); });
        long number = 1;
        for (size_t i = 1; i < group.size(); ++i) {
            named_record &r = *group[i];
            if (claim_key(*group[i - 1]) == claim_key(r)) {
                r.file = group[i - 1]->file;
                continue;
            }
            do {
                r.file = record_file_name_numbered(r.name, r.word ? &*r.word : nullptr, ++number, r.suffix);
            } while (taken.count(r.file));
            taken.insert(r.file);
        }
    }
}

// --- The walk (scan/folderscan.cpp) ---------------------------------------------

namespace {

std::string canonical(const std::string &path)
{
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    return resolved ? std::string(resolved.get()) : std::string();
}

bool is_folder(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ends_with(const std::string &name, const char *suffix, bool ignore_case)
{
    const size_t length = strlen(suffix);
    if (name.size() < length)
        return false;
    const char *tail = name.c_str() + name.size() - length;
    return ignore_case ? strcasecmp(tail, suffix) == 0 : strcmp(tail, suffix) == 0;
}

// The bundle format a name's suffix gives, compared without case as the
// host's walk types folders; none for any other name.
const format_rules *bundle_format_of(const std::string &name)
{
    if (ends_with(name, kVSTRules.bundle_suffix, true))
        return &kVSTRules;
    if (ends_with(name, kVST3Rules.bundle_suffix, true))
        return &kVST3Rules;
    return nullptr;
}

enum class entry_kind { folder, file, gone };

// Links followed; a broken link counts as a file, as in the host's walk.
entry_kind kind_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? entry_kind::folder : entry_kind::file;
    return lstat(path.c_str(), &st) == 0 ? entry_kind::file : entry_kind::gone;
}

std::vector<std::string> entries_of(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name.size() + 1 <= kNameSize)
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

struct walk_state {
    const format_rules *format;
    const char *root;
    std::set<std::string> roots;   // the visited-folder table: top folders and link targets
    int depth = 0;
    std::vector<bundle_sighting> *sightings;
};

// A link's target is walked already, or will be, when it or a folder above
// it is a root.
bool root_covers(const walk_state &walk, std::string target)
{
    while (!target.empty()) {
        if (walk.roots.count(target))
            return true;
        if (target == "/")
            return false;
        size_t slash = target.rfind('/');
        target = slash == 0 ? "/" : target.substr(0, slash);
    }
    return false;
}

void add_sighting(walk_state &walk, const std::string &folder, const std::string &entry, sighting_verdict verdict)
{
    bundle_sighting s{walk.format, walk.root, folder + "/" + entry, entry, verdict, "", "", "", ""};
    walk.sightings->push_back(std::move(s));
}

void take_bundle(walk_state &walk, const std::string &folder, const std::string &walked_name,
                 const std::string &entry)
{
    const size_t dot = entry.rfind('.');
    if (dot == std::string::npos || entry.compare(dot, std::string::npos, walk.format->bundle_suffix) != 0) {
        add_sighting(walk, folder, entry, sighting_verdict::suffix_case);
        return;
    }
    add_sighting(walk, folder, entry, sighting_verdict::found);
    bundle_sighting &s = walk.sightings->back();
    const std::string stem = entry.substr(0, dot);
    s.plug_name = utf8_valid(stem);
    s.manu_name = walked_name == walk.format->word ? "" : utf8_valid(walked_name);
    s.record_file = record_file_name(s.plug_name, false, walk.format->record_suffix);
    if (s.plug_name != stem)
        s.renamed = "its name is not UTF-8: each byte that starts no character became U+FFFD";
    else if (s.record_file != s.plug_name + walk.format->record_suffix)
        s.renamed = "its name is too long for a file name: the record's name is cut to 255 bytes";
}

// The bundles of this format that a folder too deep for the walk hides.
void hidden_bundles(walk_state &walk, const std::string &folder, int depth, std::set<std::string> &seen)
{
    if (depth > kHiddenDepth || !seen.insert(canonical(folder)).second)
        return;
    for (const std::string &name : entries_of(folder)) {
        const std::string path = folder + "/" + name;
        if (kind_of(path) != entry_kind::folder)
            continue;
        if (bundle_format_of(name) == walk.format)
            add_sighting(walk, folder, name, sighting_verdict::too_deep);
        else if (!bundle_format_of(name))
            hidden_bundles(walk, path, depth + 1, seen);
    }
}

void walk_folder(walk_state &walk, const std::string &folder, const std::string &walked_name);

void walk_subfolder(walk_state &walk, const std::string &folder, const std::string &name)
{
    const std::string as_walked = folder + "/" + name;
    const std::string sub = canonical(as_walked);
    if (sub.empty())
        return;
    const bool plain = sub == as_walked;
    if (plain ? walk.roots.count(sub) > 0 : root_covers(walk, sub))
        return;
    if (walk.depth >= kMaxFolderDepth) {
        std::set<std::string> seen;
        hidden_bundles(walk, sub, 0, seen);
        return;
    }
    if (!plain)
        walk.roots.insert(sub);
    ++walk.depth;
    walk_folder(walk, sub, name);
    --walk.depth;
}

// folder is its own path, links resolved, as the host's path IDs name it.
void walk_folder(walk_state &walk, const std::string &folder, const std::string &walked_name)
{
    for (const std::string &name : entries_of(folder)) {
        const std::string path = folder + "/" + name;
        const entry_kind kind = kind_of(path);
        const format_rules *bundle = bundle_format_of(name);
        if (kind == entry_kind::gone)
            continue;
        if (kind == entry_kind::file) {
            if (bundle)
                add_sighting(walk, folder, name, sighting_verdict::not_a_folder);
        } else if (!bundle) {
            walk_subfolder(walk, folder, name);
        } else if (bundle == walk.format) {
            take_bundle(walk, folder, walked_name, name);
        } else {
            add_sighting(walk, folder, name, sighting_verdict::other_format);
        }
    }
}

std::string plugins_folder(const std::string &root, const char *word)
{
    std::string path = root;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + "Library/Audio/Plug-Ins/" + word;
}

}  // namespace

folder_walk_report walk_plugin_folders(const std::string &local_root, const std::string &user_root)
{
    folder_walk_report report;
    const std::pair<const char *, const std::string *> roots[] = {{"local", &local_root}, {"user", &user_root}};
    for (const format_rules *format : kWalkedFormats) {
        walk_state walk{format, "", {}, 0, &report.sightings};
        for (const auto &[root, path] : roots) {
            const std::string top = plugins_folder(*path, format->word);
            const bool exists = is_folder(top);
            report.tops.push_back({format, root, top, exists});
            if (!exists)
                continue;
            const std::string own = canonical(top);
            walk.root = root;
            walk.roots.insert(own);
            walk_folder(walk, own, format->word);
        }
    }
    return report;
}

}  // namespace velkhost
