/*
 * Keeps two kinds of state file in the view's folder and tells whether they still hold. Both are
 * runs of zero-ended fields: a header, then records that open with a one-letter tag and have a
 * fixed number of fields. Reading loads, splits and parses the file, and gives an empty state when
 * a step fails. It does not look at the folders themselves, so a caller has to ask
 * view_state_current or folders_state_current before relying on the result. Writing builds the
 * whole text first and puts it in place by a rename; a failed write is not reported.
 */
#include "viewstate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace velkhost {

namespace {

// Fields end in a zero byte, which no path holds.
constexpr char kHeader[] = "velkhost view state 1";
constexpr char kFoldersHeader[] = "velkhost folders state 1";
// How long a change may take to show in a folder's change time.
constexpr time_t kRacySeconds = 2;
// Far more than a view of a million plug-ins takes.
constexpr off_t kMaxStateBytes = off_t(1) << 30;

std::string state_file(const std::string &view, bool user)
{
    return view + (user ? "/user.state" : "/local.state");
}

std::string folders_file(const std::string &view)
{
    return view + "/folders.state";
}

bool read_own_file(const std::string &path, std::string *text)
{
    // O_NOFOLLOW refuses a link as the file itself, and the checks below use fstat on the open
    // descriptor, so that they hold for the very file that is read.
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
        // End of file before the size fstat gave means the file has shrunk since; that fails the
        // read rather than leaving zero bytes that would pass for empty fields.
        ok = n > 0;
        done += ok ? size_t(n) : 0;
    }
    close(fd);
    return ok;
}

// The text's fields in order; false unless it is whole (ends a field).
// Views into text, which must outlive them: no field is copied that a
// caller does not keep.
using fields = std::vector<std::string_view>;

