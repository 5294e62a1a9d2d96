// What the dictionary files of one maintenance run held: while a run is open
// (dictionary_filecache_begin to dictionary_filecache_end), the first read of
// a file keeps its block, or that the file is missing, and every later read
// of the same file in the run is served from there. The process's own writes
// and deletions keep the cache in step. Files are known by their full path.
#pragma once

#include "record_block.h"

namespace hostcore {

enum class cached_file { unknown, missing, found };

// What the run knows of the file at path; found gives its block, held for
// the caller. unknown outside a run.
cached_file file_cache_find(const char *path, const record_block **block);

// Keeps the block that a read or write of path gave, taking over the
// caller's hold; outside a run, or past the cache's budget, the block is
// released and the file is no longer known.
void file_cache_keep(const char *path, const record_block *block);
// Keeps that no file is at path.
void file_cache_keep_missing(const char *path);
// Forgets the file at path: a write or deletion made it other than known.
void file_cache_forget(const char *path);
// Whether a run is open now; a hint for skipping work that only the cache needs.
bool file_cache_open();

}  // namespace hostcore
