// The scanner pipe: making it, the poll of status lines, the one-byte
// messages to the scanner program.
#include <mutex>

#include "base/state.h"
#include "base/status.h"
#include "base/symbols.h"
#include "fullscan/fullscan.h"

std::atomic<object *> g_namedpipe{nullptr};

static constexpr char kAckByte = '.';
static constexpr long kPipeFlag = 1;

// Guards the use of g_namedpipe's object from another thread against its
// release by the supervisor.
static std::mutex s_pipe_mutex;

static void pipe_write(object *pipe, char byte)
{
    object_method_imp(pipe, _common_symbols->write, &byte, reinterpret_cast<void *>(1),
                      reinterpret_cast<void *>(kPipeFlag), nullptr, nullptr, nullptr, nullptr,
                      nullptr);
}

object *fullscan_getnamedpipe(void)
{
    object *pipe = static_cast<object *>(object_new_imp(_common_symbols->nobox, ps_namedpipewrapper,
                                                        nullptr, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr));
    if (!pipe)
        return nullptr;
    void *err = object_method_imp(pipe, ps_createnewpipe, ps_scannerpipe, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (err) {
        object_free(pipe);
        return nullptr;
    }
    return pipe;
}

void fullscan_releasepipe(void)
{
    object *pipe;
    {
        std::lock_guard<std::mutex> lock(s_pipe_mutex);
        pipe = g_namedpipe.exchange(nullptr);
    }
    // No writer can hold the object now: each takes it under the lock.
    object_free(pipe);
}

long fullscan_pipestate(object *pipe, char *path)
{
    if (!pipe)
        return PIPE_PATH_OURS;
    return long(reinterpret_cast<intptr_t>(object_method_imp(pipe, ps_pathstate, path, nullptr, nullptr, nullptr,
                                                             nullptr, nullptr, nullptr, nullptr)));
}

void fullscan_writebyte(char byte)
{
    std::lock_guard<std::mutex> lock(s_pipe_mutex);
    object *pipe = g_namedpipe;
    if (pipe)
        pipe_write(pipe, byte);
}

// The parsed dictionary of one line, or none when the line is not a JSON
// object. The pipe terminates every line it hands over, so the reader parses
// the text where it lies.
static dictionary *parse_line(const char *text)
{
    dictionary *d = nullptr;
    object *reader = static_cast<object *>(object_new_imp(_common_symbols->nobox, _common_symbols->jsonreader,
                                                          nullptr, nullptr, nullptr, nullptr,
                                                          nullptr, nullptr, nullptr, nullptr));
    if (!reader)
        return nullptr;
    atom result;
    result.type = ATOM_NONE;
    result.v.o = nullptr;
    void *err = object_method_imp(reader, _common_symbols->parse, const_cast<char *>(text), &result, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!err && atomisdictionary(&result))
        d = static_cast<dictionary *>(atom_getobj(&result));
    else if (!err)
        object_free(atom_getobj(&result));   // a value that is not an object
    object_free(reader);
    return d;
}

// Sets the broadcaster from the status line, tells the listeners, and hands
// the dictionary to the supervisor as its newest status. A key that is
// missing is written as its default: the empty symbol, and progress -1.0
// (no scan).
static void take_status(dictionary *d, dictionary **last_status)
{
    const status_fields line = vesper_readstatus(d);
    symbol *empty = _common_symbols->empty;
    if (vstglobal *b = s_vstglobal_instance) {
        b->format = line.format ? line.format : empty;
        b->current = line.current ? line.current : empty;
        b->progress = line.has_progress ? line.progress : -1.0;
        object_notify(b, ps_scanstatus, d);
    }
    // Repeats of a held timeout must not raise the prompt again.
    if (line.status == ps_timeout)
        dictionary_appendsym(d, ps_status, ps_timeout_laststatus);
    object_free(*last_status);
    *last_status = d;
}

// A scanner that writes without pause must not keep the supervisor from its
// requests, its wait and the host's quit: one poll takes at most so many
// lines, or so many bytes of them, and leaves the rest in the pipe for the
// next step. Every read attempt is still answered with one '.'.
static constexpr long kMaxLinesPerPoll = 256;
static constexpr long long kMaxBytesPerPoll = 64 * 1024;
// A scanner that has ended writes no more: what it left is what its own
// queue and the socket held, well below this.
static constexpr long kMaxLinesAfterEnd = 64 * 1024;
static constexpr long long kMaxBytesAfterEnd = 4 * 1024 * 1024;

static long handle_lines(object *pipe, dictionary **last_status, long max_lines, long long max_bytes)
{
    if (!pipe)
        return -1;
    long result = -1;
    long lines = 0;
    long long bytes = 0;
    for (;;) {
        char *text = nullptr;
        long long length = 0;
        if (object_method_imp(pipe, ps_readline, &text, &length, reinterpret_cast<void *>(kPipeFlag),
                              nullptr, nullptr, nullptr, nullptr, nullptr)) {
            pipe_write(pipe, kAckByte);   // the read found no line
            break;
        }
        if (text && length > 0) {
            if (dictionary *d = parse_line(text)) {
                take_status(d, last_status);
                result = 0;
            }
        }
        sysmem_freeptr(text);
        pipe_write(pipe, kAckByte);
        bytes += length > 0 ? length : 0;
        if (++lines >= max_lines || bytes >= max_bytes)
            break;
    }
    return result;
}

long fullscan_handleconnection(object *pipe, dictionary **last_status)
{
    return handle_lines(pipe, last_status, kMaxLinesPerPoll, kMaxBytesPerPoll);
}

long fullscan_drainconnection(object *pipe, dictionary **last_status)
{
    return handle_lines(pipe, last_status, kMaxLinesAfterEnd, kMaxBytesAfterEnd);
}
