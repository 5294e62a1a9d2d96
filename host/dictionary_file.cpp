// Dictionaries as files: one JSON object per file.
//
// Reading builds the dictionary straight from the parser's events, on the
// file's own buffer, so a record costs one open/read/close and one pass.
// Writing goes to a temporary file in the same folder that is renamed over
// the target, so a reader sees the old file or the new one, never a part.
// There is no fsync: records are derived data that the next start-up
// rebuilds, and an fsync per record would make a first start-up slow.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core.h"

using hostcore::dict_entry;

namespace {

// Deeper files are not ours; the limit also bounds the recursion of freeing
// and writing nested dictionaries.
constexpr size_t kMaxDepth = 128;
constexpr size_t kPathSize = 2048;
// Longest base of a temporary file name, so that the suffix still fits
// within a file name of 255 bytes.
constexpr size_t kMaxTempBase = 200;

// --- reading ----------------------------------------------------------------

struct frame {
    dictionary *d;     // one of d and a is set
    atomarray *a;
    symbol *key;       // the key of the next value of d
};

class builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, builder> {
public:
    dictionary *root = nullptr;

    bool Null() { return false; }
    bool Bool(bool b) { return add_long(b ? 1 : 0); }
    bool Int(int i) { return add_long(i); }
    bool Uint(unsigned u) { return add_long(u); }
    bool Int64(int64_t i) { return add_long(i); }
    bool Uint64(uint64_t u)
    {
        if (u > uint64_t(INT64_MAX))
            return add_float(double(u));
        return add_long(int64_t(u));
    }
    bool Double(double f) { return add_float(f); }

    bool String(const char *text, rapidjson::SizeType len, bool)
    {
        if (stack_.empty())
            return false;
        frame &top = stack_.back();
        if (top.d)
            return hostcore::dictionary_appendstring_n(top.d, top.key, text, len) == 0;
        // An array holds atoms: its texts are symbols.
        atom a;
        atom_setsym(&a, gensym(std::string(text, len).c_str()));
        return atomarray_appendatom(top.a, &a) == 0;
    }

    bool Key(const char *text, rapidjson::SizeType len, bool)
    {
        if (stack_.empty() || !stack_.back().d)
            return false;
        // In-situ parsing terminates every text in place.
        stack_.back().key = len == strlen(text) ? gensym(text) : gensym(std::string(text, len).c_str());
        return true;
    }

    bool StartObject()
    {
        if (stack_.size() >= kMaxDepth)
            return false;
        dictionary *d = dictionary_new();
        if (!d)
            return false;
        if (stack_.empty()) {
            root = d;
        } else if (!attach(d, true)) {
            object_free(d);
            return false;
        }
        stack_.push_back(frame{d, nullptr, nullptr});
        return true;
    }

    bool EndObject(rapidjson::SizeType)
    {
        stack_.pop_back();
        return true;
    }

    bool StartArray()
    {
        // The file is an object; an array is only ever a value in it.
        if (stack_.empty() || stack_.size() >= kMaxDepth)
            return false;
        atomarray *a = atomarray_new(0, nullptr);
        if (!a)
            return false;
        atomarray_flags(a, 1);
        if (!attach(a, false)) {
            object_free(a);
            return false;
        }
        stack_.push_back(frame{nullptr, a, nullptr});
        return true;
    }

    bool EndArray(rapidjson::SizeType)
    {
        stack_.pop_back();
        return true;
    }

private:
    std::vector<frame> stack_;

    bool add_long(long long value)
    {
        if (stack_.empty())
            return false;
        frame &top = stack_.back();
        if (top.d)
            return dictionary_appendlong(top.d, top.key, value) == 0;
        atom a;
        atom_setlong(&a, value);
        return atomarray_appendatom(top.a, &a) == 0;
    }

    bool add_float(double value)
    {
        if (stack_.empty())
            return false;
        frame &top = stack_.back();
        if (top.d)
            return dictionary_appendfloat(top.d, top.key, value) == 0;
        atom a;
        atom_setfloat(&a, value);
        return atomarray_appendatom(top.a, &a) == 0;
    }

