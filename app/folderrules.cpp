/*
 * Retells what the host's walk of the plug-in folders does, without writing records: for each
 * bundle it notes where it was found and under which record name, or why it was passed over.
 * walk_plugin_folders starts one walk per format and carries it through the local and then the
 * user root; walk_folder and walk_subfolder call each other to go down the tree. The visited
 * roots, the depth and the list of sightings travel in one walk_state. Verdicts and record names
 * come from the module's own functions, so the answers follow its rules. The small text and path
 * helpers at the top serve the walk and other callers.
 */
#include "folderrules.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <string_view>

#include "contract/scanner_contract.h"
#include "host/embed.h"
#include "host/memory.h"
#include "infostore/clashes.h"
#include "infostore/records.h"
#include "objects/listkinds.h"

namespace velkhost {

const format_rules kVSTRules = {kInfoVST.word, kFamilyVST.bundle_suffix, kInfoVST.folder, kInfoVST.suffix,
                                kScannerVSTFiles.known, "vst", &kFamilyVST};
const format_rules kVST3Rules = {kInfoVST3.word, kFamilyVST3.bundle_suffix, kInfoVST3.folder, kInfoVST3.suffix,
                                 kScannerVST3Files.known, "vst3", &kFamilyVST3};
// There is no family here, and the walk dereferences that pointer without a test, so these rules
// must stay out of the formats that are walked.
const format_rules kAURules = {kInfoAU.word, "", kInfoAU.folder, kInfoAU.suffix, kScannerAUFiles.known, "au", nullptr};

// A format's one word: the "format" of the scanner's files and status lines,
// the module's console lines, and the name of its top plug-in folder.
static_assert(std::string_view(kInfoVST.word) == kScannerVSTFiles.format &&
              std::string_view(kInfoVST.word) == kFamilyVST.plugin_folder);
static_assert(std::string_view(kInfoVST3.word) == kScannerVST3Files.format &&
              std::string_view(kInfoVST3.word) == kFamilyVST3.plugin_folder);
// Compared with the scanner's word alone, since this format has no family and so no top plug-in
// folder to match.
static_assert(std::string_view(kInfoAU.word) == kScannerAUFiles.format);

// Folders below one too deep that are looked into for the bundles they hide.
constexpr int kHiddenDepth = 64;

// The buffer allows for the worst case, in which each byte is replaced by U+FFFD, three bytes in
// UTF-8, plus the closing zero. A lone bad byte needs 4 bytes, and 1 * 3 + 1 gives just that.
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
    // limit counts bytes, not characters, and the mark takes three of them in UTF-8. With a limit
    // of 10, room is 7; with a limit of 3 or less room is 0, and a text that is too long becomes
    // the mark alone.
    const size_t room = limit > kMark.size() ? limit - kMark.size() : 0;
    valid.resize(host_utf8_cut(valid.data(), valid.size(), room));
    return valid + kMark;
}

// A null category means that the record has none, which gives neither kind. An empty string is a
// category and is classified like any other.
const char *listed_kind(const std::string *category)
{
    if (!category)
        return "";
    return vesper_category_is_instrument(category->c_str()) ? "instrument" : "effect";
}

// --- Record file names (infostore/records.h, infostore/clashes.h) ---------------

