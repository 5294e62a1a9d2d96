/*
 * Turns a finished why_answer into terminal output, either indented lines for a reader or one JSON
 * object on a single line. Both paths only read the answer and format what it holds; they decide
 * nothing about plug-ins themselves. The line printers go from answer to plug-in to its place,
 * records and scanner entries, sending each line to the terminal at once. The JSON writers follow
 * the same nesting but share one json_out, which collects the whole document in a buffer that is
 * printed only when the outermost object is closed.
 */
#include "why_print.h"

#include <initializer_list>
#include <utility>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "shellword.h"

namespace velkhost {

namespace {

// --- Lines ----------------------------------------------------------------------------

constexpr char kRenamedLine[] = "  its record's name needed changing: ";

// Puts ", " before a text only once something is in the result: "a" and "b" give "a, b", and an
// empty list gives "".
std::string joined(const std::vector<std::string> &texts)
{
    std::string out;
    for (const std::string &text : texts)
        out += (out.empty() ? "" : ", ") + text;
    return out;
}

// The view's folders stand for the Linux folders, which are what a user knows.
std::string walked_text(const why_answer &a)
{
    std::vector<std::string> walked, missing;
    // The conditional picks the list itself, not a copy, so push_back fills walked or missing,
    // each in the order of a.walked.
    for (const answer_folder &top : a.walked)
        (top.exists ? walked : missing).push_back(top.folder);
    return "walked: " + (walked.empty() ? std::string("(none)") : joined(walked)) +
           (missing.empty() ? "" : "; not there: " + joined(missing)) +
           (a.linux_folders.empty() ? "" : "; the view there shows the Linux plug-in folders " + joined(a.linux_folders));
}

void print_where(const answer_plugin &p, terminal &term)
{
    if (p.installed)
        term.print_line("  " + p.installed->text);
    // Only the outside-roots verdict gets the "passed over: " label here; for the other verdicts
    // the text must itself say what the walk made of the bundle.
    for (const answer_sighting &seen : p.sightings)
        term.print_line((seen.verdict == kOutsideRootsVerdict ? "  passed over: " : "  ") + seen.text);
    if (!p.where.empty())
        term.print_line("  " + p.where);
    if (p.renamed)
        term.print_line(kRenamedLine + *p.renamed);
}

void print_records(const answer_plugin &p, terminal &term)
{
    if (p.records.empty())
        term.print_line("  no record");
    for (const answer_record &r : p.records) {
        term.print_line("  " + r.text);
        if (r.renamed)
            term.print_line(kRenamedLine + *r.renamed);
        // Printed for a record that is not written too, since sharing concerns the file name and
        // not what the file holds.
        term.print_line(r.shared_with.empty() ? "  no other plug-in shares that record's name"
                                              : "  shares that record's name with: " + joined(r.shared_with));
    }
}

void print_scanner(const answer_plugin &p, terminal &term)
{
    // scanner_text stands in for descriptions and is left out as soon as there is one, so the two
    // never appear together.
    if (p.described.empty())
        term.print_line("  " + p.scanner_text);
    for (const answer_described &d : p.described)
        term.print_line("  scanner: " + d.text);
    if (p.blacklisted)
        term.print_line("  blacklisted: " + p.blacklisted->text +
                        (p.blacklisted->at ? ", at " + *p.blacklisted->at : std::string()));
}

void print_plugin(const answer_plugin &p, terminal &term)
{
    term.print_line(p.title + " (" + p.format + "): " + p.bundle);
    print_where(p, term);
    print_records(p, term);
    print_scanner(p, term);
    // With a command the note follows in brackets after three spaces, "next: command   (note)";
    // without one the note is the whole advice.
    for (const answer_step &step : p.next)
        term.print_line("  next: " + (step.command ? *step.command + "   (" + step.note + ")" : step.note));
}

// A path that is not there is told so: no walk could find a bundle at it.
void print_nothing_at(const why_answer &a, terminal &term)
{
    term.print_line("nothing is at " + a.absolute + ": no such file or folder, and no record or entry of the "
                    "scanner's files names it");
    term.print_line("  " + walked_text(a));
    term.print_line("  next: check the path; " + a.program + " list vst and " + a.program +
                    " list vst3 show what is listed");
}

void print_nothing_named(const why_answer &a, terminal &term)
{
    term.print_line("nothing is named " + a.query + ": no bundle in the plug-in folders, no record, no entry of "
                    "the scanner's files");
    // The name is shown as it is in the question but passes through shell_word in the command,
    // which is meant to be typed into a shell.
    if (a.did_you_mean)
        term.print_line("  did you mean " + *a.did_you_mean + "? (" + a.program + " why " +
                        shell_word(*a.did_you_mean) + ")");
    term.print_line("  " + walked_text(a));
    term.print_line("  next: " + a.program + " config   (the roots), " + a.program + " list vst, " + a.program +
                    " list vst3");
}

// Under the plug-ins, the folders walked, when the walk missed one.
void print_lines(const why_answer &a, terminal &term)
{
    // path_exists has three states, and comparing with false matches only a path known to be
    // absent. An empty optional, a query that is no path, compares unequal and goes on to
    // print_nothing_named, as does a path that exists but has no plug-ins. Writing !a.path_exists
    // would test for the empty state instead.
    if (a.plugins.empty() && a.path_exists == false)
        return print_nothing_at(a, term);
    if (a.plugins.empty())
        return print_nothing_named(a, term);
    if (a.plugins.size() > 1)
        term.print_line(std::to_string(a.plugins.size()) + " plug-ins are named " + a.query + ":");
    // Gathered over the whole loop so that the folders are printed once at the end, however many
    // plug-ins the walk missed.
    bool any_missed = false;
    for (const answer_plugin &p : a.plugins) {
        print_plugin(p, term);
        any_missed = any_missed || p.missed_by_walk;
    }
    if (any_missed)
        term.print_line(walked_text(a));
}

// --- JSON -----------------------------------------------------------------------------

// RapidJSON's writer keeps the structure; every text goes through
// json_quote, velkhost's own escapes (a byte that starts no character as
// \ufffd), as in velkhost's other JSON lines.
class json_out {
public:
    json_out() : writer_(buffer_) {}

