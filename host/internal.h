// Host-private declarations shared between the host layer's own files.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/embed.h"

namespace hostimpl {

// Settings (see host/embed.h), read from the environment at each call.
std::string setting_prefs_folder();
// The preferences folder when VELK_PREFS is not set.
std::string default_prefs_folder();
std::string setting_local_root();
std::string setting_user_root();
std::string setting_au_registry();
std::string setting_app_bundle();
std::string setting_runtime_dir();
std::string setting_translations();

// The pipe's own private folder, when the configured runtime folder could not
// serve: setting_runtime_dir gives it, and launched children are handed it.
// An empty dir clears it.
void set_runtime_dir_override(const std::string &dir);
std::string runtime_dir_override();

// Launched children (processes.cpp): the newest one not killed since, 0 when
// there is none; and whether a process was ever launched by this host.
pid_t pipe_speaker();
bool launched_here(pid_t pid);

// The program this process runs (velkhost, VelkPlugInScanner, a test
// program): every console line of the host layer begins "<name>: ".
const char *program_name();

// The console owner (console.cpp): whether one is set, and a line a launched
// program wrote to its standard error, handed to it (else to standard error).
bool console_owned();
void child_output_line(const std::string &line);

// A callback of the embedding program and the context it is called with,
// kept beside others under one lock of their owner: set under the lock,
// and copied under it by a caller that must not hold the lock across the
// call.
template <typename Fn>
struct program_callback {
    Fn fn = nullptr;
    void *ctx = nullptr;
};

template <typename Fn>
void set_callback(std::mutex &lock, program_callback<Fn> &slot, Fn fn, void *ctx)
{
    std::lock_guard<std::mutex> guard(lock);
    slot.fn = fn;
    slot.ctx = ctx;
}

template <typename Fn>
program_callback<Fn> copy_callback(std::mutex &lock, const program_callback<Fn> &slot)
{
    std::lock_guard<std::mutex> guard(lock);
    return slot;
}

// Registration of the host's own classes, called by host_init.
void register_pipe_class();        // "namedpipewrapper" (pipe.cpp)
void register_jsonreader_class();  // common_symbols->jsonreader (jsonreader.cpp)

// Shared by the path calls (paths.cpp, where they live), the folder and
// bundle lookups and the folder making of system.cpp.
bool is_folder(const std::string &path);
// Copies text with its zero into buffer of size bytes; false when it does
// not fit, and the buffer is "" then (one of no bytes is left alone).
bool copy_text(const std::string &text, char *buffer, size_t size);
// The components of a path between its '/'s, empty ones included: "/a//b"
// gives "", "a", "", "b".
std::vector<std::string> path_components(const std::string &path);

// An open folder walk holds its folder's ID, which is never reclaimed while
// held. begin copies the folder's path (PATH_SIZE bytes) and holds the ID; false,
// holding nothing, when the ID names no folder. end lets go of one hold.
bool begin_folder_walk(path_id id, char *folder);
void end_folder_walk(path_id id);

// Reads the whole of path into text when it is a regular file of at most
// max_bytes; gives 0, or an errno value (EINVAL: not a regular file, EFBIG:
// larger than max_bytes) with text empty. read_error_text words the value.
int read_regular_file(const char *path, size_t max_bytes, std::string *text);
const char *read_error_text(int err);

// Runs fn(arg) on the main thread later, outside any object (used for dialog
// answers); safe from any thread.
void run_on_main(void (*fn)(void *arg), void *arg);

}  // namespace hostimpl
