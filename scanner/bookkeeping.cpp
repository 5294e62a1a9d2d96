// The scanner's bookkeeping across scans: what it notes about each plug-in
// bundle that is no part of the known-plug-ins files: how long its last
// probe took, so that the next scan can start the slowest first, and, while
// the bundle is blacklisted, why, so that a user can be told.
//
//   {
//       "/Library/Audio/Plug-Ins/VST3/Foo.vst3": {"probeMs": 480},
//       "/Library/Audio/Plug-Ins/VST/Bad.vst": {"probeMs": 12, "blacklisted":
//           {"reason": "crashed", "detail": "Segmentation fault", "signal": 11,
//            "at": "2026-12-25T09:00:00Z"}},
//       ...
//   }
//
// One object per bundle, keyed by its path: a note of another kind is one
// more member of that object, and a reader skips the members it does not
// know. The notes only speed a scan up and explain it, so a file that cannot
// be read is taken as no notes, and one that cannot be written costs
// nothing else.
#include "scanner/scanner.h"

#include "contract/scanner_contract.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cstring>

// Far more than any scan's file (contract/scanner_contract.h).
static const size_t MAX_BOOKKEEPING_BYTES = size_t(kMaxBookkeepingBytes);

static std::string text_member(const rapidjson::Value &value, const char *key)
{
    auto it = value.FindMember(key);
    return it != value.MemberEnd() && it->value.IsString()
               ? std::string(it->value.GetString(), it->value.GetStringLength())
               : std::string();
}

// A note without a reason is none; its other members are each taken when
// they are of their kind.
static std::optional<blacklist_note> read_blacklist_note(const rapidjson::Value &value)
{
    auto it = value.FindMember(kNoteBlacklisted);
    if (it == value.MemberEnd() || !it->value.IsObject())
        return std::nullopt;
    const rapidjson::Value &v = it->value;
    blacklist_note note;
    note.reason = text_member(v, kNoteReason);
    if (note.reason.empty())
        return std::nullopt;
    note.detail = text_member(v, kNoteDetail);
    note.at = text_member(v, kNoteAt);
    auto signal = v.FindMember(kNoteSignal);
    if (signal != v.MemberEnd() && signal->value.IsInt() && signal->value.GetInt() > 0)
        note.signal = signal->value.GetInt();
    auto seconds = v.FindMember(kNoteSeconds);
    if (seconds != v.MemberEnd() && seconds->value.IsNumber() && seconds->value.GetDouble() > 0)
        note.seconds = seconds->value.GetDouble();
    return note;
}

static void read_notes(const rapidjson::Value &value, bundle_notes *notes)
{
    auto probe = value.FindMember(kNoteProbeMs);
    if (probe != value.MemberEnd() && probe->value.IsInt64() && probe->value.GetInt64() >= 0)
        notes->probe_ms = probe->value.GetInt64();
    notes->blacklisted = read_blacklist_note(value);
}

// A whole number of seconds as an integer, a fraction (a timeout below a
// second, or between two) as it is.
static void write_seconds(rapidjson::PrettyWriter<rapidjson::StringBuffer> *w, double seconds)
{
    if (seconds == double(int64_t(seconds)))
        w->Int64(int64_t(seconds));
    else
        w->Double(seconds);
}

static void write_blacklist_note(rapidjson::PrettyWriter<rapidjson::StringBuffer> *w,
                                 const blacklist_note &note)
{
    w->Key(kNoteBlacklisted);
    w->StartObject();
    w->Key(kNoteReason);
    w->String(note.reason.data(), rapidjson::SizeType(note.reason.size()));
    w->Key(kNoteDetail);
    w->String(note.detail.data(), rapidjson::SizeType(note.detail.size()));
    if (note.signal > 0) {
        w->Key(kNoteSignal);
        w->Int(note.signal);
    }
    if (note.seconds > 0) {
        w->Key(kNoteSeconds);
        write_seconds(w, note.seconds);
    }
    w->Key(kNoteAt);
    w->String(note.at.data(), rapidjson::SizeType(note.at.size()));
    w->EndObject();
}