    // Within an object each key must be followed by exactly one value, so a caller that has
    // nothing to write must still call null().
    void key(const char *name) { writer_.Key(name); }
    void text(const std::string &value)
    {
        // RawValue copies the bytes unchanged, so the quoted text must already carry its quotation
        // marks and escapes.
        const std::string quoted = json_quote(value.c_str());
        writer_.RawValue(quoted.data(), quoted.size(), rapidjson::kStringType);
    }
    void text_or_null(const std::optional<std::string> &value) { value ? text(*value) : null(); }
    void flag(const char *name, bool value)
    {
        key(name);
        writer_.Bool(value);
    }
    void null() { writer_.Null(); }
    // JSON text as it stands.
    void raw(const std::string &json) { writer_.RawValue(json.data(), json.size(), rapidjson::kObjectType); }

    void member(const char *name, const std::optional<std::string> &value)
    {
        // A plain std::string converts to a filled optional, so an empty string is written as ""
        // and only a missing optional becomes null.
        key(name);
        text_or_null(value);
    }
    // Text members, each a text or null.
    void members(std::initializer_list<std::pair<const char *, std::optional<std::string>>> texts)
    {
        for (const auto &[name, value] : texts)
            member(name, value);
    }
    // An object of the members fill writes.
    template <typename Fill> void object(Fill fill)
    {
        // fill runs before object returns, which is why the callers' lambdas can capture their
        // locals by reference.
        writer_.StartObject();
        fill();
        writer_.EndObject();
    }
    // A member that is an array of what each writes of each item.
    template <typename Items, typename Each> void list(const char *name, const Items &items, Each each)
    {
        key(name);
        writer_.StartArray();
        // The writer places the commas as values arrive, so each may write one value or none for
        // an item; no items at all give [].
        for (const auto &item : items)
            each(item);
        writer_.EndArray();
    }
    void texts(const char *name, const std::vector<std::string> &values)
    {
        list(name, values, [this](const std::string &value) { text(value); });
    }

