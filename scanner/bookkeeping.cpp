// The scanner's bookkeeping across scans: what it notes about each plug-in
// bundle that is no part of the known-plug-ins files, today how long its
// last probe took, so that the next scan can start the slowest first.
//
//   {
//       "/Library/Audio/Plug-Ins/VST3/Foo.vst3": {"probeMs": 480},
//       ...
//   }
//
// One object per bundle, keyed by its path: a note of another kind is one
// more member of that object, and a reader skips the members it does not
// know. The notes only speed a scan up, so a file that cannot be read is
// taken as no notes, and one that cannot be written costs nothing else.
#include "scanner/scanner.h"

#include "contract/scanner_contract.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>

// Far more than any scan's file: a hundred thousand bundles take about 10 MB.
static const size_t MAX_BOOKKEEPING_BYTES = 256u << 20;

static void read_notes(const rapidjson::Value &value, bundle_notes *notes)
{
    auto probe = value.FindMember(kNoteProbeMs);
    if (probe != value.MemberEnd() && probe->value.IsInt64() && probe->value.GetInt64() >= 0)
        notes->probe_ms = probe->value.GetInt64();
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

void bookkeeping_keep_only(bookkeeping *book, const std::vector<std::string> &present)
{
    size_t before = book->bundles.size();
    std::erase_if(book->bundles, [&](const auto &entry) {
        return !std::binary_search(present.begin(), present.end(), entry.first);
    });
    book->dirty = book->dirty || book->bundles.size() != before;
}
