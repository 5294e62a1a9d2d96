// What an embedding host program (velkhost, the tests) uses to run the host
// layer: settings, the main-thread loop, the application object, dialogs,
// the console and outlets. Modules never call these.
//
// Settings are read from the environment at each use, so that child
// processes see the same ones:
//   VELK_PREFS        preferences folder ($XDG_CONFIG_HOME/Velk, else ~/.config/Velk)
//   VELK_LOCAL_ROOT   root of the local domain (<prefs>/LinuxPlugIns/local)
//   VELK_USER_ROOT    root of the user domain (<prefs>/LinuxPlugIns/user)
// The default roots are the view of the Linux plug-in folders that the
// embedding program keeps (host/settings.h); without one they hold nothing.
//   VELK_AU_REGISTRY  AudioUnit registry file (none: empty registry)
//   VELK_APP          application bundle folder
//   VELK_RUNTIME_DIR  folder of the named pipes
//   VELK_TRANSLATIONS translation file for str_tr (JSON object text -> text)
#pragma once

#include "host/atoms.h"
#include "host/memory.h"
#include "host/objects.h"
#include "host/types.h"

extern "C" {
#pragma GCC visibility push(default)

// The preferences folder that applies when VELK_PREFS is not set:
// $XDG_CONFIG_HOME/Velk, else $HOME/.config/Velk (an empty variable counts
// as unset). Copies it into folder (size bytes, terminated) when it fits,
// else leaves folder ""; gives its length either way, so that a result of
// size or more asks for a larger buffer. A program that locks the folder
// before the host layer works in it takes it from here.
size_t host_default_prefs_folder(char *folder, size_t size);

// Call once on the main thread before anything else: interns the common
// symbols, registers the host classes, creates the application object.
void host_init(void);

// Runs queued main-thread work until the queue is empty; gives the number of
// calls run. Call on the main thread only.
long host_run_queued(void);
// Waits up to timeout_ms for work to arrive, then runs what is queued; gives
// the number of calls run.
long host_wait_and_run(long timeout_ms);
// Wakes a host_wait_and_run in progress (from any thread).
void host_wake(void);
// Runs the installed quit tasks once, in installation order.
void host_run_quittasks(void);

// The application object (also bound to common_symbols->application). Its
// attributes include "vstscanmode" and "islib". Notifications it receives as
// a listener go to the listener set here (on the notifying thread).
object *host_application(void);
typedef void (*host_notify_fn)(void *ctx, symbol *message, void *sender, void *data);
void host_application_set_listener(host_notify_fn fn, void *ctx);
// Called after every object_attr_setlong on the application object.
typedef void (*host_attr_fn)(void *ctx, symbol *attr, long long value);
void host_application_set_attr_listener(host_attr_fn fn, void *ctx);

// Dialog provider. Without one, jdialog_showtext answers 1 and prompts are
// never answered. The async prompt hands its answer back by calling
// host_dialog_answer (any thread); the callback then runs on the main thread.
struct host_dialogs {
    long (*showtext)(void *ctx, const char *text, const char *question, long flags);
    void (*show_prompt)(void *ctx, void *owner, const char *title, const char *message,
                        const char *button1, const char *button2);
    void (*cancel_prompt)(void *ctx, void *owner);
    void *ctx;
};
void host_set_dialogs(const host_dialogs *dialogs);
// Answers the prompt shown for owner; ignored when none is shown.
void host_dialog_answer(void *owner, long answer);
// 1 while a prompt is shown for owner.
long host_dialog_isshown(void *owner);

// Console sink: every cpost line also goes here (after standard error).
typedef void (*host_console_fn)(void *ctx, const char *line);
void host_set_console(host_console_fn fn, void *ctx);
// Console owner: while one is set, cpost lines, and the lines that programs
// launched with sysprocess_launch_withflags write to their standard error,
// go to it instead of standard error, each whole with its line end, on
// whatever thread they arise (the sink still sees the cpost lines). The
// owner shows them where they fit among its own output. Setting another
// owner, or none, waits for a call in progress.
void host_set_console_owner(host_console_fn fn, void *ctx);
// Waits until everything that the programs launched with
// sysprocess_launch_withflags wrote to their standard error has reached the
// console owner (each program, and whatever inherited its standard error,
// has closed it), or until ms have passed: 1 when it has all arrived.
long host_wait_child_output(unsigned long ms);

// Receives what an object sends out of its outlets.
typedef void (*host_outlet_fn)(void *ctx, void *owner, long outlet_index, symbol *selector,
                               long count, const atom *atoms);
void host_object_set_outlet_listener(void *obj, host_outlet_fn fn, void *ctx);

// The type code that path_foldernextfile gives an entry of this name when it
// is a folder (folder 1) or a regular file (folder 0), or 0 for a name that
// the walk passes over ("." and "..", a name that does not fit NAME_SIZE
// bytes). For a program that walks the plug-in folders by their paths and
// must see each entry as the module's walk sees it (velkhost's why).
uint32_t host_entry_type(const char *name, short folder);

// Loads a module (dlopen) and calls its ext_main; 0 on success.
host_err host_load_module(const char *path);

// Reads the whole file at path when it is a regular file of at most
// max_bytes: a pipe or a device in a file's place could block the reader or
// never end. On success *text is a new terminated buffer (sysmem_freeptr)
// of *length bytes and the result is 0; otherwise an errno value: the
// open's, EINVAL for a file that is not regular, EFBIG for one larger than
// max_bytes. host_read_error_text words such a value for a message.
int host_read_regular_file(const char *path, size_t max_bytes, char **text, size_t *length);
const char *host_read_error_text(int err);

// Named pipes of this process that are listening now. None during a full
// scan means the scan runs without its pipe: skip and cancel cannot reach
// the scanner.
long host_listening_pipes(void);

// Failed dictionary_write calls of this process so far, from any thread.
long host_failed_dictionary_writes(void);

// Removes from folder (a path) the temporary files that dictionary_write
// leaves there when its process is killed mid-write: plain files named
// "<name>.<pid>-<n>.tmp" whose process no longer runs. Anything else stays,
// the files of running processes among them. Gives how many went, or -1 when
// the folder cannot be read.
long host_remove_stale_temporaries(const char *folder);

#pragma GCC visibility pop
}  // extern "C"
