// Dictionaries as files: one JSON object per file.
//
// Reading builds the dictionary straight from the parser's events, on the
// file's own buffer, so a record costs one open/read/close and one pass. A
// file that nests nothing, as every record, becomes one shared block that
// the dictionary only points at (record_block.h); within a maintenance run
// the block is kept, and a later read of the file takes it without going to
// the disk (dictionary_cache.h).
// Writing goes to a temporary file in the same folder that is renamed over
// the target, so a reader sees the old file or the new one, never a part.
// There is no fsync: records are derived data that the next start-up
// rebuilds, and an fsync per record would make a first start-up slow.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// The SIMD scans read aligned 16-byte blocks: the read buffer is sized in
// whole blocks so that they stay inside it.
#if defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core.h"
#include "dictionary_cache.h"
#include "host/embed.h"
#include "json_builder.h"
#include "host/system.h"
#include "internal.h"
#include "record_block.h"

using hostcore::dict_entry;

namespace {

// Deeper files are not ours; the limit also bounds the recursion of freeing
// and writing nested dictionaries.
constexpr size_t kMaxDepth = 128;

// --- reading ----------------------------------------------------------------

// A record: strings stay strings, a null is no record's, and what could not
// be written back is not ours either.
constexpr hostcore::json_rules kRecordRules{
    .max_depth = kMaxDepth, .null_leaves_no_entry = false, .texts = hostcore::json_texts::strings,
    .only_writable = true};
typedef hostcore::json_builder<kRecordRules> record_builder;

// One file's text, terminated by a NUL byte, in storage that each thread keeps
// from read to read, so that a record read allocates nothing here. The size
// is kept in whole 16-byte blocks (see RAPIDJSON_SSE2 above).
class read_buffer {
public:
    char *data() { return bytes_.get(); }
    size_t used() const { return used_; }

    // 0 when the whole file is in the buffer, else an errno value: the
    // open's or the read's (ENOENT: no file there), EINVAL when it is not a
    // regular file, EFBIG when it holds more than max_bytes, ENOMEM.
    // The type and the size are asked once, after the first read: a file
    // that the first read took whole (every record) needs no read of its
    // end then, so the question costs no system call. A pipe or a device is
    // never read past that first read, which O_NONBLOCK keeps from waiting,
    // and nothing of it is parsed.
    int fill(const char *path, size_t max_bytes)
    {
        used_ = 0;
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            return errno;
        int err = read_all(fd, max_bytes);
        close(fd);
        if (err == 0) {
            // The terminator's block is read whole by the scans.
            size_t block_end = (used_ / kBlock + 1) * kBlock;
            memset(bytes_.get() + used_, 0, block_end - used_);
        } else {
            used_ = 0;
        }
        return err;
    }

    // A rare large file does not stay held by the thread.
    void trim()
    {
        if (size_ > kKeep) {
            bytes_.reset();
            size_ = used_ = 0;
        }
    }

private:
    static constexpr size_t kBlock = 16;
    static constexpr size_t kFirst = 4096;
    static constexpr size_t kKeep = 64 * 1024;

    // One read into the free storage but one byte, which stays free for the
    // terminator; its count, or -1 with errno.
    ssize_t read_some(int fd)
    {
        for (;;) {
            ssize_t n = read(fd, bytes_.get() + used_, size_ - 1 - used_);
            if (n >= 0 || errno != EINTR)
                return n;
        }
    }

    int read_all(int fd, size_t max_bytes)
    {
        if (!reserve(kFirst))
            return ENOMEM;
        ssize_t n = read_some(fd);
        // A pipe with a writer but nothing written yet is no file either.
        if (n < 0 && errno != EAGAIN)
            return errno;
        struct stat st;
        if (fstat(fd, &st) != 0)
            return errno;
        if (!S_ISREG(st.st_mode))
            return EINVAL;
        if (uint64_t(st.st_size) > max_bytes)
            return EFBIG;
        if (n < 0)
            return EAGAIN;
        used_ = size_t(n);
        // Read whole when the size says so; a file that the read did not
        // fill ends there too. Past that, read to the end, for a file that
        // grows while it is read or whose size says nothing (0 in /proc).
        if (used_ == size_t(st.st_size))
            return 0;
        if (!reserve(size_t(st.st_size) + 2))
            return ENOMEM;
        return read_to_end(fd, max_bytes);
    }