bool bookkeeping_parse(const std::string &text, bookkeeping *book)
{
    *book = bookkeeping();
    // Iterative: a file of any depth must not run the scanner out of stack.
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject())
        return false;
    for (const auto &member : doc.GetObject()) {
        if (!member.value.IsObject() || member.name.GetStringLength() == 0)
            continue;
        bundle_notes notes;
        read_notes(member.value, &notes);
        book->bundles[std::string(member.name.GetString(), member.name.GetStringLength())] = notes;
    }
    return true;
}

bool bookkeeping_read(const std::string &path, bookkeeping *book)
{
    *book = bookkeeping();
    std::string text;
    if (!read_input_file(path, MAX_BOOKKEEPING_BYTES, &text))
        return false;
    if (bookkeeping_parse(text, book))
        return true;
    scanner_warn("%s is not a bookkeeping file; it is taken as empty", path.c_str());
    return false;
}

std::string bookkeeping_to_json(const bookkeeping &book)
{
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
    w.SetIndent(' ', 4);
    w.SetFormatOptions(rapidjson::kFormatSingleLineArray);
    w.StartObject();
    for (const auto &[bundle, notes] : book.bundles) {
        w.Key(bundle.data(), rapidjson::SizeType(bundle.size()));
        w.StartObject();
        if (notes.probe_ms >= 0) {
            w.Key(kNoteProbeMs);
            w.Int64(notes.probe_ms);
        }
        if (notes.blacklisted)
            write_blacklist_note(&w, *notes.blacklisted);
        w.EndObject();
    }
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

bool bookkeeping_write(const std::string &path, const bookkeeping &book)
{
    return write_file_atomic(path, bookkeeping_to_json(book));
}

void bookkeeping_note_probe(bookkeeping *book, const std::string &bundle, int64_t ms)
{
    book->bundles[bundle].probe_ms = std::max<int64_t>(ms, 0);
    book->dirty = true;
}

std::string utc_time_text(time_t at)
{
    tm utc {};
    char text[32] = {0};
    if (!gmtime_r(&at, &utc) || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
        return std::string();
    return std::string(text);
}

void bookkeeping_note_blacklisted(bookkeeping *book, const std::string &bundle,
                                  const probe_result &result, time_t at)
{
    blacklist_note note;
    note.reason = reason_word(result.reason);
    note.detail = result.signal > 0 ? strsignal(result.signal) : result.error;
    note.signal = result.signal;
    note.seconds = result.seconds;
    note.at = utc_time_text(at);
    book->bundles[bundle].blacklisted = note;
    book->dirty = true;
}

bool bookkeeping_drop_blacklisted(bookkeeping *book, const std::string &bundle)
{
    auto it = book->bundles.find(bundle);
    if (it == book->bundles.end() || !it->second.blacklisted)
        return false;
    it->second.blacklisted.reset();
    book->dirty = true;
    return true;
}

static bool holds(const std::vector<std::string> &sorted, const std::string &item)
{
    return std::binary_search(sorted.begin(), sorted.end(), item);
}

bool bookkeeping_keep_blacklisted(bookkeeping *book, const std::vector<std::string> &blacklisted)
{
    bool dropped = false;
    for (auto &[bundle, notes] : book->bundles) {
        if (notes.blacklisted && !holds(blacklisted, bundle)) {
            notes.blacklisted.reset();
            dropped = true;
        }
    }
    book->dirty = book->dirty || dropped;
    return dropped;
}

void bookkeeping_keep_only(bookkeeping *book, const std::vector<std::string> &present,
                           const std::vector<std::string> &blacklisted)
{
    size_t before = book->bundles.size();
    bool changed = false;
    for (auto it = book->bundles.begin(); it != book->bundles.end();) {
        if (holds(present, it->first)) {
            ++it;
        } else if (it->second.blacklisted && holds(blacklisted, it->first)) {
            changed = changed || it->second.probe_ms >= 0;
            it->second.probe_ms = -1;   // a time of a bundle that is gone tells nothing
            ++it;
        } else {
            it = book->bundles.erase(it);
        }
    }
    book->dirty = book->dirty || changed || book->bundles.size() != before;
}
