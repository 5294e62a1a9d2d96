// Full scan: requests, the scanner supervisor, the pipe protocol.
#pragma once

#include <atomic>
#include <cstdint>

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
// Writes one command byte to the scanner pipe, if there is one; safe against
// the supervisor releasing the pipe at the same moment.
void fullscan_writebyte(char byte);
