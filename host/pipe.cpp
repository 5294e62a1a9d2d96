// The named pipe: a Unix-domain stream socket in a folder private to the user.
//
// One listening socket; at most one current connection, and only from the
// host itself or from the process the host launched last and has not killed
// (the scanner of this scan): any other process, even one of the same user,
// is refused, so that it can neither speak for the scanner nor hear the
// host's answers. A relaunched scanner connects anew and replaces the
// connection of the one before; whatever a replaced or killed process left
// unread, complete lines included, is dropped, because it speaks for a scan
// step that is over.
#include "host/pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/embed.h"
#include "host/memory.h"
#include "host/objects.h"
#include "host/symbols.h"
#include "host/system.h"
#include "internal.h"

namespace {

constexpr size_t kMaxLine = 64 * 1024;    // longer lines are discarded whole
constexpr size_t kReadChunk = 16 * 1024;  // bytes taken from the socket per recv
constexpr int kBacklog = 4;

// One line as readline hands it over: a block of sysmem_newptr, which the
// caller releases with sysmem_freeptr, always terminated one byte past its
// length. The line is gathered in it as it arrives, so that handing it over
// copies nothing.
class line_text {
public:
    line_text() = default;
    ~line_text() { sysmem_freeptr(text_); }
    line_text(line_text &&other) noexcept
        : text_(std::exchange(other.text_, nullptr)), length_(std::exchange(other.length_, 0)),
          capacity_(std::exchange(other.capacity_, 0))
    {
    }
    line_text &operator=(line_text &&other) noexcept
    {
        if (this != &other) {
            clear();
            std::swap(text_, other.text_);
            std::swap(length_, other.length_);
            std::swap(capacity_, other.capacity_);
        }
        return *this;
    }
    line_text(const line_text &) = delete;
    line_text &operator=(const line_text &) = delete;

    size_t size() const { return length_; }
    // Appends count bytes (none: makes sure a block exists, for an empty
    // line); false, with the line as it was, when no block can be had.
    bool append(const char *data, size_t count);
    // Hands the block to the caller; the line is empty and has none after.
    char *release();
    void clear();

private:
    bool reserve(size_t needed);

    char *text_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;   // bytes of text_, the terminator's included
};

// Grows by doubling up to a whole line's worth, so that a line arriving in
// many pieces is moved only a few times.
bool line_text::reserve(size_t needed)
{
    if (needed <= capacity_)
        return true;
    size_t capacity = std::max(needed, std::min(capacity_ * 2, kMaxLine + 1));
    auto *grown = static_cast<char *>(sysmem_newptr(long(capacity)));
    if (!grown)
        return false;
    if (length_ > 0)
        std::memcpy(grown, text_, length_);
    sysmem_freeptr(text_);
    text_ = grown;
    capacity_ = capacity;
    return true;
}

bool line_text::append(const char *data, size_t count)
{
    if (!reserve(length_ + count + 1))
        return false;
    if (count > 0)
        std::memcpy(text_ + length_, data, count);
    length_ += count;
    text_[length_] = '\0';
    return true;
}

char *line_text::release()
{
    char *text = std::exchange(text_, nullptr);
    length_ = 0;
    capacity_ = 0;
    return text;
}

void line_text::clear()
{
    sysmem_freeptr(release());
}

class pipe_impl {
public:
    pipe_impl() = default;
    ~pipe_impl() { close_all(); }
    pipe_impl(const pipe_impl &) = delete;
    pipe_impl &operator=(const pipe_impl &) = delete;

    host_err create(symbol *name);
    bool readline(char **text, long long *length);
    long write(const char *bytes, long count);
    int path_state(std::string *path);
    void close_all();

private:
    std::string bind_in(const std::string &dir, const char *name);
    void accept_waiting();
    bool may_speak(pid_t pid) const;
    void refuse(int fd, uid_t uid, pid_t pid);
    void drop_silenced_peer();
    void drop_connection();
    void fill_from_connection();
    void take_bytes(const char *data, size_t count);
    void keep_piece(const char *data, size_t count);
    void end_line();