    // Hands a new container to the one on top; on failure the caller frees it.
    bool attach(void *child, bool is_dictionary)
    {
        frame &top = stack_.back();
        if (top.d) {
            return is_dictionary ? dictionary_appenddictionary(top.d, top.key, child) == 0
                                 : dictionary_appendatomarray(top.d, top.key, child) == 0;
        }
        atom a;
        atom_setobj(&a, child);
        return atomarray_appendatom(top.a, &a) == 0;
    }
};

// The whole file, terminated by a NUL byte; false when it cannot be read or
// is not a regular file.
bool read_whole_file(const char *path, std::vector<char> *text)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = false;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        try {
            size_t used = 0;
            text->resize(size_t(st.st_size) + 1);
            for (;;) {
                if (used + 1 >= text->size())
                    text->resize(text->size() * 2);
                ssize_t n = read(fd, text->data() + used, text->size() - 1 - used);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    break;
                if (n == 0) {
                    text->resize(used + 1);
                    (*text)[used] = '\0';
                    ok = true;
                    break;
                }
                used += size_t(n);
            }
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    close(fd);
    return ok;
}

// --- writing ----------------------------------------------------------------

// Texts that are not UTF-8 make the write fail rather than leave a file that
// no read accepts.
typedef rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                          rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>
    json_writer;

bool write_dictionary(json_writer &w, dictionary *d, size_t depth);

bool write_atoms(json_writer &w, atomarray *a, size_t depth)
{
    long count = 0;
    atom *atoms = nullptr;
    if (depth >= kMaxDepth || atomarray_getatoms(a, &count, &atoms) != 0)
        return false;
    if (!w.StartArray())
        return false;
    for (long i = 0; i < count; ++i) {
        const atom &v = atoms[i];
        bool ok = false;
        switch (v.type) {
        case ATOM_LONG: ok = w.Int64(v.v.l); break;
        case ATOM_FLOAT: ok = w.Double(v.v.f); break;
        case ATOM_SYMBOL: ok = w.String(v.v.s ? v.v.s->name : ""); break;
        case ATOM_OBJECT:
            if (hostcore::is_dictionary(v.v.o))
                ok = write_dictionary(w, static_cast<dictionary *>(v.v.o), depth + 1);
            else if (hostcore::is_atomarray(v.v.o))
                ok = write_atoms(w, static_cast<atomarray *>(v.v.o), depth + 1);
            break;
        default: break;
        }
        if (!ok)
            return false;
    }
    return w.EndArray();
}

bool write_value(json_writer &w, const dict_entry &e, size_t depth)
{
    switch (e.kind) {
    case hostcore::ENTRY_LONG: return w.Int64(e.l);
    case hostcore::ENTRY_FLOAT: return w.Double(e.f);   // NaN and infinities fail
    case hostcore::ENTRY_SYMBOL: return w.String(e.s->name);
    case hostcore::ENTRY_STRING: return w.String(e.str.data(), rapidjson::SizeType(e.str.size()));
    case hostcore::ENTRY_ATOMARRAY: return write_atoms(w, static_cast<atomarray *>(e.obj), depth + 1);
    case hostcore::ENTRY_DICTIONARY:
        return write_dictionary(w, static_cast<dictionary *>(e.obj), depth + 1);
    default: return false;
    }
}

bool write_dictionary(json_writer &w, dictionary *d, size_t depth)
{
    const std::vector<dict_entry> *entries = hostcore::dictionary_entries(d);
    if (!entries || depth >= kMaxDepth || !w.StartObject())
        return false;
    for (const dict_entry &e : *entries) {
        if (!w.Key(e.key->name) || !write_value(w, e, depth))
            return false;
    }
    return w.EndObject();
}

bool serialize(dictionary *d, rapidjson::StringBuffer *out)
{
    json_writer w(*out);
    return write_dictionary(w, d, 0) && w.IsComplete();
}

// The process's file-creation mask, read without changing it (umask() would
// change it for every thread for a moment).
mode_t current_umask()
{
    static mode_t mask = [] {
        mode_t m = 022;
        if (FILE *f = fopen("/proc/self/status", "re")) {
            char line[256];
            while (fgets(line, sizeof line, f)) {
                unsigned value = 0;
                if (sscanf(line, "Umask: %o", &value) == 1) {
                    m = mode_t(value);
                    break;
                }
            }
            fclose(f);
        }
        return m;
    }();
    return mask;
}

bool write_all(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

// Leaves the target untouched, and no temporary file, on any failure.
bool replace_file(const std::string &target, const char *bytes, size_t size)
{
    size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty())
        return false;
    if (base.size() > kMaxTempBase)
        base.resize(kMaxTempBase);
    std::string temp = folder + "/" + base + ".XXXXXX.tmp";
    int fd = mkostemps(temp.data(), 4, O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0644 & ~current_umask()) == 0 && write_all(fd, bytes, size);
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(temp.c_str(), target.c_str()) != 0)
        ok = false;
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

bool full_path(const char *filename, path_id path, std::string *out)
{
    if (!filename || !*filename)
        return false;
    char buf[kPathSize] = "";
    if (path_topathname(path, filename, buf) != 0 || !buf[0])
        return false;
    buf[kPathSize - 1] = '\0';
    *out = buf;
    return true;
}

}  // namespace

// Fails with *d none on a missing or unreadable file and on anything but one
// well-formed JSON object in UTF-8; nothing is left allocated then.
host_err dictionary_read(const char *filename, path_id path, dictionary **d)
{
    if (!d)
        return HOST_ERR_GENERIC;
    *d = nullptr;
    std::string file;
    std::vector<char> text;
    if (!full_path(filename, path, &file) || !read_whole_file(file.c_str(), &text))
        return HOST_ERR_GENERIC;

    builder handler;
    rapidjson::Reader reader;
    rapidjson::InsituStringStream stream(text.data());
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseIterativeFlag;
    rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
    // The stream ends at the first NUL byte: one before the end of the
    // file means bytes after the object.
    bool whole = stream.Tell() + 1 >= text.size();
    if (result.IsError() || !whole || !handler.root) {
        object_free(handler.root);
        return HOST_ERR_GENERIC;
    }
    *d = handler.root;
    return HOST_ERR_NONE;
}

// Leaves the target as it was on failure.
host_err dictionary_write(dictionary *d, const char *filename, path_id path)
{
    std::string file;
    if (!hostcore::is_dictionary(d) || !full_path(filename, path, &file))
        return HOST_ERR_GENERIC;
    rapidjson::StringBuffer out;
    if (!serialize(d, &out))
        return HOST_ERR_GENERIC;
    out.Put('\n');
    return replace_file(file, out.GetString(), out.GetSize()) ? HOST_ERR_NONE : HOST_ERR_GENERIC;
}

char *dictionary_tojson(dictionary *d)
{
    rapidjson::StringBuffer out;
    if (!hostcore::is_dictionary(d) || !serialize(d, &out))
        return nullptr;
    size_t size = out.GetSize();
    char *text = static_cast<char *>(sysmem_newptr(long(size + 1)));
    if (!text)
        return nullptr;
    memcpy(text, out.GetString(), size);
    text[size] = '\0';
    return text;
}