    // Reads on after what is kept until the end, growing the storage as it
    // goes; EFBIG once more than max_bytes are in.
    int read_to_end(int fd, size_t max_bytes)
    {
        for (;;) {
            if (used_ > max_bytes)
                return EFBIG;
            if (used_ + 1 >= size_ && !reserve(std::min(size_ * 2, max_bytes + 2)))
                return ENOMEM;
            ssize_t n = read_some(fd);
            if (n < 0)
                return errno;
            if (n == 0)
                return 0;
            used_ += size_t(n);
        }
    }

    // Keeps the bytes read so far.
    bool reserve(size_t wanted)
    {
        if (wanted <= size_)
            return true;
        size_t size = (wanted + kBlock - 1) / kBlock * kBlock;
        std::unique_ptr<char[]> grown(new (std::nothrow) char[size]);
        if (!grown)
            return false;
        if (used_)
            memcpy(grown.get(), bytes_.get(), used_);
        bytes_ = std::move(grown);
        size_ = size;
        return true;
    }

    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
    size_t used_ = 0;
};

// What each thread keeps from read to read. Reached through one call per
// read: the compiler would otherwise look a thread's variable up again at
// every use.
struct read_state {
    read_buffer text;
    rapidjson::Reader reader;
    hostcore::record_scratch scratch;
};

__attribute__((noinline)) read_state &this_thread_state()
{
    thread_local read_state state;
    return state;
}

// Parses text as one object; the root is the caller's on success (none on
// failure). The reader keeps its working stack from parse to parse.
template <unsigned kFlags>
dictionary *parse_object(rapidjson::Reader &reader, char *text, size_t size)
{
    record_builder handler;
    rapidjson::InsituStringStream stream(text);
    rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
    // The stream ends at the first NUL byte: one before the end of the
    // file means bytes after the object.
    bool whole = stream.Tell() >= size;
    return !result.IsError() && whole ? handler.release() : nullptr;
}

// Only a text with no '[' and no '{' but the first can hold no nested
// object or array; a bracket inside a string sends the text the longer way,
// which gives the same entries. So does a text too large for a block.
bool nests_nothing(const char *text, size_t size)
{
    if (size > hostcore::record_value::kMaxLength)
        return false;
    const char *open = static_cast<const char *>(memchr(text, '{', size));
    return open && !memchr(text, '[', size) && !memchr(open + 1, '{', size - size_t(open + 1 - text));
}

// As parse_object, into a record block held for the caller with name_room
// bytes for the file's name; none when the text is refused or no memory.
template <unsigned kFlags>
hostcore::record_block *parse_block(read_state &state, char *text, size_t size, size_t name_room)
{
    hostcore::record_block_builder handler(state.scratch);
    rapidjson::InsituStringStream stream(text);
    rapidjson::ParseResult result = state.reader.Parse<kFlags>(stream, handler);
    bool whole = stream.Tell() >= size;
    return !result.IsError() && whole ? handler.finish(name_room) : nullptr;
}

// --- writing ----------------------------------------------------------------

// Texts that are not UTF-8 make the write fail rather than leave a file that
// no read accepts.
typedef rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                          rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>
    json_writer;

bool write_dictionary(json_writer &w, dictionary *d, size_t depth);

// The writer's own check of UTF-8 reads a sequence's continuation bytes
// before it looks at them, past the end of a text that ends inside one; a
// text is checked here first, within its bounds, and refused when it is no
// UTF-8.
bool write_text(json_writer &w, const char *text, size_t length)
{
    return host_utf8_valid(text, length) && w.String(text, rapidjson::SizeType(length));
}

bool write_text(json_writer &w, const char *text)
{
    return write_text(w, text, strlen(text));
}

bool write_key(json_writer &w, const char *key)
{
    size_t length = strlen(key);
    return host_utf8_valid(key, length) && w.Key(key, rapidjson::SizeType(length));
}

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
        case ATOM_SYMBOL: ok = write_text(w, v.v.s ? v.v.s->name : ""); break;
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
    case hostcore::ENTRY_SYMBOL: return write_text(w, e.s->name);
    case hostcore::ENTRY_STRING: return write_text(w, e.str.data(), e.str.size());
    case hostcore::ENTRY_ATOMARRAY: return write_atoms(w, static_cast<atomarray *>(e.obj), depth + 1);
    case hostcore::ENTRY_DICTIONARY:
        return write_dictionary(w, static_cast<dictionary *>(e.obj), depth + 1);
    default: return false;
    }
}