    std::string str() const { return std::string(buffer_.GetString(), buffer_.GetSize()); }

private:
    // Must stay declared before writer_: members are built in declaration order, and the writer is
    // given this buffer to write into.
    rapidjson::StringBuffer buffer_;
    rapidjson::Writer<rapidjson::StringBuffer> writer_;
};

void write_found(const std::optional<answer_found> &found, json_out &out)
{
    out.key("found");
    // The key is already out at this point, so a null has to follow it; the member is thus present
    // in every plug-in's object.
    if (!found)
        return out.null();
    out.object([&] {
        out.members({{"root", found->root}, {"path", found->path}, {"manu_folder", found->manu_folder}});
    });
}

void write_installed(const std::optional<answer_installed> &installed, json_out &out)
{
    out.key("installed");
    if (!installed)
        return out.null();
    out.object([&] {
        out.members({{"path", installed->path}, {"folder", installed->folder}, {"source", installed->source}});
        out.flag("in_view", installed->in_view);
        out.flag("exists", installed->exists);
        // The member named "plugin" carries takes: whether the view accepts the path as a plug-in.
        out.flag("plugin", installed->takes);
    });
}

void write_passed_over(const answer_sighting &seen, json_out &out)
{
    // Writes nothing for a found sighting, so it leaves no gap in the array: sightings "too-deep"
    // and "found" give a passed_over list of one.
    if (seen.verdict == kFoundVerdict)
        return;
    out.object([&] {
        out.members({{"reason", seen.verdict}, {"root", seen.root}, {"path", seen.path}, {"text", seen.text}});
    });
}

void write_record(const answer_record &r, json_out &out)
{
    out.object([&] {
        out.member("file", r.file);
        out.flag("written", r.written);
        // For a record that is not written these members are left out altogether, not set to null;
        // in a written one, category and kind may still be null.
        if (r.written)
            out.members({{"plug_name", r.plug_name}, {"manu_name", r.manu_name}, {"category", r.category},
                         {"kind", r.kind}, {"juce_id", r.juce_id}});
        out.texts("shared_with", r.shared_with);
        out.member("renamed", r.renamed);
    });
}

void write_described(const answer_described &d, json_out &out)
{
    out.object([&] {
        out.members({{"name", d.name}, {"manufacturer", d.manufacturer}, {"category", d.category}, {"when", d.when}});
    });
}

void write_scanner(const answer_plugin &p, json_out &out)
{
    out.key("scanner");
    out.object([&] {
        out.members({{"state", p.scanner_state}, {"file", p.scanner_file}});
        // An empty list here means the scanner described none; state then carries the verdict, as
        // scanner_text is printed only in the lines.
        out.list("plugins", p.described, [&](const answer_described &d) { write_described(d, out); });
    });
}

void write_blacklisted(const std::optional<answer_blacklisting> &blacklisted, json_out &out)
{
    out.key("blacklisted");
    if (!blacklisted)
        return out.null();
    out.object([&] {
        out.key("reason");
        // Goes in unescaped, so note_json must be one complete JSON value, with null written out
        // as the word; an empty string would leave the key without a value.
        out.raw(blacklisted->note_json);
        out.members({{"text", blacklisted->text}, {"at", blacklisted->at}});
    });
}

void write_step(const answer_step &step, json_out &out)
{
    out.object([&] {
        out.members({{"command", step.command}, {"note", step.note}});
    });
}

// The title, where, missed_by_walk and the installed and record sentences are not written here, so
// a change to those wordings affects the lines alone.
void write_plugin(const answer_plugin &p, json_out &out)
{
    out.object([&] {
        out.members({{"format", p.format}, {"bundle", p.bundle}});
        out.flag("gone", p.gone);
        write_installed(p.installed, out);
        write_found(p.found, out);
        out.list("passed_over", p.sightings, [&](const answer_sighting &seen) { write_passed_over(seen, out); });
        out.member("renamed", p.renamed);
        out.list("records", p.records, [&](const answer_record &r) { write_record(r, out); });
        write_scanner(p, out);
        write_blacklisted(p.blacklisted, out);
        out.list("next", p.next, [&](const answer_step &step) { write_step(step, out); });
    });
}

void write_folder(const answer_folder &top, json_out &out)
{
    out.object([&] {
        out.members({{"format", top.format}, {"root", top.root}, {"folder", top.folder}});
        out.flag("exists", top.exists);
    });
}

void print_json(const why_answer &a, terminal &term)
{
    json_out out;
    out.object([&] {
        out.member("query", a.query);
        // flag takes a plain bool, so the empty state is written separately: readers get true,
        // false, or null when the query is no path.
        if (a.path_exists) {
            out.flag("path_exists", *a.path_exists);
        } else {
            out.key("path_exists");
            out.null();
        }
        out.list("walked", a.walked, [&](const answer_folder &top) { write_folder(top, out); });
        out.texts("linux_folders", a.linux_folders);
        out.member("did_you_mean", a.did_you_mean);
        out.list("plugins", a.plugins, [&](const answer_plugin &p) { write_plugin(p, out); });
    });
    // str() is taken after the outermost object has closed, when the text is complete. An answer
    // without plug-ins takes the same path and yields "plugins": [] with did_you_mean beside it,
    // not the sentences of the line form.
    term.print_line(out.str());
}

}  // namespace

void print_answer(const why_answer &answer, terminal &term)
{
    if (term.json())
        print_json(answer, term);
    else
        print_lines(answer, term);
}

}  // namespace velkhost
