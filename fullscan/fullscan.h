// Full scan: requests, the scanner supervisor, the pipe protocol.
#pragma once

#include <atomic>
#include <cstdint>

#include "contract/scanner_contract.h"
#include "host/host.h"

struct vstscan;

extern std::atomic<uint8_t> g_infullscan;
extern std::atomic<uint8_t> g_restart;
extern std::atomic<uint8_t> g_kill;
extern std::atomic<object *> g_namedpipe;

long fullscan(atom *argument);
void vstscan_fullscan(vstscan *self, symbol *message, long count, atom *atoms);
void fullscan_imp(void *receiver, symbol *s, long count, atom *atoms);
void *fullscan_threadfn(void *mode);
void vesper_getscannerpath(char *buffer);
object *fullscan_getnamedpipe(void);
long fullscan_handleconnection(object *pipe, dictionary **last_status);
// The same poll for the lines of a scanner that has ended, which can write
// no more: bounded only far above what its buffers can hold.
long fullscan_drainconnection(object *pipe, dictionary **last_status);
// Whether the pipe's path still names the pipe's own socket: a PIPE_PATH_
// code (host/pipe.h), with the socket's path in path (PATH_SIZE bytes); no
// pipe: PIPE_PATH_OURS, as nothing can be taken from it.
long fullscan_pipestate(object *pipe, char *path);
// Writes one command byte to the scanner pipe, if there is one; safe against
// the supervisor releasing the pipe at the same moment.
void fullscan_writebyte(char byte);

// Scan modes and what each selects; indexed by mode.
enum { SCAN_MODE_DEFAULT = 0, SCAN_MODE_PARTIAL = 1, SCAN_MODE_FULL = 2, SCAN_MODE_RESET = 3 };
struct fullscan_mode {
    symbol **name;               // the symbol that selects it
    const char *option;          // appended to the scanner's command line on the first launch
    long vstscanmode;            // written on the application object when the scan starts
    const char *text_complete;   // dialog mode text while complete scanning is on; none: no dialog
    const char *text_fast;       // dialog mode text while fast scanning is on; none: no dialog
};
extern const fullscan_mode kFullscanModes[4];

// Clears g_namedpipe and releases the pipe object (none: nothing), so that no
// fullscan_writebyte can still be using it.
void fullscan_releasepipe(void);

// Sends a status dictionary of the broadcaster's progress and this status to
// every listener; skipped when the dictionary cannot be made.
void fullscan_sendstatus(symbol *status);