bool write_block(json_writer &w, const hostcore::record_block &b)
{
    if (!w.StartObject())
        return false;
    const hostcore::record_value *values = b.values();
    for (uint32_t i = 0; i < b.count; ++i) {
        const hostcore::record_value &v = values[i];
        if (!write_key(w, v.key->name))
            return false;
        bool ok = v.kind() == hostcore::ENTRY_LONG    ? w.Int64(b.long_of(v))
                  : v.kind() == hostcore::ENTRY_FLOAT ? w.Double(b.float_of(v))
                                                      : write_text(w, b.text_of(v), v.length());
        if (!ok)
            return false;
    }
    return w.EndObject();
}

bool write_dictionary(json_writer &w, dictionary *d, size_t depth)
{
    if (const hostcore::record_block *b = hostcore::dictionary_shared_block(d))
        return depth < kMaxDepth && write_block(w, *b);
    const std::vector<dict_entry> *entries = hostcore::dictionary_entries(d);
    if (!entries || depth >= kMaxDepth || !w.StartObject())
        return false;
    for (const dict_entry &e : *entries) {
        if (!write_key(w, e.key->name) || !write_value(w, e, depth))
            return false;
    }
    return w.EndObject();
}

bool serialize(dictionary *d, rapidjson::StringBuffer *out)
{
    json_writer w(*out);
    return write_dictionary(w, d, 0) && w.IsComplete();
}

// The temporary file of a write is "<base>.<pid>-<count>.tmp" beside the
// target (host_write_file_atomic's HOST_TEMP_OF_PROCESS form), both numbers
// in decimal without leading zeros; the pid is what tells a leftover of a
// dead writer from the file of a live one.
constexpr char kTempSuffix[] = ".tmp";

// The decimal number of digits [begin, end): no sign, no leading zero, at
// most max_digits digits; false otherwise.
bool plain_number(const char *begin, const char *end, size_t max_digits, unsigned long long *value)
{
    size_t digits = size_t(end - begin);
    if (digits == 0 || digits > max_digits || (begin[0] == '0' && digits > 1))
        return false;
    unsigned long long n = 0;
    for (const char *p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + unsigned(*p - '0');
    }
    *value = n;
    return true;
}

// The writer's pid of a temporary file name, or 0 when the name is not
// exactly of that form (a non-empty base, '.', pid, '-', count, ".tmp").
pid_t temporary_writer(const char *name)
{
    const size_t length = strlen(name);
    const size_t suffix = sizeof kTempSuffix - 1;
    if (length <= suffix || strcmp(name + length - suffix, kTempSuffix) != 0)
        return 0;
    const char *end = name + length - suffix;
    const char *dash = end;
    while (dash > name && dash[-1] != '-')
        --dash;
    if (dash == name)
        return 0;
    const char *dot = dash - 1;
    while (dot > name && dot[-1] != '.')
        --dot;
    // dot is the pid's first character; a base must stand before its '.'.
    if (dot - name < 2)
        return 0;
    unsigned long long count = 0, pid = 0;
    if (!plain_number(dash, end, 20, &count) || !plain_number(dot, dash - 1, 10, &pid))
        return 0;
    if (pid == 0 || pid > 0x7fffffffull)
        return 0;
    return pid_t(pid);
}

// Only a pid that is certainly gone counts as dead: a process of another
// user (EPERM) runs.
bool process_runs(pid_t pid)
{
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// Failed dictionary_write calls of the process.
std::atomic<long> s_failed_writes{0};

// buf holds PATH_SIZE bytes.
bool full_path(const char *filename, path_id path, char *buf)
{
    buf[0] = '\0';
    if (!filename || !*filename)
        return false;
    if (path_topathname(path, filename, buf) != 0 || !buf[0])
        return false;
    buf[PATH_SIZE - 1] = '\0';
    return true;
}

// A dictionary that reads from b, which it takes over; none without memory.
dictionary *dictionary_of_block(const hostcore::record_block *b)
{
    dictionary *d = b ? hostcore::dictionary_from_block(b) : nullptr;
    if (!d)
        hostcore::record_block_release(b);
    return d;
}

// The text in the thread's buffer as a dictionary; none when refused. A
// flat one is kept for the run under file, whose name is filename.
dictionary *parse_text(read_state &state, const char *file, const char *filename)
{
    read_buffer &text = state.text;
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag;
    constexpr unsigned kChecked = kFlags | rapidjson::kParseValidateEncodingFlag;
    // Checked once as a whole, the text needs no check per string, which
    // also lets the parser copy strings by whole blocks. A text that fails
    // goes to the parser's own check, which has the last word.
    bool valid = host_utf8_valid(text.data(), text.used());
    if (nests_nothing(text.data(), text.used())) {
        size_t name_room = hostcore::file_cache_open() ? strlen(filename) + 1 : 0;
        hostcore::record_block *b = valid ? parse_block<kFlags>(state, text.data(), text.used(), name_room)
                                          : parse_block<kChecked>(state, text.data(), text.used(), name_room);
        if (b && name_room) {
            hostcore::record_block_retain(b);
            hostcore::file_cache_keep(file, b);
        }
        return dictionary_of_block(b);
    }
    return valid ? parse_object<kFlags>(state.reader, text.data(), text.used())
                 : parse_object<kChecked>(state.reader, text.data(), text.used());
}

}  // namespace

