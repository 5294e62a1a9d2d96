// The client end of a named pipe, for the scanner program and the tests.
#pragma once

extern "C" {
#pragma GCC visibility push(default)

// Connects to the pipe of this name (see namedpipe_socketpath). Gives a
// blocking, close-on-exec stream socket, or -1 when nothing of ours listens
// there. The caller closes the descriptor.
int pipeclient_connect(const char *name);

#pragma GCC visibility pop
}  // extern "C"
