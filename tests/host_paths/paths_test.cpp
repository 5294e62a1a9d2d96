// Path IDs, folder walks, path conversion and the search path, on real
// folders in a temporary folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/embed.h"
#include "host/paths.h"
#include "host/internal.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

// The expected paths are resolved in the same way, because path IDs stand for canonical folders: a
// temporary folder that is itself reached through a link would otherwise fail every comparison.
// fs::canonical throws if the path does not exist.
std::string canon(const fs::path &p) { return fs::canonical(p).string(); }

// Gets the ID by giving path_frompathname a path that must be an existing folder. A last part that
// is no folder comes back in name, so the check for an empty name catches a file or a missing
// folder.
path_id folder_id(const fs::path &p)
{
    path_id id = 0;
    // Starts as "unset" so that the empty string below can only have been written by the call.
    char name[NAME_SIZE] = "unset";
    EXPECT_EQ(path_frompathname(p.c_str(), &id, name), 0) << p;
    EXPECT_STREQ(name, "");
    return id;
}

// With the default empty name this yields the folder's own path; with a name, the folder's path, a
// slash and the name, whether or not such an entry exists.
std::string full_path(path_id id, const char *name = "")
{
    char buf[PATH_SIZE];
    EXPECT_EQ(path_topathname(id, name, buf), 0);
    return buf;
}

// Reads one folder level into a map from name to type code. The map drops the order of the
// entries, which depends on the file system, so callers can compare whole results.
std::map<std::string, uint32_t> walk(path_id id)
{
    std::map<std::string, uint32_t> seen;
    folder_walk *w = path_openfolder(id);
    EXPECT_NE(w, nullptr);
    // A failed EXPECT does not leave the function, so without this return the loop would read from
    // a null walk.
    if (!w)
        return seen;
    uint32_t type = 0;
    char name[NAME_SIZE];
    while (path_foldernextfile(w, &type, name, 0)) {
        // emplace reports false in second when the name is already in the map, so an entry that
        // comes twice fails here rather than vanishing.
        EXPECT_TRUE(seen.emplace(name, type).second) << "reported twice: " << name;
    }
    EXPECT_EQ(path_foldernextfile(w, &type, name, 0), 0) << "a finished walk stays finished";
    path_closefolder(w);
    return seen;
}

TEST(HostPathsWalk, TypeCodesOfEveryKindOfEntry)
{
    TempDir tmp;
    fs::path root = tmp / "walk";
    const char *files[] = {"a.vstinfo", "b.vst3info", "c.auinfo", "d.VSTINFO", "_Blacklisted.json",
                           ".hidden", "plain.vst", "x.vstinfo.bak"};
    for (const char *f : files)
        write_file(root / f, "{}");
    for (const char *d : {"Foo.vst", "Bar.VST", "Baz.vst3", "Qux.Vst3", "Acme", "folder.vstinfo", ".git"})
        fs::create_directories(root / d);
    fs::create_directory_symlink(root / "Acme", root / "linked");
    fs::create_directory_symlink(root / "Foo.vst", root / "Linked.vst");
    // The link points at its own folder. It must come out as one plain folder entry, and the walk
    // must not go down into it.
    fs::create_directory_symlink(".", root / "loop");
    // The target does not exist, so the type can come from nothing but the name: a broken link
    // still counts as an info file.
    fs::create_symlink(root / "missing", root / "broken.vstinfo");
    fs::create_symlink(root / "a.vstinfo", root / "alias.auinfo");
    // A pipe has the suffix of an info file but must be typed as a plain file, since opening it
    // for reading could wait for a writer.
    ASSERT_EQ(mkfifo((root / "pipe.vstinfo").c_str(), 0600), 0);

    // Info suffixes must match in exact case, so d.VSTINFO is a plain file, while bundle suffixes
    // match in either case, so Bar.VST is a bundle. The kind of entry counts too: plain.vst is a
    // file and folder.vstinfo a folder. Links to folders are typed like folders. The map is
    // compared whole, so a reported "." or ".." would fail as well.
    const std::map<std::string, uint32_t> expected = {
        {"a.vstinfo", TYPE_VSTINFO},      {"b.vst3info", TYPE_VST3INFO},
        {"c.auinfo", TYPE_AUINFO},        {"d.VSTINFO", TYPE_FILE},
        {"_Blacklisted.json", TYPE_FILE}, {".hidden", TYPE_FILE},
        {"plain.vst", TYPE_FILE},         {"x.vstinfo.bak", TYPE_FILE},
        {"Foo.vst", TYPE_VSTBUNDLE},      {"Bar.VST", TYPE_VSTBUNDLE},
        {"Baz.vst3", TYPE_VST3BUNDLE},    {"Qux.Vst3", TYPE_VST3BUNDLE},
        {"Acme", TYPE_FOLDER},            {"folder.vstinfo", TYPE_FOLDER},
        {".git", TYPE_FOLDER},            {"linked", TYPE_FOLDER},
        {"Linked.vst", TYPE_VSTBUNDLE},   {"loop", TYPE_FOLDER},
        {"broken.vstinfo", TYPE_VSTINFO}, {"alias.auinfo", TYPE_AUINFO},
        {"pipe.vstinfo", TYPE_FILE},
    };
    EXPECT_EQ(walk(folder_id(root)), expected);
}

