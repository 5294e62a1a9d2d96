/*
 * Reads XML lists of plug-ins and JSON notes and records from the preferences folder into plain
 * structs, and turns blacklist notes into words for display. Both JSON readers go through one
 * bounded read that accepts just an object at the root, while the XML reader walks its document
 * tag by tag. Missing or unusable input yields an empty result instead of an error code, and a
 * file refused for its size or type is also named on standard error. To explain a blacklist
 * listing, the ids of the XML file are joined with the bookkeeping notes by bundle path, then
 * handed out by displayed name in file order. No state is kept between calls except the per-name
 * counters inside blacklist_reasons.
 */
#include "scannerfiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "contract/scanner_contract.h"
#include "host/embed.h"
#include "host/host.h"
#include "host/xml.h"
#include "infostore/infostore.h"

namespace velkhost {

namespace {

// The bound of a record is the module's (infostore/infostore.h), that of
// the bookkeeping file the scanner's (contract/scanner_contract.h), that of
// a known-plug-ins file the host's (host/xml.h).

// One line on standard error for a file that is there but not read for its
// type or its size; true when it was said.
bool say_refused(const std::string &path, int err, const char *what, const std::string &bound)
{
    // Just these two errors are spoken of. Any other, such as a file that does not exist, stays
    // silent and makes the function return false.
    if (err == EFBIG)
        std::cerr << ("velkhost: " + path + " is not read: it is larger than " + bound + ", the bound of " + what +
                      "; it counts as unreadable\n")
                  << std::flush;
    else if (err == EINVAL)
        std::cerr << ("velkhost: " + path + " is not read: it is not a regular file; it counts as unreadable\n")
                  << std::flush;
    return err == EFBIG || err == EINVAL;
}

std::string mib_text(unsigned long long bytes)
{
    // Shifting by 20 divides by 1048576 and drops the remainder, so 1572864 bytes read as "1 MiB".
    return std::to_string(bytes >> 20) + " MiB";
}

std::optional<std::string> attribute(xmltree_element *element, const char *name)
{
    xmltree_node *node = xmltree_element_getattributenode(element, name);
    char *value = node ? xmltree_node_getnodevalasstring(node) : nullptr;
    // A missing attribute and one without a value both end here, so a caller can tell "none" from
    // a text.
    if (!value)
        return std::nullopt;
    // Copied before the free on the next line, since the returned string must outlive the host's
    // buffer.
    std::string text = value;
    sysmem_freeptr(value);
    return text;
}

std::string attribute_or_empty(xmltree_element *element, const char *name)
{
    return attribute(element, name).value_or("");
}

// Calls each(element) for every element of the tag, in document order.
template <typename Each> void for_each_element(xmltree_document *document, const char *tag, Each each)
{
    linklist *elements = xmltree_document_getelementsbytagname(document, tag);
    if (!elements)
        return;
    linklist_readonly(elements, 1);
    for (long i = 0; i < linklist_getsize(elements); ++i) {
        if (auto *element = static_cast<xmltree_element *>(linklist_getindex(elements, i)))
            each(element);
    }
    // Frees the list but not its items: the elements belong to the document. A callback must
    // therefore copy what it needs and keep no element pointer past the document's own release.
    linklist_chuck(elements);
}

std::optional<long long> hex_number(const std::string &text)
{
    // Fifteen hex digits are at most 60 bits, so the value fits a signed 64-bit number and strtoll
    // cannot overflow. A longer text counts as no number.
    if (text.empty() || text.size() > 15)
        return std::nullopt;
    char *end = nullptr;
    long long value = strtoll(text.c_str(), &end, 16);
    // The end pointer must have reached the terminator, so "18c" gives 396 while "18x" gives none
    // instead of 1.
    return *end == '\0' ? std::optional<long long>(value) : std::nullopt;
}

// The whole file parsed as JSON; false when it cannot be read or parsed. A
// file refused for its type or for being larger than max_bytes is named.
bool read_json(const std::string &path, size_t max_bytes, const char *what, rapidjson::Document &document)
{
    char *text = nullptr;
    size_t length = 0;
    if (int err = host_read_regular_file(path.c_str(), max_bytes, &text, &length); err != 0) {
        say_refused(path, err, what, mib_text(max_bytes));
        return false;
    }
    document.Parse(text, length);
    // Parse, unlike ParseInsitu, copies the strings into the document, so the text can go before
    // the document is used. It is freed before the result is tested, which covers a failed parse
    // too.
    sysmem_freeptr(text);
    // Callers use FindMember and GetObject straight away, and RapidJSON allows those on objects
    // only. An array or a bare value at the root must therefore fail here.
    return !document.HasParseError() && document.IsObject();
}

std::optional<std::string> string_member(const rapidjson::Value &object, const char *key)
{
    auto it = object.FindMember(key);
    // A member of another type reads as missing, so a number where a text belongs does not reach
    // GetString, which requires a string.
    if (it == object.MemberEnd() || !it->value.IsString())
        return std::nullopt;
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

std::string compact_json(const rapidjson::Value &value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The value with every text in it cut to what velkhost shows of a text: a
// note is shown, and a loader's message of a megabyte would fill a terminal.
void cut_texts(rapidjson::Value &value, rapidjson::Document::AllocatorType &allocator)
{
    if (value.IsString() && value.GetStringLength() > kMaxShownTextBytes) {
        const std::string cut = shown_text(std::string(value.GetString(), value.GetStringLength()), kMaxShownTextBytes);
        // The allocator overload copies the bytes into the document; without it the value would
        // point into cut, which dies at the end of this block.
        value.SetString(cut.data(), rapidjson::SizeType(cut.size()), allocator);
    } else if (value.IsObject()) {
        // Recurses into the member values alone; the member names keep their full length.
        for (auto &member : value.GetObject())
            cut_texts(member.value, allocator);
    } else if (value.IsArray()) {
        for (auto &item : value.GetArray())
            cut_texts(item, allocator);
    }
}

// Its texts cut, the note's own (reason, detail) and any other member's, so
// that what why and the listing show of it stays a few lines.
blacklist_note note_from(rapidjson::Value &object, rapidjson::Document::AllocatorType &allocator)
{
    // Must come first: the fields below and the compact JSON are then all taken from the same
    // shortened object. The caller's document is changed in place.
    cut_texts(object, allocator);
    blacklist_note note;
    note.reason = string_member(object, kNoteReason).value_or("");
    note.detail = string_member(object, kNoteDetail).value_or("");
    note.at = string_member(object, kNoteAt).value_or("");
    if (auto it = object.FindMember(kNoteSignal); it != object.MemberEnd() && it->value.IsInt64())
        note.signal = it->value.GetInt64();
    // IsNumber accepts both 30 and 30.5, whereas the signal above has to be an integer.
    if (auto it = object.FindMember(kNoteSeconds); it != object.MemberEnd() && it->value.IsNumber())
        note.seconds = it->value.GetDouble();
    note.json = compact_json(object);
    return note;
}

std::string seconds_text(double seconds)
{
    char buf[32];
    // %g drops trailing zeros: 30.0 is told as "30" and 2.5 as "2.5".
    snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}

// How a reason's detail is told after its words.
enum class detail_told { not_told, in_brackets, after_colon };

// The words of a reason the scanner gives, for why and for a listing;
// crashed and timed-out tell their signal and seconds besides.
struct reason_words {
    const char *reason;
    const char *text;
    const char *short_text;
    detail_told detail;
};
// Crashed and timed-out have no row here, so reason_text and reason_short must handle those two
// before they search this table.
const reason_words kReasonWords[] = {
    {kBlacklistReasonSkipped, "skipped by you at the Scan Timeout question", "skipped", detail_told::not_told},
    {kBlacklistReasonNoBinary, "no binary for this machine", "no binary", detail_told::in_brackets},
    {kBlacklistReasonLoadFailed, "failed to load", "failed to load", detail_told::after_colon},
    {kBlacklistReasonFailed, "the probe failed", "failed", detail_told::after_colon},
    // Its probe never ended: the scanner died with it in flight, twice.
    {kBlacklistReasonScannerDied, "the scanner died while probing it, twice in a row", "scanner died",
     detail_told::not_told},
};

const reason_words *words_of(const std::string &reason)
{
    for (const reason_words &words : kReasonWords) {
        if (reason == words.reason)
            return &words;
    }
    // Null means a reason without a row; both callers then fall back to the reason's own word.
    return nullptr;
}

std::string told_with_detail(const std::string &words, const std::string &detail, detail_told how)
{
    // An empty detail leaves the words bare, so no dangling colon or empty brackets appear.
    if (detail.empty() || how == detail_told::not_told)
        return words;
    return how == detail_told::in_brackets ? words + " (" + detail + ")" : words + ": " + detail;
}

std::string crashed_text(const blacklist_note &note)
{
    std::string inside;
    if (note.signal)
        inside = "signal " + std::to_string(*note.signal);
    // The comma is added only after a signal. With signal 11 and a detail the result is "crashed
    // (signal 11, Segmentation fault)"; with the detail alone it is "crashed (Segmentation
    // fault)".
    if (!note.detail.empty())
        inside += (inside.empty() ? "" : ", ") + note.detail;
    return inside.empty() ? "crashed" : "crashed (" + inside + ")";
}

std::string timed_out_text(const blacklist_note &note)
{
    return note.seconds ? "timed out after " + seconds_text(*note.seconds) + " s" : "timed out";
}

}  // namespace

known_file read_known_file(const std::string &prefs, const format_rules &format)
{
    known_file known;
    known.path = prefs + "/" + format.known_file;
    struct stat st;
    // Tells a missing file from one that fails to read: the first returns quietly, before the XML
    // reader is tried. As lstat does not follow links, a link whose target is gone still passes
    // and is left to the read below.
    if (lstat(known.path.c_str(), &st) != 0)
        return known;
    xmltree_document *document = xmltree_document_new(nullptr, nullptr, nullptr);
    if (!document)
        return known;
    atom file;
    atom_setsym(&file, gensym(known.path.c_str()));
    if (xmltree_document_read(document, gensym(""), 1, &file) != 0) {
        // The document is asked for its error because the read's result is used here only as
        // success or failure.
        say_refused(known.path, host_xmltree_document_error(document), "a known-plug-ins file",
                    mib_text(HOST_MAX_XML_DOCUMENT_BYTES));
    } else if (stat(known.path.c_str(), &st) == 0) {
        // Set only after both the read and the second stat succeeded. That stat follows links, so
        // mtime is that of the file the path leads to.
        known.present = true;
        known.mtime = st.st_mtime;
        for_each_element(document, "PLUGIN", [&](xmltree_element *element) {
            known_plugin plugin{attribute_or_empty(element, "name"), attribute_or_empty(element, "manufacturer"),
                                attribute_or_empty(element, "file"), attribute_or_empty(element, "format"),
                                attribute(element, "category"), std::nullopt};
            // The attribute holds hexadecimal text; a missing or malformed one leaves described_ms
            // empty and the plug-in is still listed.
            plugin.described_ms = hex_number(attribute_or_empty(element, "infoUpdateTime"));
            known.plugins.push_back(std::move(plugin));
        });
        for_each_element(document, "BLACKLISTED", [&](xmltree_element *element) {
            if (std::string id = attribute_or_empty(element, "id"); !id.empty())
                known.blacklisted.push_back(id);
        });
        for_each_element(document, "PASSEDOVER", [&](xmltree_element *element) {
            if (std::string path = attribute_or_empty(element, "file"); !path.empty())
                known.passed_over.push_back(path);
        });
    }
    // Reached after a failed read as well as a good one, so the document is released on both
    // paths.
    object_free(document);
    return known;
}

bookkeeping read_bookkeeping(const std::string &prefs)
{
    bookkeeping notes;
    rapidjson::Document document;
    if (!read_json(prefs + "/" + kScannerBookkeepingFile, size_t(kMaxBookkeepingBytes), "the bookkeeping file",
                   document))
        return notes;
    for (auto &member : document.GetObject()) {
        // One malformed member costs only itself; the rest of the file is still read.
        if (!member.value.IsObject())
            continue;
        bookkeeping_entry entry;
        if (auto it = member.value.FindMember(kNoteProbeMs); it != member.value.MemberEnd() && it->value.IsInt64())
            entry.probe_ms = it->value.GetInt64();
        if (auto it = member.value.FindMember(kNoteBlacklisted);
            it != member.value.MemberEnd() && it->value.IsObject())
            entry.blacklisted = note_from(it->value, document.GetAllocator());
        // Stored even when neither field was usable, so a key can exist without a note. If the
        // file repeats a key, the later object replaces the earlier one.
        notes[std::string(member.name.GetString(), member.name.GetStringLength())] = std::move(entry);
    }
    return notes;
}

std::string reason_text(const blacklist_note *note)
{
    // A note that has a detail but no reason also lands here, and its detail is not shown.
    if (!note || note->reason.empty())
        return "no reason kept";
    if (note->reason == kBlacklistReasonCrashed)
        return crashed_text(*note);
    if (note->reason == kBlacklistReasonTimedOut)
        return timed_out_text(*note);
    if (const reason_words *words = words_of(note->reason))
        return told_with_detail(words->text, note->detail, words->detail);
    // A reason of a later scanner: its own word says most.
    return told_with_detail(note->reason, note->detail, detail_told::after_colon);
}

std::string reason_short(const blacklist_note *note)
{
    if (!note || note->reason.empty())
        return "no reason kept";
    // Of a crash only the signal is kept and the detail is dropped; a timeout reads the same as in
    // the long form.
    if (note->reason == kBlacklistReasonCrashed)
        return note->signal ? "crashed: signal " + std::to_string(*note->signal) : "crashed";
    if (note->reason == kBlacklistReasonTimedOut)
        return timed_out_text(*note);
    const reason_words *words = words_of(note->reason);
    return words ? words->short_text : note->reason;
}

std::string reason_json(const blacklist_note *note)
{
    return note ? note->json : "null";
}

std::string blacklist_entry_name(const std::string &id)
{
    size_t end = id.size();
    // Trailing slashes are stepped over so that a bundle path ending in one still yields its name.
    // For "/a/b.vst3/" end goes from 10 to 9, the search finds the slash at 2, and the six
    // characters from 3 on give "b.vst3".
    while (end > 0 && id[end - 1] == '/')
        --end;
    const size_t slash = id.rfind('/', end == 0 ? 0 : end - 1);
    if (id.empty() || id[0] != '/' || slash == std::string::npos)
        return utf8_valid(id);
    struct stat st;
    // A bundle directly under the root has its slash at 0, where substr would give an empty path
    // that stat cannot find.
    const std::string folder = slash == 0 ? "/" : id.substr(0, slash);
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return utf8_valid(id);
    return utf8_valid(id.substr(slash + 1, end - slash - 1));
}

bool blacklist_reasons::take(const std::string &name, std::optional<blacklist_note> *note)
{
    auto it = by_name.find(name);
    // The counter starts at 0 on the first use of a name and is created even for a name that is
    // not listed.
    size_t &next = taken[name];
    if (it == by_name.end() || next >= it->second.size())
        return false;
    *note = it->second[next++];
    return true;
}

blacklist_reasons read_blacklist_reasons(const std::string &prefs, const std::string &list_word)
{
    blacklist_reasons reasons;
    const format_rules *format = nullptr;
    for (const format_rules *f : kAllFormats) {
        if (list_word == f->list_word)
            format = f;
    }
    // An unknown word gives an empty result, from which every take returns false.
    if (!format)
        return reasons;
    const known_file known = read_known_file(prefs, *format);
    if (known.blacklisted.empty())
        return reasons;
    const bookkeeping notes = read_bookkeeping(prefs);
    for (const std::string &id : known.blacklisted) {
        auto it = notes.find(id);
        // An id without a note still pushes an empty entry. Skipping it would hand the next
        // bundle's note to this one when the two share a name.
        reasons.by_name[blacklist_entry_name(id)].push_back(it != notes.end() ? it->second.blacklisted
                                                                               : std::nullopt);
    }
    return reasons;
}

std::vector<record_info> read_records(const std::string &prefs, const format_rules &format)
{
    std::vector<record_info> records;
    const std::string folder = prefs + "/" + format.info_folder;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return records;
    const size_t suffix = strlen(format.record_suffix);
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The size test comes first because it keeps the subtraction from wrapping below zero; it
        // also drops a name that is nothing but the suffix.
        if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, format.record_suffix) != 0)
            continue;
        rapidjson::Document document;
        if (!read_json(folder + "/" + name, kMaxRecordBytes, "a record", document))
            continue;
        // Missing texts become empty strings, but category stays optional, so a record without one
        // can be told from one with an empty category.
        records.push_back({name, string_member(document, "plug_name").value_or(""),
                           string_member(document, "manu_name").value_or(""),
                           string_member(document, "juce_id").value_or(""), string_member(document, "category")});
    }
    closedir(dir);
    return records;
}

std::string utc_time(long long seconds)
{
    time_t t = time_t(seconds);
    struct tm tm {};
    // gmtime_r returns null when the year does not fit its field, and the result is then an empty
    // text. A value of 0 gives "1970-01-01T00:00:00Z".
    if (!gmtime_r(&t, &tm))
        return "";
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace velkhost
