// Basic types of the host's programming interface, as the module sees them.
#pragma once

#include <cstddef>
#include <cstdint>

// Each header of the interface declares inside a block like the one below:
// C linkage, and default visibility, which makes it the part of
// libvelkhost.so that other programs see (the library hides everything
// else; host/CMakeLists.txt).
extern "C" {
#pragma GCC visibility push(default)

// Sizes of the fixed text buffers, with the terminating zero.
constexpr long NAME_SIZE = 512;   // names and record file names
constexpr long PATH_SIZE = 2048;  // paths and messages

struct object;
struct host_class;

// An interned text. Equal texts give one symbol; compare by identity.
struct symbol {
    const char *name;   // the text, owned by the intern table, never freed
    void *thing;        // bound-object slot: what the host binds to this name
};

// A 16-bit folder handle; 0 is none.
typedef uint16_t path_id;

// Host error code: 0 success, non-zero failure.
typedef long host_err;
enum { HOST_ERR_NONE = 0, HOST_ERR_GENERIC = -1 };

// Generic method pointer as stored in a class's method table; cast to the
// real signature at registration and at call time.
typedef void *(*method)(void *);

#pragma GCC visibility pop
}  // extern "C"

// Four-character code, most significant byte first: FOURCC('a','u','f','x').
// Compiled into its callers, so it stays outside the C block.
constexpr uint32_t FOURCC(char a, char b, char c, char d)
{
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
           (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}
