// The client end of a named pipe, for the scanner program and the tests.
#pragma once

extern "C" {
#pragma GCC visibility push(default)

// Connects to the pipe of this name (see namedpipe_socketpath). Gives a
// blocking, close-on-exec stream socket, or -1 when nothing of ours listens
// there. The caller closes the descriptor. Ours is a listener of this user
// that is this very process or the process that launched it (its parent):
// any other, even of the same user, is refused, since it could have taken
// the pipe's path from the host.
int pipeclient_connect(const char *name);

// The same; when a listener was found and refused, *refused_pid (if given)
// is set to its process id (-1 when its credentials could not be read),
// else to 0.
int pipeclient_connect_checked(const char *name, long *refused_pid);

#pragma GCC visibility pop
}  // extern "C"
