#include "viewstate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace velkhost {

namespace {

// Fields end in a zero byte, which no path holds.
constexpr char kHeader[] = "velkhost view state 1";
// Far more than a view of a million plug-ins takes.
constexpr off_t kMaxStateBytes = off_t(1) << 30;

std::string state_file(const std::string &view, bool user)
{
    return view + (user ? "/user.state" : "/local.state");
}

bool read_own_file(const std::string &path, std::string *text)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size <= kMaxStateBytes;
    text->resize(ok ? size_t(st.st_size) : 0);
    size_t done = 0;
    while (ok && done < text->size()) {
        const ssize_t n = read(fd, text->data() + done, text->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? size_t(n) : 0;
    }
    close(fd);
    return ok;
}

// The text's fields in order; false unless it is whole (ends a field).
bool split_fields(const std::string &text, std::vector<std::string> *fields)
{
    size_t start = 0;
    for (size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
        fields->push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return start == text.size();
}

bool number_of(const std::string &text, unsigned long long *value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    *value = strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

bool take_folder(const std::vector<std::string> &f, size_t i, view_state *state)
{
    unsigned long long inode = 0, seconds = 0, nanoseconds = 0;
    if (!number_of(f[i + 1], &inode) || !number_of(f[i + 2], &seconds) || !number_of(f[i + 3], &nanoseconds))
        return false;
    state->folders.push_back({f[i], ino_t(inode), {time_t(seconds), long(nanoseconds)}});
    return true;
}

bool parse_state(const std::vector<std::string> &f, view_state *state)
{
    if (f.empty() || f[0] != kHeader)
        return false;
    for (size_t i = 1; i < f.size();) {
        if (f[i] == "i" && i + 3 < f.size() && f[i + 1].size() == 1) {
            state->items.push_back({f[i + 2], f[i + 1][0], f[i + 3]});
            i += 4;
        } else if (f[i] == "f" && i + 4 < f.size() && take_folder(f, i + 1, state)) {
            i += 5;
        } else {
            return false;
        }
    }
    return true;
}

void add_field(std::string &text, const std::string &field)
{
    text += field;
    text += '\0';
}

std::string state_text(const view_state &state)
{
    std::string text;
    add_field(text, kHeader);
    for (const view_state_item &item : state.items) {
        add_field(text, "i");
        add_field(text, std::string(1, item.kind));
        add_field(text, item.place);
        add_field(text, item.target);
    }
    for (const view_state_folder &folder : state.folders) {
        add_field(text, "f");
        add_field(text, folder.place);
        add_field(text, std::to_string(folder.inode));
        add_field(text, std::to_string(folder.changed.tv_sec));
        add_field(text, std::to_string(folder.changed.tv_nsec));
    }
    return text;
}

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace

bool read_view_state(const std::string &view, bool user, view_state *state)
{
    *state = view_state{};
    std::string text;
    std::vector<std::string> fields;
    if (read_own_file(state_file(view, user), &text) && split_fields(text, &fields) && parse_state(fields, state))
        return true;
    *state = view_state{};
    return false;
}

bool view_state_current(const std::string &view, const view_state &state)
{
    for (const view_state_folder &folder : state.folders) {
        struct stat st;
        if (lstat((view + "/" + folder.place).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_ino != folder.inode || st.st_ctim.tv_sec != folder.changed.tv_sec ||
            st.st_ctim.tv_nsec != folder.changed.tv_nsec)
            return false;
    }
    return !state.folders.empty();
}

void write_view_state(const std::string &view, bool user, const view_state &state)
{
    const std::string file = state_file(view, user), temporary = file + ".new";
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool written = write_all(fd, state_text(state));
    if (close(fd) == 0 && written && rename(temporary.c_str(), file.c_str()) == 0)
        return;
    unlink(temporary.c_str());
}

void forget_view_state(const std::string &view, bool user)
{
    unlink(state_file(view, user).c_str());
}

}  // namespace velkhost
