// The named pipe: a Unix-domain stream socket in a folder private to the user.
//
// One listening socket; at most one current connection. A newer connection
// replaces the current one (a relaunched scanner connects anew): the old
// connection is closed and whatever it left unread, complete lines included,
// is dropped, because it belongs to a process that is gone or being replaced.
#include "host/pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "host/memory.h"
#include "host/objects.h"
#include "host/symbols.h"
#include "internal.h"

namespace {

constexpr size_t kMaxLine = 64 * 1024;    // longer lines are discarded whole
constexpr size_t kReadChunk = 16 * 1024;  // bytes taken from the socket per recv
constexpr int kBacklog = 4;
constexpr size_t kPathBuffer = 2048;      // namedpipe_socketpath's buffer

class pipe_impl {
public:
    pipe_impl() = default;
    ~pipe_impl() { close_all(); }
    pipe_impl(const pipe_impl &) = delete;
    pipe_impl &operator=(const pipe_impl &) = delete;

    host_err create(symbol *name);
    bool readline(char **text, long long *length);
    long write(const char *bytes, long count);
    void close_all();

private:
    void accept_waiting();
    bool peer_is_us(int fd) const;
    void drop_connection();
    void fill_from_connection();
    void take_bytes(const char *data, size_t count);

    std::mutex mutex_;            // guards everything below (write comes from another thread)
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    std::string path_;            // the bound socket, unlinked on release
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::string partial_;         // the current connection's unfinished line
    bool discarding_ = false;     // inside a line that grew past kMaxLine
    std::deque<std::string> lines_;   // complete lines not yet handed over
};

struct pipe_object {
    object ob;
    pipe_impl *impl;   // owned by the writers table below
};

host_class *s_pipe_class = nullptr;

// Handlers are stored as the generic method type and cast back when called.
template <typename Fn>
method as_method(Fn *fn)
{
    return reinterpret_cast<method>(reinterpret_cast<void (*)(void)>(fn));
}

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

// Makes each missing folder of path with mode 0700; existing ones are left as
// they are (the caller checks the last one).
bool make_folders(const std::string &path)
{
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// The folder must be a real folder of ours that nobody else can enter.
bool runtime_folder_ready(const std::string &dir)
{
    if (dir.empty() || !make_folders(dir))
        return false;
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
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

// Fails, leaving nothing made, when the folder, the path or the socket cannot
// be had.
host_err pipe_impl::create(symbol *name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (listen_fd_ >= 0 || !name || !name_is_plain(name->name))
        return HOST_ERR_GENERIC;
    std::string dir = hostimpl::setting_runtime_dir();
    std::string path = dir + "/" + name->name;
    sockaddr_un addr;
    if (!fill_address(path, &addr) || !runtime_folder_ready(dir) || !clear_stale_socket(path))
        return HOST_ERR_GENERIC;

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return HOST_ERR_GENERIC;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return HOST_ERR_GENERIC;
    }
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0 || listen(fd, kBacklog) != 0) {
        close(fd);
        unlink(path.c_str());
        return HOST_ERR_GENERIC;
    }
    listen_fd_ = fd;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return HOST_ERR_NONE;
}

bool pipe_impl::peer_is_us(int fd) const
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    return cred.uid == geteuid();
}

void pipe_impl::drop_connection()
{
    if (conn_fd_ >= 0)
        close(conn_fd_);
    conn_fd_ = -1;
    partial_.clear();
    discarding_ = false;
}

// Takes every waiting connection; the newest of ours becomes the current one.
// A peer of another user is closed and changes nothing.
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
        if (!peer_is_us(fd)) {
            close(fd);
            continue;
        }
        drop_connection();
        lines_.clear();
        conn_fd_ = fd;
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
        if (!discarding_) {
            if (partial_.size() + seg > kMaxLine) {
                partial_.clear();
                discarding_ = true;
            } else {
                partial_.append(data, seg);
            }
        }
        if (!nl)
            return;
        if (!discarding_)
            lines_.push_back(std::move(partial_));
        partial_.clear();
        discarding_ = false;
        data = nl + 1;
        count -= seg + 1;
    }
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

// When the text cannot be allocated, the line stays queued for the next call.
bool pipe_impl::readline(char **text, long long *length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    accept_waiting();
    fill_from_connection();
    if (lines_.empty())
        return false;
    const std::string &line = lines_.front();
    char *copy = static_cast<char *>(sysmem_newptr(long(line.size()) + 1));
    if (!copy)
        return false;
    std::memcpy(copy, line.data(), line.size());
    copy[line.size()] = '\0';
    *text = copy;
    *length = (long long)line.size();
    lines_.pop_front();
    return true;
}

// Never waits: a full socket buffer gives -1 like a missing connection.
long pipe_impl::write(const char *bytes, long count)
{
    if (!bytes || count < 0)
        return -1;
    std::lock_guard<std::mutex> lock(mutex_);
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
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        struct stat st{};
        if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
            unlink(path_.c_str());
    }
    path_.clear();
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

void *pipe_write(void *obj, void *bytes, void *count, void *, void *, void *, void *, void *, void *)
{
    std::shared_ptr<pipe_impl> impl = find_writer(obj);
    if (!impl)
        return result_code(-1);
    return result_code(impl->write(static_cast<const char *>(bytes), long(intptr_t(count))));
}

}  // namespace

host_err namedpipe_socketpath(const char *name, char *path)
{
    if (!path || !name_is_plain(name))
        return HOST_ERR_GENERIC;
    std::string full = hostimpl::setting_runtime_dir() + "/" + name;
    if (full.size() + 1 > kPathBuffer)
        return HOST_ERR_GENERIC;
    strncpy_zero(path, full.c_str(), long(kPathBuffer));
    return HOST_ERR_NONE;
}

namespace hostimpl {

void register_pipe_class()
{
    if (s_pipe_class)
        return;
    s_pipe_class = class_new("namedpipewrapper", as_method(pipe_new),
                             as_method(pipe_free), long(sizeof(pipe_object)), nullptr,
                             ARG_END);
    class_addmethod(s_pipe_class, as_method(pipe_createnewpipe), "createnewpipe", ARG_CANT,
                    ARG_END);
    class_addmethod(s_pipe_class, as_method(pipe_readline), "readline", ARG_CANT, ARG_END);
    class_addmethod(s_pipe_class, as_method(pipe_write), common_symbols_gettable()->write->name,
                    ARG_CANT, ARG_END);
    class_register(gensym("nobox"), s_pipe_class);
}

}  // namespace hostimpl
