// The probe process: a re-executed scanner that loads one bundle and reports
// what it found on a descriptor of its parent, then unloads and says so.
#include "scanner/scanner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "host/embed.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

static const char *const s_outcome_words[] = {"plugin", "notplugin", "error"};
static const char UNLOADED_MARK[] = "unloaded\n";

static void write_plugin(rapidjson::Writer<rapidjson::StringBuffer> *w, const known_plugin &p)
{
    w->StartObject();
    w->Key("name");
    w->String(p.name);
    w->Key("descriptiveName");
    w->String(p.descriptive_name);
    w->Key("format");
    w->String(p.format);
    w->Key("category");
    w->String(p.category);
    w->Key("manufacturer");
    w->String(p.manufacturer);
    w->Key("version");
    w->String(p.version);
    w->Key("file");
    w->String(p.file);
    w->Key("uniqueId");
    w->Uint(p.unique_id);
    w->Key("uid");
    w->Uint(p.uid);
    w->Key("isInstrument");
    w->Bool(p.is_instrument);
    w->Key("infoUpdateTime");
    w->Int64(p.info_update_ms);
    w->Key("numInputs");
    w->Int(p.num_inputs);
    w->Key("numOutputs");
    w->Int(p.num_outputs);
    w->Key("isShell");
    w->Bool(p.is_shell);
    w->EndObject();
}

std::string probe_report_line(const probe_result &result)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("outcome");
    w.String(s_outcome_words[result.outcome]);
    w.Key("error");
    w.String(result.error);
    w.Key("reason");
    w.String(reason_word(result.reason));
    w.Key("plugins");
    w.StartArray();
    for (const known_plugin &p : result.plugins)
        write_plugin(&w, p);
    w.EndArray();
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

static std::string text_of(const rapidjson::Value &v, const char *key)
{
    auto it = v.FindMember(key);
    return it != v.MemberEnd() && it->value.IsString()
               ? std::string(it->value.GetString(), it->value.GetStringLength())
               : std::string();
}

// A plug-in's own texts may hold any bytes: a name in another encoding, or
// control characters that would act on the terminal that shows them. What
// is written on is UTF-8 (U+FFFD for a byte that starts no character) with
// each control character turned into a blank.
// Not host_utf8_make_valid, which stops at a zero byte and keeps controls.
static std::string shown_text_of(const rapidjson::Value &v, const char *key)
{
    std::string raw = text_of(v, key), text;
    const auto *p = reinterpret_cast<const unsigned char *>(raw.data());
    const unsigned char *end = p + raw.size();
    while (p < end) {
        if (*p < 0x20 || *p == 0x7F) {
            text += ' ';
            ++p;
        } else if (*p < 0x80) {
            text += char(*p++);
        } else if (size_t length = host_utf8_sequence(p, end)) {
            text.append(reinterpret_cast<const char *>(p), length);
            p += length;
        } else {
            text += "\xEF\xBF\xBD";
            ++p;
        }
    }
    return text;
}

static int64_t number_of(const rapidjson::Value &v, const char *key)
{
    auto it = v.FindMember(key);
    return it != v.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : 0;
}

static bool flag_of(const rapidjson::Value &v, const char *key)
{
    auto it = v.FindMember(key);
    return it != v.MemberEnd() && it->value.IsBool() && it->value.GetBool();
}

// Fails on anything but one well-formed result line, optionally followed by
// the unloaded mark and nothing else.
bool probe_report_parse(const std::string &report, probe_result *result, bool *unloaded)
{
    *unloaded = false;
    size_t end = report.find('\n');
    if (end == std::string::npos)
        return false;
    std::string rest = report.substr(end + 1);
    if (rest == UNLOADED_MARK)
        *unloaded = true;
    else if (!rest.empty())
        return false;
    // Iterative: the report comes through a descriptor the plug-in can write
    // to as well, and deep nesting must not run the scanner out of stack.
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(report.c_str(), end);
    if (doc.HasParseError() || !doc.IsObject())
        return false;
    std::string outcome = text_of(doc, "outcome");
    bool known = false;
    for (int i = PROBE_PLUGIN; i <= PROBE_ERROR; ++i) {
        if (outcome == s_outcome_words[i]) {
            result->outcome = probe_outcome(i);
            known = true;
        }
    }
    if (!known)
        return false;
    result->error = text_of(doc, "error");
    result->reason = reason_of_word(text_of(doc, "reason"));
    result->plugins.clear();
    auto plugins = doc.FindMember("plugins");
    if (plugins == doc.MemberEnd() || !plugins->value.IsArray())
        return false;
    for (const auto &v : plugins->value.GetArray()) {
        if (!v.IsObject())
            return false;
        known_plugin p;
        p.name = shown_text_of(v, "name");
        p.descriptive_name = shown_text_of(v, "descriptiveName");
        p.format = text_of(v, "format");
        p.category = shown_text_of(v, "category");
        p.manufacturer = shown_text_of(v, "manufacturer");
        p.version = shown_text_of(v, "version");
        p.file = text_of(v, "file");   // the bundle's own path, matched as it stands
        p.unique_id = uint32_t(number_of(v, "uniqueId"));
        p.uid = uint32_t(number_of(v, "uid"));
        p.is_instrument = flag_of(v, "isInstrument");
        p.info_update_ms = number_of(v, "infoUpdateTime");
        p.num_inputs = int(number_of(v, "numInputs"));
        p.num_outputs = int(number_of(v, "numOutputs"));
        p.is_shell = flag_of(v, "isShell");
        result->plugins.push_back(p);
    }
    return true;
}

