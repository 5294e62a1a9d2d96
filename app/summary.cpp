/*
 * Measures what a command did to the preferences folder, words the result as a text line or as
 * JSON, and turns a scan's status lists into events. Record counts come from two snapshots, one
 * taken before the work and one after, which compare_records sets against each other. The scan
 * course keeps state from one status list to the next, so lists must be fed in the order they
 * arrived, and question_asked must come before the kill it led to. It takes no lock; the session
 * keeps it to the main thread.
 */
#include "summary.h"

#include <dirent.h>

#include <filesystem>

#include "contract/scanner_contract.h"
#include "host/xml.h"

namespace velkhost {

namespace fs = std::filesystem;

namespace {

const char *const kKnownFiles[] = {kScannerVSTFiles.known, kScannerVST3Files.known, kScannerAUFiles.known};

bool ends_with(std::string_view text, const char *suffix)
{
    return text.ends_with(suffix);
}

// Elements of that tag in the known-plug-ins file, 0 when it cannot be read.
size_t count_elements(xmltree_document *document, const char *tag)
{
    linklist *elements = xmltree_document_getelementsbytagname(document, tag);
    if (!elements)
        return 0;
    // The elements still belong to the document, so the list is chucked, which frees the list and
    // not what it holds.
    linklist_readonly(elements, 1);
    size_t count = size_t(linklist_getsize(elements));
    linklist_chuck(elements);
    return count;
}

std::string counts_text(const record_counts &records)
{
    return "records: " + std::to_string(records.written) + " written, " + std::to_string(records.kept) +
           " kept, " + std::to_string(records.deleted) + " deleted";
}

// Gives a bare JSON member without outer braces, so that both JSON summaries can set it inside
// their own object.
std::string counts_json(const record_counts &records)
{
    return "\"records\":{\"written\":" + std::to_string(records.written) + ",\"kept\":" +
           std::to_string(records.kept) + ",\"deleted\":" + std::to_string(records.deleted) + "}";
}

}  // namespace

// A record is a plain file; an entry of unknown type (some file systems do
// not say) is taken as one.
record_snapshot snapshot_records(const std::string &prefs)
{
    record_snapshot files;
    // Keys are full paths, so equal names in two info folders stay apart. A folder that cannot be
    // opened adds nothing and is no error.
    for (const info_folder &f : kInfoFolders) {
        const std::string folder = prefs + "/" + f.folder + "/";
        DIR *dir = opendir(folder.c_str());
        if (!dir)
            continue;
        while (const dirent *entry = readdir(dir)) {
            if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) && ends_with(entry->d_name, f.suffix))
                files.emplace(folder + entry->d_name, static_cast<unsigned long long>(entry->d_ino));
        }
        closedir(dir);
    }
    return files;
}

// Tells a rewritten record by its inode: one replaced by a new file under the same name counts as
// written, while one changed in place would count as kept. With a:10, b:11, d:12 before and a:10,
// b:20, c:21 after, a is kept, b and c are written and d is deleted.
record_counts compare_records(const record_snapshot &before, const record_snapshot &after)
{
    record_counts counts;
    for (const auto &[path, inode] : after) {
        auto old = before.find(path);
        if (old != before.end() && old->second == inode)
            ++counts.kept;
        else
            ++counts.written;
    }
    for (const auto &entry : before) {
        if (!after.count(entry.first))
            ++counts.deleted;
    }
    return counts;
}

// Sums over the known-plug-ins files; one that is missing or fails to read adds nothing, so zeros
// do not prove that a scan found nothing.
known_counts count_known(const std::string &prefs)
{
    known_counts counts;
    for (const char *name : kKnownFiles) {
        const std::string path = (fs::path(prefs) / name).string();
        // With an error code given, a missing or unreachable path yields false instead of an
        // exception.
        std::error_code ec;
        if (!fs::is_regular_file(path, ec))
            continue;
        xmltree_document *document = xmltree_document_new(nullptr, nullptr, nullptr);
        if (!document)
            continue;
        atom file;
        atom_setsym(&file, gensym(path.c_str()));
        if (xmltree_document_read(document, gensym(""), 1, &file) == 0) {
            counts.described += count_elements(document, "PLUGIN");
            counts.blacklisted += count_elements(document, "BLACKLISTED");
        }
        object_free(document);
    }
    return counts;
}

std::string scan_summary_line(const scan_outcome &outcome, const known_counts &known, size_t skipped,
                              const record_counts &records)
{
    return std::string("velkhost: scan ") + outcome.head + ": " + std::to_string(known.described) +
           " plug-ins described, " + std::to_string(known.blacklisted) + " blacklisted, " +
           std::to_string(skipped) + " skipped; " + counts_text(records);
}