    std::mutex mutex_;            // guards everything below (write comes from another thread)
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    pid_t conn_pid_ = 0;          // whose lines are queued: the current or last peer
    pid_t last_refused_ = 0;      // told once, however often it tries
    std::string path_;            // the bound socket, unlinked on release
    std::string own_dir_;         // a private folder made here, removed on release
    dev_t dev_ = 0;               // the socket file as bound: while listen_fd_ holds it,
    ino_t ino_ = 0;               // its inode cannot be reused for another file
    line_text partial_;           // the current connection's unfinished line
    bool discarding_ = false;     // inside a line that grew past kMaxLine, or found no room
    std::deque<line_text> lines_;     // complete lines not yet handed over
};

struct pipe_object {
    object ob;
    pipe_impl *impl;   // owned by the writers table below
};

host_class *s_pipe_class = nullptr;
std::atomic<long> s_listening{0};   // pipes of this process with a bound socket

// write may come from another thread while the owner releases the pipe, so it
// never reads the object's memory: it finds the impl here by the object's
// address and keeps it alive for the length of the call.
struct writers_table {
    std::mutex mutex;
    std::unordered_map<void *, std::shared_ptr<pipe_impl>> impls;
};

writers_table &writers()
{
    static writers_table *table = new writers_table;   // outlives every pipe, even at exit
    return *table;
}

std::shared_ptr<pipe_impl> find_writer(void *obj)
{
    std::lock_guard<std::mutex> lock(writers().mutex);
    auto it = writers().impls.find(obj);
    return it == writers().impls.end() ? nullptr : it->second;
}

bool name_is_plain(const char *name)
{
    // A name is one file name: it must not lead the socket out of the folder.
    return name && *name && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

std::string mode_text(mode_t mode)
{
    char text[8];
    snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// Why the folder cannot hold the pipe, or "" when it is a real folder of
// ours that nobody else can enter.
std::string runtime_folder_fault(const std::string &dir)
{
    if (dir.empty())
        return "no runtime folder is set";
    struct stat st{};
    // Whatever stands in the folder's place is judged by the checks below.
    if (int err = host_make_folders(dir.c_str(), 0700); err != 0 && lstat(dir.c_str(), &st) != 0)
        return "the runtime folder " + dir + " cannot be made (" + std::strerror(err) + ")";
    if (lstat(dir.c_str(), &st) != 0)
        return "the runtime folder " + dir + " cannot be read (" + std::strerror(errno) + ")";
    if (!S_ISDIR(st.st_mode))
        return "the runtime folder " + dir + " is not a folder";
    if (st.st_uid != geteuid())
        return "the runtime folder " + dir + " belongs to another user (uid " +
               std::to_string(unsigned(st.st_uid)) + ")";
    if ((st.st_mode & 077) != 0)
        return "the runtime folder " + dir + " is open to others (mode " + mode_text(st.st_mode) + ")";
    return "";
}

bool fill_address(const std::string &path, sockaddr_un *addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() + 1 > sizeof addr->sun_path)
        return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether some process listens on the socket at path now: the live pipe of
// another host, which must not be taken over. The kernel's table of Unix
// sockets says so without connecting, which that host would take for an
// intruder.
bool socket_in_use(const std::string &path)
{
    constexpr unsigned long kListening = 0x10000;   // the table's accepting-connections flag
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);   // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode;
        if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode))
            continue;
        std::string bound;
        std::getline(fields >> std::ws, bound);
        if (bound == path && (std::strtoul(flags.c_str(), nullptr, 16) & kListening))
            return true;
    }
    return false;
}

// A socket of ours is a leftover of an earlier run and may go; anything else
// in the way stays and makes the caller fail.
bool clear_stale_socket(const std::string &path)
{
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
        return false;
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

// The folder of the user's own in which a private pipe folder is made: the
// user's runtime folder when it is private, else the temporary folder.
std::string private_base()
{
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    struct stat st{};
    if (xdg && *xdg == '/' && lstat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 077) == 0)
        return xdg;
    const char *tmp = std::getenv("TMPDIR");
    return tmp && *tmp == '/' ? tmp : "/tmp";
}