bool is_folder(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True only for something strictly below folder: "/a/b" is under "/a", but "/a" itself and "/ab"
// are not, the latter because of the '/' test. folder must come without a trailing slash.
bool path_under(const std::string &path, const std::string &folder)
{
    return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// Only the last suffix goes: "a.b.vst" gives "a.b". A name whose only dot is its first character,
// such as ".vst", is kept whole instead of becoming empty.
std::string stem_of(const std::string &name)
{
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string record_file_name(const std::string &base, bool escape, const char *suffix)
{
    char out[NAME_SIZE];
    vesper_recordfilename(base.c_str(), escape, suffix, out);
    return out;
}

std::string record_file_name_word(const std::string &name, const std::string &word, bool escape,
                                  const char *suffix)
{
    char out[NAME_SIZE];
    vesper_recordfilename_word(name.c_str(), word.c_str(), escape, suffix, out);
    return out;
}

// Settles the names of all records together, because whether a name clashes depends on the others.
// The claims borrow pointers into records, so records must not change until the settling is done.
// On failure it throws before any file name is written back.
void settle_record_files(std::vector<named_record> &records)
{
    std::vector<record_claim> claims;
    claims.reserve(records.size());
    for (const named_record &r : records) {
        claims.push_back(record_claim{r.plug_name.c_str(), r.name.c_str(), r.word ? r.word->c_str() : nullptr,
                                      r.identifier.c_str(), r.category.c_str(), r.manufacturer.c_str(), r.suffix,
                                      0, {}});
        strncpy_zero(claims.back().filename, r.file.c_str(), NAME_SIZE);
    }
    if (!vesper_settle_claims(claims))
        throw std::bad_alloc();
    // Claims and records are matched by index, so the claims must still be in the order in which
    // they were added.
    for (size_t i = 0; i < records.size(); ++i)
        records[i].file = claims[i].filename;
}

// --- The walk (scan/folderscan.cpp, scan/walkrules.h) ----------------------------

namespace {

// The path with its links resolved, or "" when it cannot be resolved. realpath allocates the
// result with malloc, hence free as the deleter.
std::string canonical(const std::string &path)
{
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    return resolved ? std::string(resolved.get()) : std::string();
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

// The names the host's walk reports, in its order.
std::vector<std::string> entries_of(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *dir = opendir(folder.c_str());
    // A folder that cannot be opened counts as empty, and the walk goes on with the rest.
    if (!dir)
        return names;
    while (const dirent *entry = readdir(dir)) {
        if (host_entry_type(entry->d_name, 0) != 0)
            names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

// What the walk of family makes of a folder entry, typed as the host types it.
walk_verdict folder_verdict(const vst_family &family, const std::string &name)
{
    return vesper_walk_verdict(family, host_entry_type(name.c_str(), 1), name.c_str());
}

// A file that the host would type a bundle of either format if it were a folder.
bool named_as_bundle(const std::string &name)
{
    return vesper_family_oftype(host_entry_type(name.c_str(), 1)) != nullptr;
}

// One state serves both roots of a format, so what the local walk visited is still known in the
// user walk. depth counts the folders entered below the current top.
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
    // Climbs one folder at a time: "/a/b/c", "/a/b", "/a", then "/", where it ends. target must be
    // an absolute path, as canonical gives it; without a slash it would never get shorter.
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

// An entry that the walk's verdict takes for a bundle: its suffix, from the
// last '.', is exact.
void take_bundle(walk_state &walk, const std::string &folder, const std::string &walked_name,
                 const std::string &entry)
{
    const vst_family &family = *walk.format->family;
    add_sighting(walk, folder, entry, sighting_verdict::found);
    // The reference points into the vector and is good only until the next sighting is added.
    bundle_sighting &s = walk.sightings->back();
    const std::string stem = entry.substr(0, entry.rfind('.'));
    s.plug_name = utf8_valid(stem);
    // The manufacturer is the name of the folder that holds the bundle, as the walk entered it:
    // Acme/Comp.vst gives "Acme", also when Acme is a link to a folder of another name. A bundle
    // directly in the top folder has none.
    s.manu_name = walked_name == family.plugin_folder ? "" : utf8_valid(walked_name);
    s.record_file = record_file_name(s.plug_name, false, family.info->suffix);
    // Compared with the untouched stem first, since a name that was made valid may also have been
    // cut, and only one reason is told.
    if (s.plug_name != stem)
        s.renamed = "its name is not UTF-8: each byte that starts no character became U+FFFD";
    else if (s.record_file != s.plug_name + family.info->suffix)
        s.renamed = "its name is too long for a file name: the record's name is cut to 255 bytes";
}

// The bundles of this format that a folder too deep for the walk hides.
void hidden_bundles(walk_state &walk, const std::string &folder, int depth, std::set<std::string> &seen)
{
    // The set of resolved paths stops a ring of links, and the depth bounds the recursion. Both
    // belong to this search alone and leave the walk's own table untouched.
    if (depth > kHiddenDepth || !seen.insert(canonical(folder)).second)
        return;
    for (const std::string &name : entries_of(folder)) {
        const std::string path = folder + "/" + name;
        if (kind_of(path) != entry_kind::folder)
            continue;
        const walk_verdict verdict = folder_verdict(*walk.format->family, name);
        // A bundle whose suffix has the wrong case is reported as too deep as well: the depth
        // keeps it from being found first.
        if (verdict == kWalkBundle || verdict == kWalkSuffixCase)
            add_sighting(walk, folder, name, sighting_verdict::too_deep);
        else if (verdict == kWalkFolder)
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
    // folder is already resolved, so a difference between the two paths means that name is a link.
    const bool plain = sub == as_walked;
    // A plain sub-folder is skipped only if it is itself in the table, for instance as the target
    // of an earlier link. Asking root_covers about it would always say yes, since the top folder
    // above it is a root, and nothing below the top would be walked.
    if (plain ? walk.roots.count(sub) > 0 : root_covers(walk, sub))
        return;
    // Tested before going down, so folders at the limit are still walked and those below are only
    // searched for bundles to report.
    if (walk.depth >= kMaxFolderDepth) {
        std::set<std::string> seen;
        hidden_bundles(walk, sub, 0, seen);
        return;
    }
    // Entered before the walk of the target, so that a link inside it that leads back is
    // recognised and the recursion ends.
    if (!plain)
        walk.roots.insert(sub);
    ++walk.depth;
    walk_folder(walk, sub, name);
    --walk.depth;
}

// A sub-folder entry: walked, taken as a bundle or told why it is passed over.
void walk_folder_entry(walk_state &walk, const std::string &folder, const std::string &walked_name,
                       const std::string &name)
{
    // Four verdicts leave a trace or go deeper; kWalkPassOver adds no sighting, so such an entry
    // does not appear in the report.
    switch (folder_verdict(*walk.format->family, name)) {
    case kWalkFolder:
        walk_subfolder(walk, folder, name);
        break;
    case kWalkBundle:
        take_bundle(walk, folder, walked_name, name);
        break;
    case kWalkSuffixCase:
        add_sighting(walk, folder, name, sighting_verdict::suffix_case);
        break;
    case kWalkOtherFormat:
        add_sighting(walk, folder, name, sighting_verdict::other_format);
        break;
    case kWalkPassOver:
        break;
    }
}

// folder is its own path, links resolved, as the host's path IDs name it.
void walk_folder(walk_state &walk, const std::string &folder, const std::string &walked_name)
{
    // An entry that vanished after the folder was read is ignored. A plain file is reported when
    // its name fits a bundle of either format, so it can turn up in the walks of both.
    for (const std::string &name : entries_of(folder)) {
        const entry_kind kind = kind_of(folder + "/" + name);
        if (kind == entry_kind::folder)
            walk_folder_entry(walk, folder, walked_name, name);
        else if (kind == entry_kind::file && named_as_bundle(name))
            add_sighting(walk, folder, name, sighting_verdict::not_a_folder);
    }
}

// Adds the slash only where it is missing: "/srv" and "/srv/" both give
// "/srv/Library/Audio/Plug-Ins/VST" for the word VST.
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
        const char *top_name = format->family->plugin_folder;
        // Made anew for each format, so a folder visited for one is walked again for the next. It
        // points into report, which must stay in place until the walks are done.
        walk_state walk{format, "", {}, 0, &report.sightings};
        for (const auto &[root, path] : roots) {
            const std::string top = plugins_folder(*path, top_name);
            const bool exists = is_folder(top);
            // Noted before the test, so the report also names the top folders that are not there.
            report.tops.push_back({format, root, top, exists});
            if (!exists)
                continue;
            // Resolved first, because walk_folder expects a path without links; walk_subfolder
            // tells links from plain folders by comparing against it.
            const std::string own = canonical(top);
            walk.root = root;
            walk.roots.insert(own);
            walk_folder(walk, own, top_name);
        }
    }
    return report;
}

}  // namespace velkhost