static bool write_all(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

// Loads the bundle, reports, and ends through exit, so that a plug-in's
// exit-time clean-up that crashes still fails the probe (the parent also
// wants exit code 0).
static int load_and_report(const std::string &format_word, const std::string &bundle_path, int fd)
{
    signal(SIGPIPE, SIG_IGN);
    probe_result result;
    if (format_word == format_of(FORMAT_VST).probe_word)
        result = probe_vst2_bundle(bundle_path);
    else if (format_word == format_of(FORMAT_VST3).probe_word)
        result = probe_vst3_bundle(bundle_path);
    else
        return 2;
    // The probe functions have unloaded the plug-in by now.
    if (!write_all(fd, probe_report_line(result) + UNLOADED_MARK))
        return 1;
    close(fd);
    return 0;
}

// --- Ending every descendant ---------------------------------------------------------
// The guard is a child subreaper: whatever the plug-in started, even in a
// session of its own (setsid), becomes the guard's child once its own parent
// is gone. Killing the children and collecting them, round after round until
// none is left, thus ends every descendant. Everything here is
// async-signal-safe (open, read, kill, waitpid: no allocation, no stdio), as
// the parent-death handler runs it.

static const size_t MAX_CHILDREN_TEXT = 4096;

// "/proc/self/task/<pid>/children" into path: the children of the guard's
// main thread, which forked the loader and is given the orphans.
static void children_path(char path[64])
{
    const char head[] = "/proc/self/task/";
    const char tail[] = "/children";
    char digits[16];
    size_t n = 0;
    unsigned long pid = unsigned(getpid());
    do {
        digits[n++] = char('0' + pid % 10);
        pid /= 10;
    } while (pid > 0);
    size_t at = 0;
    for (size_t i = 0; head[i]; ++i)
        path[at++] = head[i];
    while (n > 0)
        path[at++] = digits[--n];
    for (size_t i = 0; tail[i]; ++i)
        path[at++] = tail[i];
    path[at] = '\0';
}

// Kills and collects the children that one reading of the list names; gives
// how many it found, or -1 when the list cannot be read. A number cut off at
// the end of the buffer is left for the next round.
static int end_listed_children(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[MAX_CHILDREN_TEXT];
    size_t size = 0;
    while (size < sizeof text) {
        ssize_t n = read(fd, text + size, sizeof text - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size += size_t(n);
    }
    close(fd);
    int found = 0;
    long pid = 0;
    bool in_number = false;
    for (size_t i = 0; i < size; ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            pid = pid * 10 + (text[i] - '0');
            in_number = true;
            continue;
        }
        if (in_number && pid > 0) {
            kill(pid_t(pid), SIGKILL);
            while (waitpid(pid_t(pid), nullptr, 0) < 0 && errno == EINTR) {
            }
            ++found;
        }
        pid = 0;
        in_number = false;
    }
    return found;
}

// Ends every descendant of this process; false when the list of children
// cannot be read (a kernel without it), and nothing could be done.
static bool end_descendants()
{
    char path[64];
    children_path(path);
    for (;;) {
        int found = end_listed_children(path);
        if (found < 0)
            return false;
        if (found == 0)
            return true;
    }
}

// The scanner is gone: nothing of the probe may outlive it. Without the
// list of children, the probe's group is what can still be reached.
static void on_parent_death(int)
{
    if (!end_descendants())
        kill(0, SIGKILL);
    _exit(128 + SIGTERM);
}

// Bounds the loader's address space, so that a plug-in that allocates
// without end fails its own probe instead of exhausting the machine. A
// lower bound already in force is kept.
static bool bound_memory(uint64_t bytes)
{
    if (bytes == 0)
        return true;
    rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0)
        return false;
    rlim_t wanted = rlim_t(bytes);
    if (limit.rlim_max != RLIM_INFINITY)
        wanted = std::min(wanted, limit.rlim_max);
    if (limit.rlim_cur != RLIM_INFINITY)
        wanted = std::min(wanted, limit.rlim_cur);
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// The probe process guards a loader child of its own, as a child subreaper:
// when the loader ends, in any way, every process the plug-in started is
// ended before the guard itself ends as its loader did; when the scanner
// dies, even by SIGKILL, the same happens at once.
int probe_child_main(const std::string &format_word, const std::string &bundle_path,
                     long parent_pid, uint64_t memory_bytes, int fd)
{
    struct sigaction parent_death {};
    parent_death.sa_handler = on_parent_death;
    sigemptyset(&parent_death.sa_mask);
    sigaction(SIGTERM, &parent_death, nullptr);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return 1;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (parent_pid > 0 && getppid() != pid_t(parent_pid))
        return 3;

    pid_t guard = getpid();
    pid_t loader = fork();
    if (loader < 0)
        return 1;
    if (loader == 0) {
        signal(SIGTERM, SIG_DFL);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != guard)
            _exit(3);
        if (!bound_memory(memory_bytes))
            _exit(4);
        exit(load_and_report(format_word, bundle_path, fd));
    }
    close(fd);
    int status = 0;
    while (waitpid(loader, &status, 0) < 0) {
        if (errno != EINTR) {
            end_descendants();
            return 1;
        }
    }
    end_descendants();
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    int sig = WTERMSIG(status);
    signal(sig, SIG_DFL);
    raise(sig);
    return 128 + sig;
}