// A fresh folder of mode 0700 that only this process made; "" when none.
std::string make_private_folder()
{
    std::string pattern = private_base() + "/velk-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        return "";
    return buffer.data();
}

// The command name of a process, for telling the user who knocked.
std::string process_name(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "unknown" : name;
}

// Binds and listens at dir/name; "" on success, else why not (nothing left).
std::string pipe_impl::bind_in(const std::string &dir, const char *name)
{
    std::string path = dir + "/" + name;
    sockaddr_un addr;
    if (!fill_address(path, &addr))
        return "the pipe's path " + path + " is too long for a socket";
    std::string fault = runtime_folder_fault(dir);
    if (!fault.empty())
        return fault;
    if (socket_in_use(path))
        return "the pipe " + path + " is in use by another process";
    if (!clear_stale_socket(path))
        return "something that is not a socket of ours is in the way at " + path;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("no socket (") + std::strerror(errno) + ")";
    struct stat st{};
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        lstat(path.c_str(), &st) != 0 || listen(fd, kBacklog) != 0) {
        std::string why = "the socket " + path + " cannot be made (" + std::strerror(errno) + ")";
        close(fd);
        unlink(path.c_str());
        return why;
    }
    listen_fd_ = fd;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return "";
}

// Fails, leaving nothing made, when neither the runtime folder nor a private
// folder of its own can hold the socket. A runtime folder that cannot serve
// (another user's, open to others, something in the way) is told in one
// console line and replaced by a private folder, which the host's children
// are handed: a scan never goes without its pipe unsaid.
host_err pipe_impl::create(symbol *name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (listen_fd_ >= 0 || !name || !name_is_plain(name->name))
        return HOST_ERR_GENERIC;
    std::string why = bind_in(hostimpl::setting_runtime_dir(), name->name);
    if (why.empty()) {
        s_listening.fetch_add(1);
        return HOST_ERR_NONE;
    }
    std::string own = make_private_folder();
    std::string second = own.empty() ? std::string("no private folder can be made (") +
                                           std::strerror(errno) + ")"
                                     : bind_in(own, name->name);
    if (!second.empty()) {
        if (!own.empty())
            rmdir(own.c_str());
        cpost("%s: no scanner pipe: %s, and %s\n", hostimpl::program_name(), why.c_str(), second.c_str());
        return HOST_ERR_GENERIC;
    }
    own_dir_ = own;
    s_listening.fetch_add(1);
    hostimpl::set_runtime_dir_override(own);
    cpost("%s: %s; the pipe is made in %s instead\n", hostimpl::program_name(), why.c_str(), own.c_str());
    return HOST_ERR_NONE;
}

struct peer_credentials {
    bool known = false;
    uid_t uid = 0;
    pid_t pid = 0;
};

peer_credentials peer_of(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    peer_credentials peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
        peer.known = true;
        peer.uid = cred.uid;
        peer.pid = cred.pid;
    }
    return peer;
}

bool pipe_impl::may_speak(pid_t pid) const
{
    return pid > 0 && (pid == getpid() || pid == hostimpl::pipe_speaker());
}

// A late connection of a process launched before is its own leftover and
// goes without a word; any other peer is named once.
void pipe_impl::refuse(int fd, uid_t uid, pid_t pid)
{
    close(fd);
    if (uid == geteuid() && hostimpl::launched_here(pid))
        return;
    if (pid == last_refused_)
        return;
    last_refused_ = pid;
    cpost("%s: refused a connection to the pipe %s from process %d (%s, uid %u): only the "
          "program the host launched may use it\n",
          hostimpl::program_name(), path_.c_str(), int(pid), process_name(pid).c_str(), unsigned(uid));
}

// The lines of a process that was killed or replaced since it spoke are
// dropped, with its connection.
void pipe_impl::drop_silenced_peer()
{
    if (conn_pid_ == 0 || may_speak(conn_pid_))
        return;
    drop_connection();
    lines_.clear();
    conn_pid_ = 0;
}
void pipe_impl::drop_connection()
{
    if (conn_fd_ >= 0)
        close(conn_fd_);
    conn_fd_ = -1;
    partial_.clear();
    discarding_ = false;
}