TEST(HostPathsWalk, OpenFailsForNoFolder)
{
    // ID 0 means no folder, and 65535 has not been given out here; both must be refused with a
    // null walk. Closing a null walk must do nothing, so callers need not test for it.
    EXPECT_EQ(path_openfolder(0), nullptr);
    EXPECT_EQ(path_openfolder(65535), nullptr);
    path_closefolder(nullptr);
}

// A walk read to its end says so, and stays so; no walk is EINVAL.
TEST(HostPathsWalk, AWalkReadToItsEndHasNoError)
{
    TempDir tmp;
    write_file(tmp / "a.vstinfo", "{}");
    // A value that is no errno, so that the check after the open can tell "left alone" from "set
    // to 0".
    int error = -1;
    folder_walk *w = path_openfolder_error(folder_id(tmp.path()), &error);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(error, -1) << "an open that succeeds leaves the error alone";
    uint32_t type = 0;
    char name[NAME_SIZE];
    ASSERT_EQ(path_foldernextfile(w, &type, name, 0), 1);
    EXPECT_EQ(path_folderwalk_error(w), 0) << "entries still come";
    EXPECT_EQ(path_foldernextfile(w, &type, name, 0), 0);
    EXPECT_EQ(path_folderwalk_error(w), 0);
    EXPECT_EQ(path_foldernextfile(w, &type, name, 0), 0);
    EXPECT_EQ(path_folderwalk_error(w), 0);
    path_closefolder(w);
    EXPECT_EQ(path_folderwalk_error(nullptr), EINVAL);
    EXPECT_EQ(path_openfolder_error(65535, &error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

// A folder that opens and then refuses to be read: /proc/PID/map_files of a
// root process, opened as root, read after the process became nobody. What
// it gave stays given, the walk ends with EACCES, and a new open of it fails
// with EACCES. The child reports through its exit code.
TEST(HostPathsWalk, AFolderThatCannotBeReadToItsEndSaysWhy)
{
    // The number is taken before the fork and so names the parent, which stays root and waits for
    // the child. The child therefore reads the folder of another, still privileged process after
    // it has given up its own rights.
    const std::string folder = "/proc/" + std::to_string(getpid()) + "/map_files";
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can open a folder that a later read refuses";
    if (!fs::is_directory(folder))
        SKIP_FOR_MISSING_FIXTURE(folder + " is not there");
    // Each step that can fail has its own exit code, so the number in a failure report tells where
    // the child stopped. They start at 10 to keep clear of the common codes 0 and 1; kReadRefused
    // is the one for success.
    enum { kReadRefused = 10, kNoId, kNoOpen, kNoDrop, kReadEnded, kReadOtherError, kOpenNotRefused };
    // The rights are dropped for good, so this happens in a child; the test process must remain
    // root for the tests after it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        path_id id = 0;
        char name[NAME_SIZE];
        if (path_frompathname(folder.c_str(), &id, name) != 0 || !id)
            _exit(kNoId);
        int error = 0;
        folder_walk *w = path_openfolder_error(id, &error);
        if (!w)
            _exit(kNoOpen);
        // The group goes first: once the user ID is no longer root's, the process may not change
        // its groups. The walk is already open, so the drop affects its reads and not its opening.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(kNoDrop);
        uint32_t type = 0;
        // The refused read returns 0 just as a normal end does; only path_folderwalk_error tells
        // the two apart.
        if (path_foldernextfile(w, &type, name, 0) != 0 || path_folderwalk_error(w) == 0)
            _exit(kReadEnded);
        if (path_folderwalk_error(w) != EACCES)
            _exit(kReadOtherError);
        // A further call must not clear the error or turn it into a clean end.
        if (path_foldernextfile(w, &type, name, 0) != 0 || path_folderwalk_error(w) != EACCES)
            _exit(kReadOtherError);
        path_closefolder(w);
        // The ID was given out while the process was root and remains valid, but opening it is
        // judged by the rights held now.
        if (path_openfolder_error(id, &error) != nullptr || error != EACCES)
            _exit(kOpenNotRefused);
        _exit(kReadRefused);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kReadRefused);
}

TEST(HostPathsIds, StableCanonicalAndShared)
{
    TempDir tmp;
    fs::create_directories(tmp / "a" / "b");
    write_file(tmp / "a" / "file", "x");
    fs::create_directory_symlink(tmp / "a" / "b", tmp / "link");
    fs::create_directory_symlink(".", tmp / "a" / "self");

    path_id top = folder_id(tmp.path());
    path_id a = 0, b = 0, via_link = 0, self = 0;
    ASSERT_EQ(path_getpath(top, "a", &a), 0);
    ASSERT_EQ(path_getpath(a, "b", &b), 0);
    ASSERT_EQ(path_getpath(top, "link", &via_link), 0);
    ASSERT_EQ(path_getpath(a, "self", &self), 0);
    EXPECT_NE(top, 0);
    EXPECT_NE(a, top);
    EXPECT_NE(b, a);
    EXPECT_EQ(via_link, b) << "a linked folder shares the ID of its target";
    EXPECT_EQ(self, a) << "a link loop leads back to a known ID";
    // The doubled slash, the dot, the step down and up again and the slash at the end all reduce
    // to a/b, so the ID must be the one already known.
    EXPECT_EQ(folder_id(tmp / "a//./b/../b/"), b);
    EXPECT_EQ(full_path(via_link), canon(tmp / "a" / "b"));

    char name[NAME_SIZE];
    path_id parent = 0;
    // Asked through the link's ID, the answer is the target's name and parent: "b" in a, not
    // "link" in top. The ID keeps no trace of the way by which it was found.
    ASSERT_EQ(path_getname(via_link, name, &parent), 0);
    EXPECT_STREQ(name, "b");
    EXPECT_EQ(parent, a);

    // An arbitrary value that must survive both calls: a failed lookup leaves the caller's ID as
    // it was.
    path_id untouched = 77;
    EXPECT_NE(path_getpath(a, "file", &untouched), 0) << "a file is no folder";
    EXPECT_NE(path_getpath(a, "missing", &untouched), 0);
    EXPECT_EQ(untouched, 77);
}

TEST(HostPathsIds, SameIdsFromConcurrentThreads)
{
    TempDir tmp;
    const int kFolders = 50;
    for (int i = 0; i < kFolders; i++)
        fs::create_directories(tmp / std::to_string(i));
    path_id top = folder_id(tmp.path());
    // Sized in full before the threads start. Each thread writes to its own inner vector and the
    // outer one does not grow, so the references stay valid and no lock is needed.
    std::vector<std::vector<path_id>> seen(4, std::vector<path_id>(kFolders, 0));
    std::vector<std::thread> threads;
    for (auto &ids : seen) {
        threads.emplace_back([&ids, top] {
            // The result is not checked here; a failed call would leave the 0 that the test looks
            // for afterwards.
            for (int i = 0; i < kFolders; i++)
                path_getpath(top, std::to_string(i).c_str(), &ids[size_t(i)]);
        });
    }
    for (auto &t : threads)
        t.join();
    // Fifty distinct values mean that no two folders share an ID, and equal vectors mean that all
    // four threads were given the same ID for the same folder, whoever asked first.
    std::set<path_id> distinct(seen[0].begin(), seen[0].end());
    EXPECT_EQ(distinct.size(), size_t(kFolders));
    EXPECT_EQ(distinct.count(0), 0u);
    for (const auto &ids : seen)
        EXPECT_EQ(ids, seen[0]);
}

TEST(HostPathsIds, CreateFolderMakesOrFinds)
{
    TempDir tmp;
    write_file(tmp / "file", "x");
    path_id top = folder_id(tmp.path());
    path_id made = 0, again = 0, got = 0;
    ASSERT_EQ(path_createfolder(top, "New", &made), 0);
    EXPECT_TRUE(fs::is_directory(tmp / "New"));
    // Only the write bit for others is tested, since the rest of the mode may vary with the
    // process's umask.
    EXPECT_EQ((fs::status(tmp / "New").permissions() & fs::perms::others_write), fs::perms::none);
    ASSERT_EQ(path_createfolder(top, "New", &again), 0);
    ASSERT_EQ(path_getpath(top, "New", &got), 0);
    EXPECT_EQ(again, made);
    EXPECT_EQ(got, made);
    path_id none = 0;
    EXPECT_NE(path_createfolder(top, "file", &none), 0);
    EXPECT_EQ(none, 0);
}

TEST(HostPathsIds, PreferencesFolderAndEntries)
{
    TempDir tmp;
    fs::path prefs = tmp / "deep" / "Velk";
    setenv("VELK_PREFS", prefs.c_str(), 1);
    path_id id = 0;
    EXPECT_NE(preferences_path("", 0, &id), 0) << "without create a missing folder fails";
    EXPECT_FALSE(fs::exists(prefs));
    // With create set, the missing parent "deep" is made as well as the folder itself.
    ASSERT_EQ(preferences_path("", 1, &id), 0);
    EXPECT_TRUE(fs::is_directory(prefs));
    EXPECT_EQ(full_path(id), canon(prefs));

    path_id vsts = 0, found = 0;
    ASSERT_EQ(preferences_path("VSTs", 1, &vsts), 0);
    ASSERT_EQ(path_getpath(id, "VSTs", &found), 0);
    EXPECT_EQ(vsts, found);
    // Create is set on purpose: if the name were followed, it would make deep/escape beside the
    // preferences folder, which is where the next line looks.
    EXPECT_NE(preferences_path("../escape", 1, &found), 0);
    EXPECT_FALSE(fs::exists(tmp / "deep" / "escape"));
}

TEST(HostPathsNames, OutsideNamesNeverLeaveTheirFolder)
{
    TempDir tmp;
    fs::create_directories(tmp / "inner" / "sub");
    write_file(tmp / "victim", "keep");
    write_file(tmp / "inner" / "victim", "keep");
    path_id inner = folder_id(tmp / "inner");
    // A name must be a single entry of the folder. "sub/../victim" would end inside inner, at a
    // file that exists, and is refused all the same; so is "a/b", which climbs nowhere.
    for (const char *bad : {"", ".", "..", "../victim", "sub/../victim", "/etc", "a/b"}) {
        SCOPED_TRACE(bad);
        path_id id = 0;
        EXPECT_NE(path_getpath(inner, bad, &id), 0);
        EXPECT_NE(path_createfolder(inner, bad, &id), 0);
        EXPECT_EQ(path_exists(inner, bad), 0);
        EXPECT_NE(path_deletefile(bad, inner), 0);
        // The empty name is left out because path_topathname takes it to mean the folder itself.
        // For the other names a failure must empty the buffer, so that no stale path is used by
        // mistake.
        if (*bad) {
            char buf[PATH_SIZE] = "unset";
            EXPECT_NE(path_topathname(inner, bad, buf), 0);
            EXPECT_STREQ(buf, "");
        }
    }
    EXPECT_TRUE(fs::exists(tmp / "victim"));
    EXPECT_EQ(testsupport::list_dir(tmp / "inner"), (std::vector<std::string>{"sub", "victim"}));
}

TEST(HostPathsNames, ExistsDeleteAndFullPath)
{
    TempDir tmp;
    write_file(tmp / "f.vstinfo", "x");
    fs::create_directory(tmp / "folder");
    fs::create_symlink(tmp / "gone", tmp / "dangling");
    path_id top = folder_id(tmp.path());

    EXPECT_EQ(path_exists(top, "f.vstinfo"), 1);
    EXPECT_EQ(path_exists(top, "folder"), 1);
    EXPECT_EQ(path_exists(top, "dangling"), 1) << "a broken link is still an entry";
    EXPECT_EQ(path_exists(top, "nope"), 0);

    EXPECT_EQ(full_path(top, "f.vstinfo"), canon(tmp.path()) + "/f.vstinfo");
    EXPECT_EQ(full_path(top, ""), canon(tmp.path()));
    // One character too many. With a folder path of 20 characters the name has 2027, and 20 + 1
    // for the slash + 2027 makes 2048, leaving no room for the zero in 2048 bytes. Without its
    // first character the path has 2047 and just fits. No such file is needed, as the path is only
    // put together.
    std::string too_long(2047 - canon(tmp.path()).size(), 'n');
    char buf[PATH_SIZE];
    EXPECT_NE(path_topathname(top, too_long.c_str(), buf), 0) << "the path and its zero must fit";
    EXPECT_EQ(full_path(top, too_long.substr(1).c_str()).size(), 2047u);

    EXPECT_NE(path_deletefile("folder", top), 0);
    EXPECT_TRUE(fs::is_directory(tmp / "folder"));
    EXPECT_EQ(path_deletefile("f.vstinfo", top), 0);
    // Removes the link itself; its target never existed, so following the link would fail.
    EXPECT_EQ(path_deletefile("dangling", top), 0);
    EXPECT_NE(path_deletefile("f.vstinfo", top), 0) << "already gone";
    EXPECT_EQ(testsupport::list_dir(tmp.path()), std::vector<std::string>{"folder"});
}

TEST(HostPathsConform, NormalisesAbsolutePathsAndVolumes)
{
    TempDir tmp;
    // The doubled slash at the end must not show up in the volume rows, whose expected paths begin
    // with the plain folder name.
    setenv("VELK_PREFS", (tmp / "prefs//").c_str(), 1);
    std::string prefs = (tmp / "prefs").string();
    struct row {
        std::string in;
        bool ok;
        std::string out;
    };
    // Nothing in these rows has to exist: the work is done on the text alone. In an absolute path
    // ".." at the root stays at the root, so "/../x" gives "/x". In a volume it may not climb
    // above the volume's folder: "/a/../../secret" goes into a, back out, then above, and is
    // refused. An unknown volume, a relative path, an empty one and one that is too long fail too.
    const row rows[] = {
        {"/a//b/./c/", true, "/a/b/c"},
        {"/a/b/../c", true, "/a/c"},
        {"/../x", true, "/x"},
        {"/", true, "/"},
        {"//", true, "/"},
        {"/a/b/..", true, "/a"},
        {"/a/.hidden/..x", true, "/a/.hidden/..x"},
        {"Z58_VST:/", true, prefs + "/VSTs"},
        {"Z58_VST3:/", true, prefs + "/VST3s"},
        {"Z58_AU:/", true, prefs + "/AudioUnits"},
        {"Z58_AU:/Delay.auinfo", true, prefs + "/AudioUnits/Delay.auinfo"},
        {"Z58_VST:/../secret", false, ""},
        {"Z58_VST:/a/../../secret", false, ""},
        {"Z58_OTHER:/", false, ""},
        {"relative/path", false, ""},
        {"", false, ""},
        {"/" + std::string(2100, 'a'), false, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.in);
        char out[PATH_SIZE] = "unset";
        host_err err = path_nameconform(r.in.c_str(), out, PATH_STYLE_NATIVE, PATH_TYPE_BOOT);
        EXPECT_EQ(err == 0, r.ok);
        EXPECT_EQ(out, r.out);
        // For the other style and type only success or failure is compared, not the text.
        EXPECT_EQ(path_nameconform(r.in.c_str(), out, PATH_STYLE_HOST, PATH_TYPE_ABSOLUTE) == 0, r.ok);
    }
}

TEST(HostPathsConform, FromPathnameSplitsFolderAndFile)
{
    TempDir tmp;
    auto folders = testsupport::use_host_folders(tmp.path());
    // Only the VSTs folder is made; AudioUnits stays missing on purpose for the last case of this
    // test.
    fs::create_directories(folders.prefs / "VSTs");
    write_file(tmp / "dir" / "file.txt", "x");
    path_id dir = folder_id(tmp / "dir");
    char name[NAME_SIZE];
    path_id id = 0;

    ASSERT_EQ(path_frompathname((tmp / "dir" / "file.txt").c_str(), &id, name), 0);
    EXPECT_EQ(id, dir);
    EXPECT_STREQ(name, "file.txt");
    // The last part need not exist, but the folder before it must, as the "missing/file" case
    // below shows.
    ASSERT_EQ(path_frompathname((tmp / "dir" / "not-yet").c_str(), &id, name), 0);
    EXPECT_EQ(id, dir);
    EXPECT_STREQ(name, "not-yet");
    EXPECT_EQ(folder_id(tmp / "dir/"), dir);
    EXPECT_EQ(full_path(folder_id("/")), "/");

    ASSERT_EQ(path_frompathname("Z58_VST:/", &id, name), 0);
    EXPECT_EQ(full_path(id), canon(folders.prefs / "VSTs"));

    path_id untouched = 9;
    EXPECT_NE(path_frompathname((tmp / "missing" / "file").c_str(), &untouched, name), 0);
    EXPECT_NE(path_frompathname("dir/file.txt", &untouched, name), 0);
    EXPECT_EQ(untouched, 9);
    // A volume is turned into a path first and then split like any other: prefs/AudioUnits is no
    // folder, so the result is the ID of prefs and the name "AudioUnits".
    ASSERT_EQ(path_frompathname("Z58_AU:/", &id, name), 0) << "a missing info folder is a file name";
    EXPECT_EQ(id, folder_id(folders.prefs));
    EXPECT_STREQ(name, "AudioUnits");
}

TEST(HostPathsSearch, LocatesInOrderAdded)
{
    TempDir tmp;
    write_file(tmp / "first" / "both.vstinfo", "1");
    write_file(tmp / "second" / "both.vstinfo", "2");
    write_file(tmp / "second" / "only.vstinfo", "2");
    write_file(tmp / "unlisted" / "hidden.vstinfo", "3");
    path_id first = folder_id(tmp / "first"), second = folder_id(tmp / "second");

    path_id id = 0;
    char full[PATH_SIZE];
    // Relies on nothing having been added to the search path earlier in this process.
    EXPECT_NE(path_locatefile("only.vstinfo", &id, full), 0) << "empty search path";
    EXPECT_EQ(path_addnamed(1, (tmp / "first").c_str(), 1, 0), 0);
    EXPECT_EQ(path_addnamed(1, (tmp / "second").c_str(), 1, 0), 0);
    EXPECT_EQ(path_addnamed(1, (tmp / "first/").c_str(), 1, 0), 0) << "adding again is one entry";
    EXPECT_NE(path_addnamed(1, (tmp / "missing").c_str(), 1, 0), 0);

    ASSERT_EQ(path_locatefile("only.vstinfo", &id, full), 0);
    EXPECT_EQ(id, second);
    EXPECT_EQ(full, canon(tmp / "second") + "/only.vstinfo");
    // The file is in both folders, and the one added first wins.
    ASSERT_EQ(path_locatefile("both.vstinfo", &id, full), 0);
    EXPECT_EQ(id, first);
    EXPECT_NE(path_locatefile("hidden.vstinfo", &id, full), 0);
    // Seen from either listed folder this path leads to a file that exists, so it fails because of
    // the form of the name and not for want of a file.
    EXPECT_NE(path_locatefile("../unlisted/hidden.vstinfo", &id, full), 0);

    write_file(tmp / "first" / "only.vstinfo", "late");
    ASSERT_EQ(path_locatefile("only.vstinfo", &id, full), 0);
    EXPECT_EQ(id, first) << "files are looked up at each call";
}

TEST(HostPathsSuffix, StripsOnlyTheGivenExactSuffixes)
{
    struct row {
        const char *in;
        std::vector<uint32_t> types;
        long stripped;
        const char *out;
    };
    // The dot is part of the suffix, so a bare "vstinfo" stays whole. Case must match, the type
    // must be among those given, and a bundle type strips nothing even when the name ends in .vst.
    // Only the end is cut: "Foo.bar.vst3info" keeps its ".bar".
    const row rows[] = {
        {"Foo.vstinfo", {TYPE_VSTINFO}, 1, "Foo"},
        {"Foo.bar.vst3info", {TYPE_VST3INFO}, 1, "Foo.bar"},
        {"Foo.auinfo", {TYPE_VSTINFO, TYPE_AUINFO}, 1, "Foo"},
        {"Foo.vst3info", {TYPE_VSTINFO}, 0, "Foo.vst3info"},
        {"Foo.VSTINFO", {TYPE_VSTINFO}, 0, "Foo.VSTINFO"},
        {"Foo.vst", {TYPE_VSTBUNDLE}, 0, "Foo.vst"},
        {"One&#47;Two.auinfo", {TYPE_AUINFO}, 1, "One&#47;Two"},
        {"vstinfo", {TYPE_VSTINFO}, 0, "vstinfo"},
    };
    for (const row &r : rows) {
        // The suffix is cut off in place, so each row's literal is copied into a writable buffer
        // first.
        char name[NAME_SIZE];
        snprintf(name, sizeof name, "%s", r.in);
        EXPECT_EQ(fileformat_stripsuffix(name, r.types.data(), long(r.types.size())), r.stripped) << r.in;
        EXPECT_STREQ(name, r.out);
    }
}

TEST(HostPathsSettings, DefaultsFollowTheEnvironment)
{
    // Clears whatever the caller's environment holds, so that the defaults show. The settings are
    // read afresh at each call, which is why the changes further down take effect at once.
    for (const char *v : {"VELK_PREFS", "VELK_LOCAL_ROOT", "VELK_USER_ROOT", "VELK_AU_REGISTRY", "VELK_APP",
                          "VELK_RUNTIME_DIR", "VELK_TRANSLATIONS"})
        unsetenv(v);
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
    setenv("XDG_RUNTIME_DIR", "/run/user/1", 1);
    EXPECT_EQ(hostimpl::setting_prefs_folder(), "/xdg/config/Velk");
    EXPECT_EQ(hostimpl::setting_runtime_dir(), "/run/user/1/velk");
    // The view of the Linux plug-in folders that velkhost keeps.
    EXPECT_EQ(hostimpl::setting_local_root(), "/xdg/config/Velk/LinuxPlugIns/local");
    EXPECT_EQ(hostimpl::setting_user_root(), "/xdg/config/Velk/LinuxPlugIns/user");
    EXPECT_EQ(hostimpl::setting_au_registry(), "");
    EXPECT_EQ(hostimpl::setting_translations(), "");
    // By default the bundle is looked for beside the running program, here the test binary itself.
    EXPECT_EQ(hostimpl::setting_app_bundle(), (fs::read_symlink("/proc/self/exe").parent_path() / "Velk.app").string());

    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(hostimpl::setting_prefs_folder(), "/home/someone/.config/Velk");
    // The user's number in the name keeps the folders of different users apart in the shared /tmp.
    EXPECT_EQ(hostimpl::setting_runtime_dir(), "/tmp/velk-" + std::to_string(getuid()));

    setenv("VELK_PREFS", "/p", 1);
    setenv("VELK_USER_ROOT", "/u", 1);
    setenv("VELK_APP", "/a/Velk.app", 1);
    EXPECT_EQ(hostimpl::setting_prefs_folder(), "/p");
    // The local root has no variable of its own set and so moves along with VELK_PREFS, while the
    // user root follows its own variable.
    EXPECT_EQ(hostimpl::setting_local_root(), "/p/LinuxPlugIns/local");
    EXPECT_EQ(hostimpl::setting_user_root(), "/u");
    EXPECT_EQ(hostimpl::setting_app_bundle(), "/a/Velk.app");
}

// The default that the host layer and velkhost share: VELK_PREFS plays no
// part in it, an empty variable counts as unset, and a buffer too small for
// it stays empty while the length tells what it needs.
TEST(HostPathsSettings, DefaultPrefsFolderIsTheHostsOwn)
{
    struct row {
        const char *xdg;   // none: unset
        const char *home;
        const char *prefs;
        std::string want;
    };
    // In the third row the two functions differ: the default ignores "/p", while
    // setting_prefs_folder returns it. In the last row the home folder is taken as "/", and both
    // slashes stay, so the default is joined but not normalised.
    const row rows[] = {
        {"/xdg/config", "/home/someone", nullptr, "/xdg/config/Velk"},
        {"/xdg/config", "/home/someone", "/p", "/xdg/config/Velk"},
        {nullptr, "/home/someone", "/p", "/home/someone/.config/Velk"},
        {"", "/home/someone", nullptr, "/home/someone/.config/Velk"},
        {nullptr, nullptr, nullptr, "//.config/Velk"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.want);
        testsupport::ScopedVariable xdg("XDG_CONFIG_HOME", r.xdg);
        testsupport::ScopedVariable home("HOME", r.home);
        testsupport::ScopedVariable prefs("VELK_PREFS", r.prefs);
        char folder[PATH_SIZE] = "unset";
        EXPECT_EQ(host_default_prefs_folder(folder, sizeof folder), r.want.size());
        EXPECT_EQ(folder, r.want);
        EXPECT_EQ(hostimpl::setting_prefs_folder(), r.prefs ? std::string(r.prefs) : r.want);
    }

    testsupport::ScopedVariable xdg("XDG_CONFIG_HOME", "/xdg/config");
    const std::string want = "/xdg/config/Velk";
    // The path has 16 characters: 4 for "/xdg", 7 for "/config" and 5 for "/Velk". With its zero
    // it fills these 17 bytes exactly; the 16 bytes further down are one too few.
    char exact[17] = "unset";
    EXPECT_EQ(host_default_prefs_folder(exact, want.size() + 1), want.size());
    EXPECT_EQ(exact, want) << "the path and its zero fit";
    char short_by_one[16];
    // No zero is left anywhere in the buffer, so the empty string can only come from the call.
    memset(short_by_one, 'x', sizeof short_by_one);
    EXPECT_EQ(host_default_prefs_folder(short_by_one, sizeof short_by_one), want.size());
    EXPECT_STREQ(short_by_one, "") << "never a cut path";
    // No buffer at all is a way to ask for the length, which does not count the zero.
    EXPECT_EQ(host_default_prefs_folder(nullptr, 0), want.size());
}

// velkhost locks the folder before the module loads; the host layer then
// keeps the records there. Both must find the same default.
TEST(HostPathsSettings, VelkhostLocksTheFolderTheHostWorksIn)
{
    TempDir tmp;
    testsupport::HostFolders f = testsupport::use_host_folders(tmp.path());
    // The default is in use only while this variable is unset; otherwise both sides would simply
    // follow it and the test would show nothing.
    unsetenv("VELK_PREFS");
    // The second case sets XDG_CONFIG_HOME to the empty string, which must count as unset, so that
    // HOME decides.
    const struct {
        std::vector<std::string> env;
        fs::path folder;
    } cases[] = {
        {{"XDG_CONFIG_HOME=" + (tmp / "xdg").string()}, tmp / "xdg" / "Velk"},
        {{"XDG_CONFIG_HOME=", "HOME=" + (tmp / "home").string()}, tmp / "home" / ".config" / "Velk"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        testsupport::RunResult r = testsupport::run(testsupport::velkhost_command({"startup"}), c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        // The lock file is the mark of velkhost and the VSTs folder that of the host layer.
        // Finding both in one folder shows that the two arrived at the same default.
        EXPECT_TRUE(fs::is_regular_file(c.folder / "velkhost.lock"));
        EXPECT_TRUE(fs::is_directory(c.folder / "VSTs"));
    }
    EXPECT_TRUE(fs::is_empty(f.prefs)) << "VELK_PREFS was not set";
}

}  // namespace