// Fails with *d none on a missing or unreadable file and on anything but one
// well-formed JSON object in UTF-8; nothing is left allocated then.
int host_dictionary_read(const char *filename, path_id path, size_t max_bytes, dictionary **d)
{
    if (!d)
        return EINVAL;
    *d = nullptr;
    char file[PATH_SIZE];
    if (!full_path(filename, path, file))
        return ENOENT;
    const hostcore::record_block *kept = nullptr;
    switch (hostcore::file_cache_find(file, &kept)) {
    case hostcore::cached_file::missing: return ENOENT;
    case hostcore::cached_file::found:
        // What the run kept was read once within its first reader's bound,
        // or written by the process itself.
        *d = dictionary_of_block(kept);
        return *d ? 0 : ENOMEM;
    case hostcore::cached_file::unknown: break;
    }

    read_state &state = this_thread_state();
    read_buffer &text = state.text;
    int err = text.fill(file, std::min(max_bytes, HOST_MAX_DICTIONARY_FILE_BYTES));
    if (err == 0) {
        *d = parse_text(state, file, filename);
        if (!*d)
            err = EBADMSG;
    } else if (err == ENOENT) {
        hostcore::file_cache_keep_missing(file);
    }
    text.trim();
    return err;
}

const char *host_dictionary_error_text(int err)
{
    return err == EBADMSG ? "not one JSON object in UTF-8" : hostimpl::read_error_text(err);
}

host_err dictionary_read(const char *filename, path_id path, dictionary **d)
{
    return host_dictionary_read(filename, path, HOST_MAX_DICTIONARY_FILE_BYTES, d) == 0 ? HOST_ERR_NONE
                                                                                         : HOST_ERR_GENERIC;
}

// Leaves the target as it was on failure, and counts the failure. Within a
// run, what was written is kept for the file's next read; what a read of
// it might not give back exactly is forgotten instead.
host_err dictionary_write(dictionary *d, const char *filename, path_id path)
{
    char file[PATH_SIZE];
    rapidjson::StringBuffer out;
    bool named = full_path(filename, path, file);
    bool ok = hostcore::is_dictionary(d) && named && serialize(d, &out);
    if (ok) {
        out.Put('\n');
        ok = host_write_file_atomic(file, out.GetString(), out.GetSize(), HOST_TEMP_OF_PROCESS) == 0;
    }
    if (named && hostcore::file_cache_open()) {
        const hostcore::record_block *b = ok ? hostcore::dictionary_block_of(d, strlen(filename) + 1) : nullptr;
        if (b)
            hostcore::file_cache_keep(file, b);
        else
            hostcore::file_cache_forget(file);
    }
    if (!ok)
        s_failed_writes.fetch_add(1, std::memory_order_relaxed);
    return ok ? HOST_ERR_NONE : HOST_ERR_GENERIC;
}

long host_failed_dictionary_writes(void)
{
    return s_failed_writes.load(std::memory_order_relaxed);
}

// A file whose name, type or writer is in doubt stays; a folder that cannot
// be read gives -1 and loses nothing.
long host_remove_stale_temporaries(const char *folder)
{
    DIR *dir = folder ? opendir(folder) : nullptr;
    if (!dir)
        return -1;
    // Collected first: a folder is not changed while it is being read.
    std::vector<std::string> stale;
    while (const dirent *entry = readdir(dir)) {
        pid_t writer = temporary_writer(entry->d_name);
        if (writer != 0 && !process_runs(writer))
            stale.emplace_back(entry->d_name);
    }
    long removed = 0;
    int fd = dirfd(dir);
    for (const std::string &name : stale) {
        // Only a plain file: never a folder, and never a link, whose
        // target is someone else's.
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (unlinkat(fd, name.c_str(), 0) == 0)
            ++removed;
    }
    closedir(dir);
    return removed;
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