// Takes every waiting connection; the newest of those that may speak becomes
// the current one. Any other is closed and changes nothing.
void pipe_impl::accept_waiting()
{
    if (listen_fd_ < 0)
        return;
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        peer_credentials peer = peer_of(fd);
        if (!peer.known || peer.uid != geteuid() || !may_speak(peer.pid)) {
            refuse(fd, peer.uid, peer.pid);
            continue;
        }
        drop_connection();
        lines_.clear();
        conn_fd_ = fd;
        conn_pid_ = peer.pid;
    }
}

// Splits incoming bytes into complete lines; a line past kMaxLine is dropped
// up to and including its '\n', so the buffers never hold more than one
// line's worth plus one chunk.
void pipe_impl::take_bytes(const char *data, size_t count)
{
    while (count > 0) {
        const char *nl = static_cast<const char *>(std::memchr(data, '\n', count));
        size_t seg = nl ? size_t(nl - data) : count;
        keep_piece(data, seg);
        if (!nl)
            return;
        end_line();
        data = nl + 1;
        count -= seg + 1;
    }
}

// A line for which no room can be had is dropped like an overlong one.
void pipe_impl::keep_piece(const char *data, size_t count)
{
    if (discarding_)
        return;
    if (partial_.size() + count > kMaxLine || !partial_.append(data, count)) {
        partial_.clear();
        discarding_ = true;
    }
}

// Queues the line just ended, unless it was being dropped.
void pipe_impl::end_line()
{
    if (!discarding_)
        lines_.push_back(std::move(partial_));
    partial_.clear();
    discarding_ = false;
}

// Reads what is available without waiting, until a complete line is there.
// At the peer's end, its complete lines stay to be handed over.
void pipe_impl::fill_from_connection()
{
    char chunk[kReadChunk];
    while (conn_fd_ >= 0 && lines_.empty()) {
        ssize_t n = recv(conn_fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            take_bytes(chunk, size_t(n));
        } else if (n == 0) {
            drop_connection();
        } else if (errno == EINTR) {
            continue;
        } else {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                drop_connection();
            return;
        }
    }
}

// Hands over the queued line's own block: nothing is copied here.
bool pipe_impl::readline(char **text, long long *length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    accept_waiting();
    drop_silenced_peer();
    fill_from_connection();
    if (lines_.empty())
        return false;
    *length = (long long)lines_.front().size();
    *text = lines_.front().release();
    lines_.pop_front();
    return true;
}

