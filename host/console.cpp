// The console (cpost) and the translation of shown texts (str_tr).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <rapidjson/document.h>

#include "internal.h"

namespace {

// Size of cpost's buffer, final NUL included: a message of 5000 characters is cut to its first
// 4095, its closing newline lost with the rest.
constexpr size_t kLineSize = 4096;

// Both are called under the mutex, so that lines from several threads come
// one at a time, and giving the console back waits for a line in flight.
struct console_sink {
    std::mutex mutex;
    hostimpl::program_callback<host_console_fn> tap;     // host_set_console: a copy of every line
    hostimpl::program_callback<host_console_fn> owner;   // host_set_console_owner: in place of stderr
};

console_sink &sink()
{
    // Allocated and never deleted, so that threads still printing during exit find the mutex
    // alive.
    static console_sink *s = new console_sink;
    return *s;
}

// With the mutex held.
void show_line(const console_sink &s, const char *line)
{
    if (s.owner.fn)
        s.owner.fn(s.owner.ctx, line);
    else
        fputs(line, stderr);
}

// The translation table is read once and never changes after, so the texts
// it hands out stay valid.
typedef std::unordered_map<std::string, std::string> translation_table;

// A few hundred texts; anything near this is not a translation file.
const size_t kMaxTranslationBytes = 16u << 20;

translation_table load_translations()
{
    translation_table table;
    std::string file = hostimpl::setting_translations();
    if (file.empty())
        return table;
    std::string text;
    int err = hostimpl::read_regular_file(file.c_str(), kMaxTranslationBytes, &text);
    if (err != 0) {
        // A missing file is an ordinary case and stays silent; other read errors are reported.
        // Either way the table is empty.
        if (err != ENOENT)
            fprintf(stderr, "%s: translation file %s cannot be read (%s); texts stay untranslated\n",
                    hostimpl::program_name(), file.c_str(), hostimpl::read_error_text(err));
        return table;
    }
    rapidjson::Document doc;
    // The flag makes text that is not valid UTF-8 a parse error, so such a file gives no
    // translations at all.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject())
        return table;
    for (auto &m : doc.GetObject()) {
        // Values that are not strings are skipped; of two equal names the later one wins.
        if (m.value.IsString())
            table[m.name.GetString()] = m.value.GetString();
    }
    return table;
}

const translation_table &translations()
{
    // The first caller loads the file while others wait for the static's initialization; later
    // edits to the file go unseen.
    static const translation_table *table = new translation_table(load_translations());
    return *table;
}

}  // namespace

void cpost(const char *format, ...)
{
    if (!format)
        return;
    char line[kLineSize];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    console_sink &s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    show_line(s, line);
    if (s.tap.fn)
        s.tap.fn(s.tap.ctx, line);
}

void host_set_console_owner(host_console_fn fn, void *ctx)
{
    console_sink &s = sink();
    hostimpl::set_callback(s.mutex, s.owner, fn, ctx);
}

namespace hostimpl {

// glibc's short name, from argv[0]; a process started without one still
// says whose layer speaks.
const char *program_name()
{
    const char *name = program_invocation_short_name;
    return name && *name ? name : "velk";
}

bool console_owned()
{
    console_sink &s = sink();
    return copy_callback(s.mutex, s.owner).fn != nullptr;
}

void child_output_line(const std::string &line)
{
    console_sink &s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    show_line(s, line.c_str());
}

}  // namespace hostimpl

void host_set_console(host_console_fn fn, void *ctx)
{
    console_sink &s = sink();
    hostimpl::set_callback(s.mutex, s.tap, fn, ctx);
}

const char *str_tr(const char *text)
{
    if (!text)
        return "";
    const translation_table &table = translations();
    if (table.empty())
        return text;
    // A text without a translation comes back as the caller's own pointer, so it lives only as
    // long as the caller keeps it.
    auto found = table.find(text);
    return found == table.end() ? text : found->second.c_str();
}
