// Folders as path IDs, folder walks, the host's search path.
//
// A path ID is assigned on first sight of a folder's canonical absolute path
// and stays stable for the process, but for one rule that takes effect only
// once all 65,535 IDs are taken. A walk ID is one that path_getpath(parent,
// name) hands out while a walk of parent is open (path_openfolder to
// path_closefolder) for a name that is a real sub-folder, no link. Every
// other ID is permanent: those of preferences_path, path_createfolder,
// path_frompathname, path_fromfsref, the parent from path_getname, a link's
// target, and path_getpath outside an open walk of the parent; a walk ID
// asked for again through any of these becomes permanent. When a new ID is
// needed and none is left, the walk ID handed out (or handed out again)
// longest ago that no open walk holds is reclaimed: its folder is forgotten,
// and a later request for that folder gets a fresh ID. So a walk ID serves
// from path_getpath to the end of the walk opened on it; keep a permanent ID
// for anything longer. With every ID permanent or held by an open walk, the
// call that needs a new one fails. The table of IDs holds only those in use.
//
// The host form of a path is the absolute POSIX path. Volume names
// "Z58_VST:/", "Z58_VST3:/" and "Z58_AU:/" resolve to the info folders
// "VSTs", "VST3s" and "AudioUnits" of the preferences folder.
//
// A name handed to a folder (path_getpath, path_createfolder, path_exists,
// path_deletefile, path_topathname, path_locatefile) is one entry of that
// folder: a name that holds '/' or is "." or ".." is refused, as is an empty
// one where a file is meant, so that no outside name reaches another folder.
#pragma once

#include "host/types.h"

extern "C" {
#pragma GCC visibility push(default)

struct folder_walk;

// Folder walk type codes.
constexpr uint32_t TYPE_VSTINFO = FOURCC('a', 'P', 'i', 'n');   // file "*.vstinfo"
constexpr uint32_t TYPE_VST3INFO = FOURCC('a', '3', 'i', 'n');  // file "*.vst3info"
constexpr uint32_t TYPE_AUINFO = FOURCC('A', 'U', 'i', 'n');    // file "*.auinfo"
constexpr uint32_t TYPE_VSTBUNDLE = FOURCC('a', 'P', 'c', 's'); // folder "*.vst" (any case)
constexpr uint32_t TYPE_VST3BUNDLE = FOURCC('a', '3', 'c', 's'); // folder "*.vst3" (any case)
constexpr uint32_t TYPE_FOLDER = FOURCC('f', 'o', 'l', 'd');    // any other folder
constexpr uint32_t TYPE_FILE = FOURCC('?', '?', '?', '?');      // any other file

// Path style and type codes of path_nameconform.
enum { PATH_STYLE_HOST = 0, PATH_STYLE_NATIVE = 1 };
enum { PATH_TYPE_ABSOLUTE = 1, PATH_TYPE_BOOT = 3 };

// The host preferences folder (a host setting, see embed.h), or the folder
// name inside it; create 1 makes it when missing. 0 on success.
host_err preferences_path(const char *name, short create, path_id *path);
// The sub-folder name of parent. 0 on success; fails when it is not a folder.
host_err path_getpath(path_id parent, const char *name, path_id *path);
// Makes the sub-folder (mode 0755) or finds it when it exists; 0 with *path.
host_err path_createfolder(path_id parent, const char *name, path_id *path);
// The folder's own name and its parent's path ID. 0 on success.
host_err path_getname(path_id path, char *name, path_id *parent);

// Opens a folder for a walk; none when it cannot be opened.
folder_walk *path_openfolder(path_id path);
// As path_openfolder; when it gives none, *error (when given) holds the errno
// value of why: EACCES, ENOENT (also for a path ID the host does not know), ...
folder_walk *path_openfolder_error(path_id path, int *error);
// Gives the next entry ("." and ".." skipped, hidden entries included) with
// its type code and name (name buffer of NAME_SIZE bytes); 1 while it gives an
// entry, 0 at the end or when the folder cannot be read further (see
// path_folderwalk_error). descend is not used. Links are followed; a broken
// link is a file. A name longer than 511 bytes is passed over, never cut.
// Pipes, sockets and devices are TYPE_FILE whatever their suffix.
short path_foldernextfile(folder_walk *walk, uint32_t *type, char *name, short descend);
// Once path_foldernextfile gave 0: 0 when the walk read the folder to its
// end, else the errno value of the read that failed (EIO, EACCES, ...). 0
// while entries still come; EINVAL for no walk.
int path_folderwalk_error(const folder_walk *walk);
void path_closefolder(folder_walk *walk);

// 1 when the file or folder name exists in path, 0 otherwise.
long path_exists(path_id path, const char *name);
host_err path_deletefile(const char *name, path_id path);
// Full host-form path of name in path ("" gives the folder itself); buffer of
// PATH_SIZE bytes. 0 on success.
host_err path_topathname(path_id path, const char *name, char *fullpath);
// Converts between path forms: an absolute path is normalised ("//", "/./",
// "/../" resolved lexically, no trailing '/'); a volume name is resolved to
// its folder. dst holds PATH_SIZE bytes. 0 on success.
host_err path_nameconform(const char *src, char *dst, long style, long type);
// Splits a full path into the path ID of its folder and its file name (NAME_SIZE
// bytes). A path naming a folder gives that folder and an empty file name.
// 0 on success; fails when the folder does not exist.
host_err path_frompathname(const char *fullpath, path_id *path, char *filename);
// Adds a folder to the host's search path. 0 on success; adding twice is one
// entry. Only the folder itself is searched; kind, recursive and permanent
// change nothing.
host_err path_addnamed(long kind, const char *fullpath, long recursive, long permanent);
// Looks name up in the folders of the search path, in the order they were
// added; 0 with the folder's path ID and the file's full path (PATH_SIZE bytes).
host_err path_locatefile(const char *name, path_id *path, char *fullpath);

// Removes the record suffix of one of the given type codes from name; 1 when
// a suffix was removed.
long fileformat_stripsuffix(char *name, const uint32_t *types, long count);

#pragma GCC visibility pop
}  // extern "C"