// Whether the pipe's path still names the socket bound here: the same file,
// told by its device and inode. That is decisive: the bound socket holds its
// file, so even unlinked its inode is not given to another file while the
// pipe listens. Gives PIPE_PATH_OURS, or PIPE_PATH_GONE when nothing is
// there, or PIPE_PATH_REPLACED when something else is (a link, another
// socket, any other file); the path is given in every case.
int pipe_impl::path_state(std::string *path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    *path = path_;
    if (listen_fd_ < 0)
        return PIPE_PATH_GONE;
    struct stat st{};
    if (lstat(path_.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PIPE_PATH_GONE : PIPE_PATH_REPLACED;
    bool same = S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
    return same ? PIPE_PATH_OURS : PIPE_PATH_REPLACED;
}

// Never waits: a full socket buffer gives -1 like a missing connection.
long pipe_impl::write(const char *bytes, long count)
{
    if (!bytes || count < 0)
        return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    drop_silenced_peer();
    if (conn_fd_ < 0)
        return -1;
    if (count == 0)
        return 0;
    for (;;) {
        ssize_t n = send(conn_fd_, bytes, size_t(count), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return long(n);
        if (errno != EINTR)
            return -1;
    }
}

// Unlinks the socket only while it is still the one bound here.
void pipe_impl::close_all()
{
    std::lock_guard<std::mutex> lock(mutex_);
    drop_connection();
    lines_.clear();
    conn_pid_ = 0;
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        s_listening.fetch_sub(1);
        struct stat st{};
        if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
            unlink(path_.c_str());
    }
    path_.clear();
    if (!own_dir_.empty()) {
        rmdir(own_dir_.c_str());
        if (hostimpl::runtime_dir_override() == own_dir_)
            hostimpl::set_runtime_dir_override("");
        own_dir_.clear();
    }
}

// --- The class -------------------------------------------------------------

void *pipe_new(void *, void *, void *, void *, void *, void *, void *, void *)
{
    auto *self = static_cast<pipe_object *>(object_alloc(s_pipe_class));
    if (!self)
        return nullptr;
    try {
        auto impl = std::make_shared<pipe_impl>();
        std::lock_guard<std::mutex> lock(writers().mutex);
        writers().impls[self] = impl;
        self->impl = impl.get();
    } catch (const std::bad_alloc &) {
        object_free(self);
        return nullptr;
    }
    return self;
}

// Closes and unlinks at once; a write still under way finishes on the closed
// impl, which goes when that write lets go of it.
void pipe_free(void *obj)
{
    std::shared_ptr<pipe_impl> impl;
    {
        std::lock_guard<std::mutex> lock(writers().mutex);
        auto it = writers().impls.find(obj);
        if (it == writers().impls.end())
            return;
        impl = std::move(it->second);
        writers().impls.erase(it);
    }
    static_cast<pipe_object *>(obj)->impl = nullptr;
    impl->close_all();
}

void *result_code(long code)
{
    return reinterpret_cast<void *>(intptr_t(code));
}

void *pipe_createnewpipe(void *obj, void *name, void *, void *, void *, void *, void *, void *, void *)
{
    auto *self = static_cast<pipe_object *>(obj);
    return result_code(self->impl->create(static_cast<symbol *>(name)));
}

void *pipe_readline(void *obj, void *text, void *length, void *, void *, void *, void *, void *, void *)
{
    auto *self = static_cast<pipe_object *>(obj);
    if (!text || !length)
        return result_code(HOST_ERR_GENERIC);
    bool got = self->impl->readline(static_cast<char **>(text), static_cast<long long *>(length));
    return result_code(got ? HOST_ERR_NONE : HOST_ERR_GENERIC);
}

// path: PATH_SIZE bytes or none. Gives a PIPE_PATH_ code.
void *pipe_pathstate(void *obj, void *path, void *, void *, void *, void *, void *, void *, void *)
{
    auto *self = static_cast<pipe_object *>(obj);
    std::string bound;
    int state = self->impl->path_state(&bound);
    if (path)
        strncpy_zero(static_cast<char *>(path), bound.c_str(), PATH_SIZE);
    return result_code(state);
}

void *pipe_write(void *obj, void *bytes, void *count, void *, void *, void *, void *, void *, void *)
{
    std::shared_ptr<pipe_impl> impl = find_writer(obj);
    if (!impl)
        return result_code(-1);
    return result_code(impl->write(static_cast<const char *>(bytes), long(intptr_t(count))));
}

}  // namespace

long host_listening_pipes(void)
{
    return s_listening.load();
}

host_err namedpipe_socketpath(const char *name, char *path)
{
    if (!path || !name_is_plain(name))
        return HOST_ERR_GENERIC;
    std::string full = hostimpl::setting_runtime_dir() + "/" + name;
    if (full.size() + 1 > PATH_SIZE)
        return HOST_ERR_GENERIC;
    strncpy_zero(path, full.c_str(), PATH_SIZE);
    return HOST_ERR_NONE;
}

namespace hostimpl {

void register_pipe_class()
{
    if (s_pipe_class)
        return;
    s_pipe_class = class_new("namedpipewrapper", method_cast(pipe_new),
                             method_cast(pipe_free), long(sizeof(pipe_object)), nullptr,
                             ARG_END);
    class_addmethod(s_pipe_class, method_cast(pipe_createnewpipe), "createnewpipe", ARG_CANT,
                    ARG_END);
    class_addmethod(s_pipe_class, method_cast(pipe_readline), "readline", ARG_CANT, ARG_END);
    class_addmethod(s_pipe_class, method_cast(pipe_pathstate), "pathstate", ARG_CANT, ARG_END);
    class_addmethod(s_pipe_class, method_cast(pipe_write), common_symbols_gettable()->write->name,
                    ARG_CANT, ARG_END);
    class_register(gensym("nobox"), s_pipe_class);
}

}  // namespace hostimpl
