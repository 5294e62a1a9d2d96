/*
 * Turns a why query into the subjects it names. The query is first put into its spellings, then
 * match_subjects holds it against the walk's sightings, the scanner's known plug-ins files, the
 * records and last the bare path itself. The matchers share one list and add to it through
 * subject_for, which keeps one subject per format and bundle, so a bundle that several sources
 * name appears once, at the place of its first match. nearest_name is a separate route, which
 * looks for a known name close to a misspelt query.
 */
#include "why_subject.h"

#include <strings.h>

#include <algorithm>
#include <filesystem>

#include "cli.h"

namespace velkhost {

namespace fs = std::filesystem;

query_forms::query_forms(const std::string &q) : text(q), is_path(q.find('/') != std::string::npos)
{
    // A query without a slash is a plain name; absolute and canonical stay empty.
    if (!is_path)
        return;
    std::error_code ec;
    // Normalising works on the text alone: /a/b/../c/ becomes /a/c/, and the loop below takes off
    // the last slash. Links are resolved only in canonical, which is empty when the path does not
    // resolve.
    fs::path p = fs::absolute(q, ec).lexically_normal();
    absolute = p.string();
    while (absolute.size() > 1 && absolute.back() == '/')
        absolute.pop_back();
    canonical = canonical_or_empty(absolute);
}

bool query_forms::names_path(const std::string &path) const
{
    // Without this an empty path would equal an empty query or an absolute left empty by an error.
    if (path.empty())
        return false;
    if (path == text)
        return true;
    // A query with a slash is compared by whole path only, so /x/Foo.vst does not pick up a
    // Foo.vst in another folder.
    if (is_path)
        return path == absolute || (!canonical.empty() && path == canonical) ||
               std::find(view_bundles.begin(), view_bundles.end(), path) != view_bundles.end();
    const std::string name = base_name(path);
    return name == text || stem_of(name) == text || utf8_valid(stem_of(name)) == text;
}

namespace {

subject &subject_for(std::vector<subject> &subjects, const format_rules *format, const std::string &bundle)
{
    // The reference returned points into the vector, and a later call may grow it: use it before
    // calling again.
    for (subject &s : subjects) {
        if (s.format == format && s.bundle == bundle)
            return s;
    }
    // The values go by position, so they must follow the order of subject's members.
    subjects.push_back(subject{format, bundle, {}, false, false, {}, false, false, nullptr, {}, std::nullopt});
    return subjects.back();
}

bool under_a_top_folder(const why_world &world, const query_forms &q)
{
    for (const top_folder &top : world.walk.tops) {
        // Either side may be spelt through a link, so both spellings of the query are held against
        // both of the top folder.
        const std::string own = canonical_or_empty(top.path);
        if (path_under(q.absolute, top.path) || path_under(q.canonical, top.path) || path_under(q.absolute, own) ||
            path_under(q.canonical, own))
            return true;
    }
    return false;
}

bool names_plugin(const query_forms &q, const known_plugin &p)
{
    return q.names_path(p.file) || p.name == q.text || utf8_valid(p.name) == q.text;
}

bool names_blacklisted(const query_forms &q, const std::string &id)
{
    return q.names_path(id) || blacklist_entry_name(id) == q.text || id == q.text;
}

bool names_record(const query_forms &q, const record_info &r)
{
    return q.names_path(r.juce_id) || r.plug_name == q.text || stem_of(r.file) == q.text;
}

void match_sightings(const why_world &world, const query_forms &q, std::vector<subject> &subjects)
{
    for (const bundle_sighting &s : world.walk.sightings) {
        // The plug-in name of a sighting counts only when the walk took the bundle; one passed
        // over answers to its path or file name.
        if (q.names_path(s.path) || (s.verdict == sighting_verdict::found && s.plug_name == q.text))
            subject_for(subjects, s.walk, s.path);
    }
}

// A PLUGIN element takes the format it names; a BLACKLISTED or PASSEDOVER
// one the file's.
void match_known(const format_rules *format, const known_file &known, const query_forms &q,
                 std::vector<subject> &subjects)
{
    for (const known_plugin &p : known.plugins) {
        const format_rules *own = format_of_word(p.format);
        // An element whose format word is unknown has no rules to file it under and is left out.
        if (own && names_plugin(q, p))
            subject_for(subjects, own, p.file);
    }
    for (const std::string &id : known.blacklisted) {
        if (names_blacklisted(q, id))
            subject_for(subjects, format, id);
    }
    for (const std::string &path : known.passed_over) {
        if (q.names_path(path))
            subject_for(subjects, format, path);
    }
}

void match_records(const why_world &world, const query_forms &q, std::vector<subject> &subjects)
{
    for (const auto &[format, records] : world.records) {
        for (const record_info &r : records) {
            // A record with an identifier joins the subject already made for that bundle and
            // format; one without stands under its own file name.
            if (names_record(q, r))
                subject_for(subjects, format, r.juce_id.empty() ? r.file : r.juce_id);
        }
    }
}

// A path that no plug-in folder holds, told as such; one that is not there
// at all is told so instead (why_command). A path in a Linux folder that the
// view does not hold is told where it is: installed since the last command.
void match_outside(const why_world &world, const query_forms &q, std::vector<subject> &subjects)
{
    if (!q.is_path || !q.view_bundles.empty() || !on_disk(q.absolute) || under_a_top_folder(world, q))
        return;
    // The suffix alone decides: a path that does not end in the VST3 one, a .so file included, is
    // told as VST.
    const format_rules *format = q.absolute.ends_with(kVST3Rules.bundle_suffix) ? &kVST3Rules : &kVSTRules;
    if (auto place = place_outside_view(q.absolute, world.linux_local, world.linux_user)) {
        subject_for(subjects, format, q.absolute).installed = place;
        return;
    }
    // A broken link is on disk but resolves to nothing, so it keeps its absolute spelling.
    subject_for(subjects, format, q.canonical.empty() ? q.absolute : q.canonical).outside = true;
}

bool same_without_case(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Every name the query could have meant: the walk's bundles, the scanner's
// plug-ins, the records'.
std::vector<std::string> known_names(const why_world &world)
{
    // Names may repeat here. Their order matters, since nearest_name returns the first that
    // differs in case alone, the walk's names before the others.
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
    return names;
}

}  // namespace

std::vector<subject> match_subjects(const why_world &world, const query_forms &q)
{
    std::vector<subject> subjects;
    match_sightings(world, q, subjects);
    // The map is ordered by the address of the format rules, so the order of subjects between
    // formats is not that of kAllFormats.
    for (const auto &[format, known] : world.known)
        match_known(format, known, q, subjects);
    match_records(world, q, subjects);
    match_outside(world, q, subjects);
    return subjects;
}

const bundle_sighting *found_sighting(const subject &s)
{
    for (const bundle_sighting *seen : s.sightings) {
        if (seen->verdict == sighting_verdict::found)
            return seen;
    }
    return nullptr;
}

std::string nearest_name(const why_world &world, const std::string &query)
{
    const std::vector<std::string> names = known_names(world);
    // The whole list is tried for a difference in case first, so "reverb" gives "Reverb" even if a
    // name with another small slip comes earlier.
    for (const std::string &name : names) {
        if (same_without_case(name, query))
            return name;
    }
    return closest_word(query, names);
}

}  // namespace velkhost
