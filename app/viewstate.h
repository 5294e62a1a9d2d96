// What one domain of the view of the Linux plug-in folders holds, kept in a
// file beside it (<prefs>/LinuxPlugIns/local.state, user.state), so that a
// command after no change need not read every link of the view back: the
// file is taken for the view as long as each folder of the view it names
// still has its inode and change time (an entry made, removed or renamed in
// a folder changes its time). It is forgotten before the view is changed
// and written after, so that a run stopped half-way leaves none, and a file
// that is missing, garbled or out of date only costs the full read.
#pragma once

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

namespace velkhost {

struct view_state_item {
    std::string place;    // below the view folder
    char kind;            // the view's own code of how the bundle stands for its target
    std::string target;
};

struct view_state_folder {
    std::string place;
    ino_t inode;
    struct timespec changed;
};

struct view_state {
    std::vector<view_state_item> items;       // only when read with its items
    size_t item_count = 0;
    std::set<char> kinds;                     // of the items
    std::vector<view_state_folder> folders;   // every folder of the view that is no bundle
};

// The domain's state, with its items or only their number and kinds; false
// when there is none that can be used.
bool read_view_state(const std::string &view, bool user, view_state *state, bool items = true);
// Whether each folder the state names is still as it was.
bool view_state_current(const std::string &view, const view_state &state);
// Written whole or not at all; a state that cannot be written is left out.
void write_view_state(const std::string &view, bool user, const view_state &state);
void forget_view_state(const std::string &view, bool user);

// The Linux folders as the last whole walk of them found them, kept in
// <prefs>/LinuxPlugIns/folders.state: which folders were listed for which
// domains, each folder walked (and each bundle looked into) with its
// identity and change time, and each listed one that was not there. While
// every one is as it was, a walk would find what the view already holds.
struct walked_folder {
    std::string path;
    dev_t device;
    ino_t inode;
    struct timespec changed;
};

struct folders_state {
    std::vector<std::string> listing;   // the folders listed and the domains, one text each
    std::vector<walked_folder> walked;
    std::vector<std::string> absent;
};

bool read_folders_state(const std::string &view, folders_state *state);
// Whether each folder is as it was, links followed, and each absent one is
// still not there.
bool folders_state_current(const folders_state &state);
// Left out, and an older one forgotten, when a folder changed in the last
// two seconds: a second change within the same tick of a file system's
// clock would not show in its change time.
void write_folders_state(const std::string &view, const folders_state &state);
void forget_folders_state(const std::string &view);

}  // namespace velkhost