// The outcome word goes in as it is, so it must hold nothing that JSON would need escaped.
std::string scan_summary_json(const scan_outcome &outcome, const known_counts &known, size_t skipped,
                              const record_counts &records)
{
    return std::string("{\"summary\":{\"outcome\":\"") + outcome.word + "\",\"described\":" +
           std::to_string(known.described) + ",\"blacklisted\":" + std::to_string(known.blacklisted) +
           ",\"skipped\":" + std::to_string(skipped) + "," + counts_json(records) + "}}";
}

std::string records_summary_line(const record_counts &records)
{
    return "velkhost: " + counts_text(records);
}

std::string records_summary_json(const record_counts &records)
{
    return "{\"summary\":{" + counts_json(records) + "}}";
}

// --- The course of a scan ------------------------------------------------------------

void scan_course::question_asked(const std::string &format, const std::string &plugin)
{
    asked_format_ = format;
    asked_plugin_ = plugin;
    // A skip reported for an earlier question must not stop on_launch from counting this one.
    skip_reported_ = false;
}

void scan_course::add_skip(std::vector<course_event> &events, const std::string &format,
                           const std::string &plugin)
{
    // The set lets a plug-in through once, whether its skip was reported by the scanner or
    // inferred in on_launch, or both.
    if (skipped_.insert(format + '\n' + plugin).second)
        events.push_back({course_event::skipped, format, plugin});
}

namespace {

// gensym gives one pointer per name, so statuses can be compared by pointer.
struct course_symbols {
    symbol *none = gensym("<none>"), *skipped = gensym(kStatusSkipped),
           *blacklisted = gensym(kStatusBlacklisted), *killed = gensym(kStatusKilled),
           *crashed = gensym(kStatusCrashed), *failed = gensym(kStatusFailed),
           *startup = gensym(kStatusStartup), *finished = gensym(kStatusFinished),
           *shutdown = gensym(kStatusShutdown);
};

const course_symbols &symbols()
{
    static const course_symbols s;
    return s;
}

// A status list's word as a text: "<none>" (or no symbol) says nothing.
std::string list_text(symbol *word)
{
    return word && word != symbols().none ? word->name : "";
}

}  // namespace

// Anything but a skip is taken as a blacklisting here, so on_status must pass only those two
// statuses.
void scan_course::on_plugin_status(symbol *status, const std::string &format, const std::string &plugin,
                                   std::vector<course_event> &events)
{
    if (status == symbols().skipped) {
        // Set even when add_skip finds a duplicate, since the scanner has still spoken for the
        // plug-in and on_launch need not.
        skip_reported_ = true;
        add_skip(events, format, plugin);
    } else if (blacklisted_.insert(format + '\n' + plugin).second) {
        events.push_back({course_event::blacklisted, format, plugin});
    }
}

// After a kill the scanner's end is the kill's doing, not its own.
void scan_course::on_scanner_end(symbol *status, std::vector<course_event> &events)
{
    const course_symbols &s = symbols();
    // The flag outlasts a crash or failure that follows the kill, which gives no event, so that
    // on_launch can still see it; a finish or shutdown clears it.
    if (status == s.killed)
        after_kill_ = true;
    else if ((status == s.crashed || status == s.failed) && !after_kill_)
        events.push_back({status == s.crashed ? course_event::crashed : course_event::failed, "", ""});
    else if (status == s.finished || status == s.shutdown)
        after_kill_ = false;
}

// A launch after a kill the scanner did not report as a skip counts the
// plug-in asked about as skipped; every launch but the first is a relaunch.
void scan_course::on_launch(std::vector<course_event> &events)
{
    // Runs before the flags are reset below, and puts the skip ahead of the relaunch: a question
    // about P, a kill and a startup give skipped P, then relaunched. Had the scanner reported the
    // skip itself, only relaunched would follow.
    if (after_kill_ && !skip_reported_ && !asked_plugin_.empty())
        add_skip(events, asked_format_, asked_plugin_);
    if (launched_)
        events.push_back({course_event::relaunched, "", ""});
    launched_ = true;
    after_kill_ = false;
    skip_reported_ = false;
    // An empty plug-in name means that no question is pending, so the format can stay as it was.
    asked_plugin_.clear();
}

// Reads the status from the second atom and the format and plug-in from the third and fourth; a
// shorter list gives no events. A status that no branch knows ends in on_scanner_end, where it
// changes nothing.
std::vector<course_event> scan_course::on_status(long count, const atom *atoms)
{
    if (count < 4 || !atoms)
        return {};
    const course_symbols &s = symbols();
    symbol *status = atom_getsym(&atoms[1]);
    std::vector<course_event> events;
    if (status == s.skipped || status == s.blacklisted)
        on_plugin_status(status, list_text(atom_getsym(&atoms[2])), list_text(atom_getsym(&atoms[3])), events);
    else if (status == s.startup)
        on_launch(events);
    else
        on_scanner_end(status, events);
    return events;
}

}  // namespace velkhost