// With "a\0b\0" start ends at 4, the size, and the text is whole; with "a\0b" it ends at 2 of 3
// and the cut-off field is refused. An empty text passes with no fields, which the parsers then
// refuse.
bool split_fields(const std::string &text, fields *f)
{
    size_t start = 0;
    for (size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
        f->push_back(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    return start == text.size();
}

// The whole field must be digits: an empty one, "-1", "12x" and a number too large for the type
// all fail.
bool number_of(std::string_view text, unsigned long long *value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

bool take_folder(const fields &f, size_t i, view_state *state)
{
    unsigned long long inode = 0, seconds = 0, nanoseconds = 0;
    if (!number_of(f[i + 1], &inode) || !number_of(f[i + 2], &seconds) || !number_of(f[i + 3], &nanoseconds))
        return false;
    state->folders.push_back({std::string(f[i]), ino_t(inode), {time_t(seconds), long(nanoseconds)}});
    return true;
}

bool take_walked(const fields &f, size_t i, folders_state *state)
{
    unsigned long long device = 0, inode = 0, seconds = 0, nanoseconds = 0;
    if (!number_of(f[i + 1], &device) || !number_of(f[i + 2], &inode) || !number_of(f[i + 3], &seconds) ||
        !number_of(f[i + 4], &nanoseconds))
        return false;
    state->walked.push_back({std::string(f[i]), dev_t(device), ino_t(inode), {time_t(seconds), long(nanoseconds)}});
    return true;
}

// A "w" record takes six fields: at i = 1 the last is f[6], so i + 5 < f.size() must hold before
// take_walked reads it. An unknown tag or a short record fails the whole file. Records taken
// before that stay in state, and the caller clears them.
bool parse_folders(const fields &f, folders_state *state)
{
    if (f.empty() || f[0] != kFoldersHeader)
        return false;
    for (size_t i = 1; i < f.size();) {
        if (f[i] == "l" && i + 1 < f.size()) {
            state->listing.emplace_back(f[i + 1]);
            i += 2;
        } else if (f[i] == "a" && i + 1 < f.size()) {
            state->absent.emplace_back(f[i + 1]);
            i += 2;
        } else if (f[i] == "w" && i + 5 < f.size() && take_walked(f, i + 1, state)) {
            i += 6;
        } else {
            return false;
        }
    }
    return true;
}

// Counts the item and its kind even when it is not kept, so item_count can exceed items.size().
// f[i] must have one character, which parse_state checks.
void take_item(const fields &f, size_t i, bool keep, view_state *state)
{
    ++state->item_count;
    state->kinds.insert(f[i][0]);
    if (keep)
        state->items.push_back({std::string(f[i + 1]), f[i][0], std::string(f[i + 2])});
}

bool parse_state(const fields &f, bool items, view_state *state)
{
    if (f.empty() || f[0] != kHeader)
        return false;
    for (size_t i = 1; i < f.size();) {
        if (f[i] == "i" && i + 3 < f.size() && f[i + 1].size() == 1) {
            take_item(f, i + 1, items, state);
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

// item_count and kinds are not written, as reading works them out again from the items. A state
// read without its items must therefore not be written back: its items would be lost.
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

std::string folders_text(const folders_state &state)
{
    std::string text;
    add_field(text, kFoldersHeader);
    for (const std::string &listed : state.listing) {
        add_field(text, "l");
        add_field(text, listed);
    }
    for (const std::string &path : state.absent) {
        add_field(text, "a");
        add_field(text, path);
    }
    for (const walked_folder &folder : state.walked) {
        add_field(text, "w");
        add_field(text, folder.path);
        add_field(text, std::to_string(folder.device));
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

// The text in file, whole or not at all.
void write_whole(const std::string &file, const std::string &text)
{
    const std::string temporary = file + ".new";
    // A leftover of a stopped run would make O_EXCL fail, so it goes first.
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool written = write_all(fd, text);
    // close comes first so that the descriptor is closed whatever write_all said, and its error
    // also stops the rename. On failure the old file stays as it was.
    if (close(fd) == 0 && written && rename(temporary.c_str(), file.c_str()) == 0)
        return;
    unlink(temporary.c_str());
}

bool same_folder(const walked_folder &folder)
{
    struct stat st;
    return stat(folder.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == folder.device &&
           st.st_ino == folder.inode && st.st_ctim.tv_sec == folder.changed.tv_sec &&
           st.st_ctim.tv_nsec == folder.changed.tv_nsec;
}

// Other errors, such as a parent folder that may not be searched, do not prove absence and so
// count as a change.
bool still_absent(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool changed_lately(const folders_state &state)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    for (const walked_folder &folder : state.walked) {
        // Changed at 10.9 s and now 12.4 s: 2 * 1000000000 - 500000000 = 1500000000, under two
        // seconds, so lately. A change time ahead of the clock gives a negative value and counts
        // as lately too.
        const long long ago = (now.tv_sec - folder.changed.tv_sec) * 1000000000LL + (now.tv_nsec - folder.changed.tv_nsec);
        if (ago < kRacySeconds * 1000000000LL)
            return true;
    }
    return false;
}

}  // namespace

bool read_folders_state(const std::string &view, folders_state *state)
{
    *state = folders_state{};
    std::string text;
    fields f;
    if (read_own_file(folders_file(view), &text) && split_fields(text, &f) && parse_folders(f, state))
        return true;
    *state = folders_state{};
    return false;
}

// listing is not looked at here, so true says nothing of whether the same folders are listed now.
// A state with no walked and no absent folder passes.
bool folders_state_current(const folders_state &state)
{
    for (const walked_folder &folder : state.walked) {
        if (!same_folder(folder))
            return false;
    }
    for (const std::string &path : state.absent) {
        if (!still_absent(path))
            return false;
    }
    return true;
}

void write_folders_state(const std::string &view, const folders_state &state)
{
    if (changed_lately(state))
        forget_folders_state(view);
    else
        write_whole(folders_file(view), folders_text(state));
}

void forget_folders_state(const std::string &view)
{
    unlink(folders_file(view).c_str());
}

// The second reset matters because the parser adds records as it goes: a bad record near the end
// would otherwise leave a part of the state behind.
bool read_view_state(const std::string &view, bool user, view_state *state, bool items)
{
    *state = view_state{};
    std::string text;
    fields f;
    if (read_own_file(state_file(view, user), &text) && split_fields(text, &f) && parse_state(f, items, state))
        return true;
    *state = view_state{};
    return false;
}

bool view_state_current(const std::string &view, const view_state &state)
{
    for (const view_state_folder &folder : state.folders) {
        struct stat st;
        // lstat, so that a link put in a folder's place is not taken for the folder.
        if (lstat((view + "/" + folder.place).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_ino != folder.inode || st.st_ctim.tv_sec != folder.changed.tv_sec ||
            st.st_ctim.tv_nsec != folder.changed.tv_nsec)
            return false;
    }
    // With no folder recorded nothing vouches for the view, so such a state is never current.
    return !state.folders.empty();
}

void write_view_state(const std::string &view, bool user, const view_state &state)
{
    write_whole(state_file(view, user), state_text(state));
}

void forget_view_state(const std::string &view, bool user)
{
    unlink(state_file(view, user).c_str());
}

}  // namespace velkhost
