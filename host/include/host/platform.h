// Stand-ins of the platform frameworks the module calls: folder lookup,
// the AudioUnit component registry, strings, URLs and bundles.
#pragma once

#include "host/types.h"

extern "C" {
#pragma GCC visibility push(default)

// --- Reference-counted framework objects -----------------------------------
typedef const struct cf_object *cf_ref;
typedef const struct cf_object *cf_string;
typedef const struct cf_object *cf_url;
typedef const struct cf_object *cf_bundle;
typedef const struct cf_object *cf_allocator;

constexpr cf_allocator kCFAllocatorDefault = nullptr;
constexpr uint32_t kCFStringEncodingUTF8 = 0x08000100;

void CFRelease(cf_ref ref);
cf_string CFStringCreateWithCString(cf_allocator alloc, const char *text, uint32_t encoding);
// true when the whole text fits buffer with its terminating zero.
bool CFStringGetCString(cf_string s, char *buffer, long size, uint32_t encoding);

// --- Folder lookup -----------------------------------------------------------
// A file-system reference: an existing file or folder.
struct fs_ref {
    char path[PATH_SIZE];
};

constexpr short kLocalDomain = -32765;
constexpr short kUserDomain = -32763;
constexpr uint32_t kAudioPlugInsFolderType = FOURCC('a', 'p', 'l', 'g');

// Why a folder lookup or a reference failed: nothing is at the path, or what
// may be there cannot be looked at (a folder on its path cannot be searched,
// an I/O error).
constexpr int kFileNotFound = -43;
constexpr int kCannotLook = -5000;

// The audio plug-ins folder of a domain: <local root>/Library/Audio/Plug-Ins
// or <user root>/Library/Audio/Plug-Ins (roots are host settings). With
// create false it fails (non-zero) when the folder does not exist: with
// kFileNotFound, or kCannotLook when it cannot be told.
int FSFindFolder(short domain, uint32_t folder_type, bool create, fs_ref *ref);
int FSRefMakePath(const fs_ref *ref, char *path, uint32_t size);
// Fails when nothing exists at path (kFileNotFound), or kCannotLook.
int FSPathMakeRef(const char *path, fs_ref *ref, bool *is_directory);
// The path ID of a referenced folder; 0 when it is none.
path_id path_fromfsref(const fs_ref *ref);

// --- AudioUnit component registry --------------------------------------------
// Read once from the registry file (host setting), a JSON array of
// {"type", "subtype", "manufacturer", "name"}; no file: empty registry.
// A code is four characters U+0000..U+00FF (one byte each, first the most
// significant) or an integer 0..4294967295. Malformed entries are skipped,
// with one line on standard error naming their indexes; "name" may be
// missing, and AudioComponentCopyName then fails.
struct audio_component_description {
    uint32_t componentType;
    uint32_t componentSubType;
    uint32_t componentManufacturer;
    uint32_t componentFlags;
    uint32_t componentFlagsMask;
};
typedef const struct audio_component_s *audio_component;

// The next component after previous (none: the first) that matches desc; a
// zero field of desc matches any value. None at the end.
audio_component AudioComponentFindNext(audio_component previous,
                                       const audio_component_description *desc);
int AudioComponentGetDescription(audio_component comp, audio_component_description *desc);
// 0 with a new string the caller releases with CFRelease.
int AudioComponentCopyName(audio_component comp, cf_string *name);

// --- Bundle lookup -------------------------------------------------------------
// The application bundle's path in host form (PATH_SIZE bytes); 0 on success.
host_err path_mfl_getapppath(char *path);
cf_url CFURLCreateWithBytes(cf_allocator alloc, const uint8_t *bytes, long length,
                            uint32_t encoding, cf_url base);
// The bundle at a folder URL; none when it is not a folder.
cf_bundle CFBundleCreate(cf_allocator alloc, cf_url url);
// Contents/Resources/<name>[.<type>] of the bundle when it exists; none otherwise.
cf_url CFBundleCopyResourceURL(cf_bundle bundle, cf_string name, cf_string type,
                               cf_string subdir);
bool CFURLGetFileSystemRepresentation(cf_url url, bool resolve_against_base, uint8_t *buffer,
                                      long size);

#pragma GCC visibility pop
}  // extern "C"
