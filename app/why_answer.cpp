/*
 * Turns the facts gathered for a query into a why_answer that holds both short fields and finished
 * sentences. describe_answer fills what concerns the whole query, then has answer_plugin_of put
 * together one entry per subject: where it lies, what the walk saw, its records, the scanner's
 * view and the next steps. Nothing here changes world or the subjects, but the subjects hold
 * pointers, so what they point to must outlive the call.
 */
#include "why_answer.h"

#include "why_steps.h"

namespace velkhost {

namespace {

// No default case, so that a compiler can warn when a verdict is added without its word; the empty
// text is only for a value outside the enum.
const char *verdict_word(sighting_verdict verdict)
{
    switch (verdict) {
    case sighting_verdict::found: return kFoundVerdict;
    case sighting_verdict::suffix_case: return "suffix-case";
    case sighting_verdict::other_format: return "other-format";
    case sighting_verdict::not_a_folder: return "not-a-folder";
    case sighting_verdict::too_deep: return "too-deep";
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
        // The choice is between two formats: a walk by kVSTRules gives kVST3Rules, and any other
        // walk gives kVSTRules, so a third walked format would need its own case.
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
    // described_ms is in milliseconds and the shown time in whole seconds: 1999 gives 1. Without
    // it the file's own mtime stands in, which is the same for each plug-in of that file.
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
    // listed_kind gets a null pointer for a record without a category, and an empty result means
    // neither kind. The word is compared as a std::string, since two char pointers would compare
    // addresses.
    const char *kind = listed_kind(r.category ? &*r.category : nullptr);
    std::string text = std::string("record ") + s.format->info_folder + "/" + r.file + ": plug_name " + shown(r.plug_name) +
                       ", manu_name " + (r.manu_name.empty() ? "(empty)" : shown(r.manu_name)) + ", category " +
                       (r.category ? shown(*r.category) : "(none)") + "; listed as " +
                       (*kind ? std::string(kind == std::string("instrument") ? "an instrument" : "an effect")
                              : std::string("neither instrument nor effect (no category)"));
    // Added only when the record names another bundle than the subject, for its fields are then
    // not about this one.
    if (!r.juce_id.empty() && r.juce_id != s.bundle)
        text += "; it describes " + shown_path(r.juce_id);
    return text;
}

// The order is the precedence: a blacklisted bundle that also has descriptions is told as
// blacklisted. With none of the three, known.present decides between a bundle the file does not
// tell of and no file at all.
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

// Compares the very words scanner_state returns, so a change there must be made here too.
// "described" gives an empty text, as the sentence for each described plug-in comes from
// plugin_text.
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

// The first two cases cover a place the view does not hold, so both later ones speak of a place in
// the view, where exists tells a bundle that is gone from one that still stands. takes matters
// here only outside the view.
std::string installed_text(const linux_place &place)
{
    const std::string where = shown_path(place_text(place));
    if (!place.in_view && !place.takes)
        return "in a Linux plug-in folder: " + where + ", but not a plug-in: a VST 2 plug-in there is a .so "
               "file (or a .vst bundle), a VST 3 plug-in a .vst3 bundle";
    if (!place.in_view)
        return "installed: " + where + ", after the last command that walked the plug-in folders: the next one "
               "takes it in";
    if (!place.exists)
        return "installed: " + where + ": no longer there; the next command that walks the plug-in folders "
               "forgets it";
    return "installed: " + where;
}

std::optional<answer_installed> answer_installed_of(const subject &s)
{
    if (!s.installed)
        return std::nullopt;
    const linux_place &place = *s.installed;
    answer_installed a{shown_path(place.path), std::nullopt, std::nullopt, place.in_view, place.exists,
                       place.takes, installed_text(place)};
    if (!place.folder.empty()) {
        a.folder = shown_path(place.folder);
        a.source = place.source;
    }
    return a;
}

// The walk's sightings in its order, then that no plug-in folder holds it.
std::vector<answer_sighting> answer_sightings(const why_world &world, const subject &s)
{
    std::vector<answer_sighting> sightings;
    for (const bundle_sighting *seen : s.sightings)
        sightings.push_back({verdict_word(seen->verdict), std::string(seen->root), seen->path, verdict_text(world, *seen)});
    // No root is given, since the bundle lies under none of them.
    if (s.outside)
        sightings.push_back({kOutsideRootsVerdict, std::nullopt, s.bundle, outside_text(world)});
    return sightings;
}

std::optional<answer_found> answer_found_of(const bundle_sighting *found)
{
    if (!found)
        return std::nullopt;
    return answer_found{found->root, found->path, found->manu_name};
}

// Where it is, when no sighting tells: in the AudioUnit registry, nowhere
// (a bundle that is gone), or nowhere the walk looked.
std::string where_text(const subject &s, const bundle_sighting *found)
{
    if (s.format == &kAURules)
        return "an AudioUnit: the start-up takes it from the AudioUnit registry, not from a folder";
    if (s.gone)
        return "no such file or folder: the bundle is not there";
    // Said only when nothing else explains the absence: a sighting, the outside entry and a place
    // still waiting for the view each carry their own text.
    if (!found && s.sightings.empty() && !s.outside && !(s.installed && !s.installed->in_view))
        return "not found by the walk of the plug-in folders";
    return "";
}

std::optional<std::string> unless_empty(const std::string &text)
{
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

std::optional<std::string> shown_category(const std::optional<std::string> &category)
{
    return category ? std::optional<std::string>(shown(*category)) : std::nullopt;
}

// m.record is null when the mapped file is not there: the file's name is still told, but the
// fields read from a record stay unset.
answer_record answer_record_of(const subject &s, const mapped_record &m)
{
    answer_record a;
    a.file = std::string(s.format->info_folder) + "/" + m.file;
    a.written = m.record != nullptr;
    a.text = m.record ? record_text(s, *m.record) : "no record: " + a.file + " is not there";
    if (const record_info *r = m.record) {
        a.plug_name = shown(r->plug_name);
        a.manu_name = shown(r->manu_name);
        a.juce_id = shown_path(r->juce_id);
        a.category = shown_category(r->category);
        a.kind = unless_empty(listed_kind(r->category ? &*r->category : nullptr));
    }
    a.shared_with = m.shared_with;
    a.renamed = unless_empty(m.renamed);
    return a;
}

answer_described answer_described_of(const known_file &known, const known_plugin &p)
{
    return {shown(p.name), shown(p.manufacturer), shown_category(p.category), described_when(known, p),
            plugin_text(known, p)};
}

void answer_scanner(const why_world &world, const subject &s, answer_plugin &a)
{
    // at() throws for a format with no entry, so world.known must hold one for each subject's
    // format, even when its file is absent (present is then false).
    const known_file &known = world.known.at(s.format);
    a.scanner_state = scanner_state(s, known);
    a.scanner_file = base_name(known.path);
    a.scanner_text = scanner_text(s, known);
    for (const known_plugin *p : s.described)
        a.described.push_back(answer_described_of(known, *p));
    // A blacklisted bundle may have no note; the time is then left unset.
    if (s.blacklisted)
        a.blacklisted = answer_blacklisting{reason_json(s.note), reason_text(s.note),
                                            s.note ? unless_empty(s.note->at) : std::nullopt};
}

std::vector<answer_step> answer_steps(const why_world &world, const subject &s)
{
    std::vector<answer_step> steps;
    for (const next_step &step : next_steps(world, s))
        steps.push_back({unless_empty(step.command), step.note});
    return steps;
}

// An AudioUnit goes by its plug-in's name, a bundle by its folder's.
std::string title_of(const subject &s)
{
    // A bundle that does not start with a slash is no full path and is kept whole. For an
    // AudioUnit the first description's name wins, then the first record's plug_name, if that
    // record is there.
    std::string name = !s.bundle.empty() && s.bundle[0] == '/' ? base_name(s.bundle) : s.bundle;
    if (s.format == &kAURules && !s.described.empty())
        name = s.described.front()->name;
    else if (s.format == &kAURules && !s.records.empty() && s.records.front().record)
        name = s.records.front().record->plug_name;
    return shown(name);
}

answer_plugin answer_plugin_of(const why_world &world, const subject &s)
{
    const bundle_sighting *found = found_sighting(s);
    answer_plugin a;
    a.format = s.format->word;
    a.title = title_of(s);
    a.bundle = shown_path(s.bundle);
    a.gone = s.gone;
    a.installed = answer_installed_of(s);
    a.sightings = answer_sightings(world, s);
    a.found = answer_found_of(found);
    // Wider than the last line of where_text: a bundle that was passed over or lies outside counts
    // as missed too. An AudioUnit does not, as it is not taken from a folder, nor does a place the
    // view has yet to take in.
    a.missed_by_walk = s.format != &kAURules && !found && !(s.installed && !s.installed->in_view);
    a.where = where_text(s, found);
    a.renamed = found ? unless_empty(found->renamed) : std::nullopt;
    for (const mapped_record &m : s.records)
        a.records.push_back(answer_record_of(s, m));
    answer_scanner(world, s, a);
    a.next = answer_steps(world, s);
    return a;
}

}  // namespace

why_answer describe_answer(const why_world &world, const query_forms &q, const std::vector<subject> &subjects)
{
    why_answer answer;
    answer.query = q.text;
    // path_exists stays unset for a query by name, which differs from a path that is not there.
    if (q.is_path)
        answer.path_exists = on_disk(q.absolute);
    answer.absolute = q.absolute;
    answer.program = world.velkhost;
    for (const top_folder &top : world.walk.tops)
        answer.walked.push_back({top.format->word, top.root, top.path, top.exists});
    for (const linux_folder &folder : linux_plugin_folders()) {
        // The domain's flag decides, so folders are left out for a domain that does not use them:
        // with only linux_user set, just the entries with user true are told.
        if (folder.user ? world.linux_user : world.linux_local)
            answer.linux_folders.push_back(folder.path);
    }
    // A suggestion is looked for only when nothing matched; an empty one is left unset.
    if (subjects.empty())
        answer.did_you_mean = unless_empty(nearest_name(world, q.text));
    for (const subject &s : subjects)
        answer.plugins.push_back(answer_plugin_of(world, s));
    return answer;
}

}  // namespace velkhost
