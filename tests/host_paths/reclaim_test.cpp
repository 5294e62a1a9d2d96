// Path IDs when a walk meets more folders than there are IDs: walk IDs are
// reclaimed, permanent ones never; on real trees in a temporary folder.
// Every case uses up the process's IDs, so each needs a process of its own
// (ctest gives it one).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/paths.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr long kMaxIds = 65535;

// Folders named like "b007" under their parent.
std::string numbered(char prefix, long i)
{
    char name[16];
    snprintf(name, sizeof name, "%c%03ld", prefix, i);
    return name;
}

// branches folders of leaves empty folders each: mkdir only, so that a tree
// of more folders than IDs is made in a second or two.
void make_tree(const std::string &root, long branches, long leaves)
{
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0) << root;
    for (long b = 0; b < branches; ++b) {
        std::string branch = root + "/" + numbered('b', b);
        ASSERT_EQ(mkdir(branch.c_str(), 0755), 0) << branch;
        for (long l = 0; l < leaves; ++l)
            ASSERT_EQ(mkdir((branch + "/" + numbered('l', l)).c_str(), 0755), 0);
    }
}

std::string name_of(path_id id)
{
    char buf[PATH_SIZE];
    return path_topathname(id, "", buf) == 0 ? buf : "<none>";
}

path_id folder_id(const fs::path &p)
{
    path_id id = 0;
    char name[NAME_SIZE];
    EXPECT_EQ(path_frompathname(p.c_str(), &id, name), 0) << p;
    return id;
}

// Walks as the folder scan does: open, for each 'fold' entry path_getpath and
// a walk of it, close. Each ID must name its folder from path_getpath until
// its own walk is closed. on_folder runs between path_getpath and the walk.
struct module_walk {
    std::function<void(path_id parent, const std::string &name, path_id sub)> on_folder;
    long folders = 0;
    long faults = 0;
    std::string first_fault;

    void fault(const std::string &what)
    {
        if (faults++ == 0)
            first_fault = what;
    }

    void expect_names(path_id id, const std::string &path, const char *when)
    {
        std::string named = name_of(id);
        if (named != path)
            fault("ID " + std::to_string(id) + " " + when + " names " + named + ", not " + path);
    }

    void walk(path_id folder, const std::string &path)
    {
        folder_walk *w = path_openfolder(folder);
        if (!w) {
            fault("cannot open " + path);
            return;
        }
        ++folders;
        uint32_t type = 0;
        char name[NAME_SIZE];
        while (path_foldernextfile(w, &type, name, 0)) {
            if (type != TYPE_FOLDER)
                continue;
            path_id sub = 0;
            if (path_getpath(folder, name, &sub) != 0 || sub == 0) {
                fault("no ID for " + path + "/" + name);
                continue;
            }
            fs::path entry = fs::path(path) / name;
            std::string sub_path = fs::is_symlink(entry) ? fs::canonical(entry).string() : entry.string();
            expect_names(sub, sub_path, "from path_getpath");
            if (on_folder)
                on_folder(folder, name, sub);
            walk(sub, sub_path);
        }
        expect_names(folder, path, "at the end of its walk");
        path_closefolder(w);
    }
};

// A walk of more folders than IDs reaches every one with its right path,
// while the permanent IDs made before and during it keep their folders.
TEST(HostPathsReclaim, LongWalkReachesEveryFolderAndKeepsPermanentIds)
{
    TempDir tmp = TempDir::in_memory();
    std::string base = fs::canonical(tmp.path()).string();
    std::string root = base + "/tree";
    const long branches = 300, leaves = 250;
    make_tree(root, branches, leaves);
    const long total = 1 + branches + branches * leaves + 2;   // and the two link targets
    ASSERT_GT(total, kMaxIds);
    fs::create_directories(base + "/elsewhere/before");
    fs::create_directories(base + "/elsewhere/during");
    fs::create_directory_symlink(base + "/elsewhere/before", root + "/link");
    fs::create_directory_symlink(base + "/elsewhere/during", root + "/late");
    setenv("VELK_PREFS", (base + "/prefs").c_str(), 1);

    path_id prefs = 0, made = 0, before = 0;
    ASSERT_EQ(preferences_path("", 1, &prefs), 0);
    ASSERT_EQ(path_createfolder(folder_id(base), "Made", &made), 0);
    path_id top = folder_id(root);
    ASSERT_EQ(path_getpath(top, "link", &before), 0);

    // In the branch walked first: the first leaf, asked for again through
    // path_createfolder, turns permanent; the second stays a walk ID, among
    // the first to go. The target of "late" is first seen in the walk.
    path_id during = 0, kept = 0, dropped = 0, first_branch = 0;
    std::string branch_name, kept_name, dropped_name;
    module_walk walk;
    walk.on_folder = [&](path_id parent, const std::string &name, path_id sub) {
        if (name == "late")
            during = sub;
        if (parent == top && name[0] == 'b' && first_branch == 0) {
            first_branch = sub;
            branch_name = name;
        }
        if (parent != first_branch || first_branch == 0)
            return;
        if (kept == 0) {
            path_id again = 0;
            EXPECT_EQ(path_createfolder(parent, name.c_str(), &again), 0);
            EXPECT_EQ(again, sub) << "path_createfolder of a folder with a walk ID gives that ID";
            kept = sub;
            kept_name = name;
        } else if (dropped == 0) {
            dropped = sub;
            dropped_name = name;
        }
    };
    walk.walk(top, root);
    EXPECT_EQ(walk.faults, 0) << walk.first_fault;
    EXPECT_EQ(walk.folders, total);
    ASSERT_NE(during, 0);
    ASSERT_NE(kept, 0);
    ASSERT_NE(dropped, 0);

    EXPECT_EQ(name_of(prefs), base + "/prefs");
    EXPECT_EQ(name_of(made), base + "/Made");
    EXPECT_EQ(name_of(before), base + "/elsewhere/before");
    EXPECT_EQ(name_of(during), base + "/elsewhere/during");
    EXPECT_EQ(name_of(kept), root + "/" + branch_name + "/" + kept_name);
    EXPECT_EQ(name_of(top), root);
    path_id id = 0;
    ASSERT_EQ(path_getpath(top, "link", &id), 0);
    EXPECT_EQ(id, before);
    ASSERT_EQ(preferences_path("", 0, &id), 0);
    EXPECT_EQ(id, prefs);

    std::string dropped_path = root + "/" + branch_name + "/" + dropped_name;
    EXPECT_NE(name_of(dropped), dropped_path) << "an early walk ID is reclaimed in such a walk";
    path_id branch = 0, fresh = 0;
    ASSERT_EQ(path_getpath(top, branch_name.c_str(), &branch), 0);
    ASSERT_EQ(path_getpath(branch, dropped_name.c_str(), &fresh), 0);
    EXPECT_EQ(name_of(fresh), dropped_path) << "a reclaimed folder gets a fresh ID";

    module_walk again;
    again.walk(top, root);
    EXPECT_EQ(again.faults, 0) << "a second walk of the tree: " << again.first_fault;
    EXPECT_EQ(again.folders, total);
    EXPECT_EQ(name_of(kept), root + "/" + branch_name + "/" + kept_name);
}

// One walk ID, held open while permanent IDs take every other: nothing can
// be reclaimed until its walk closes; then it is, and its folder forgotten.
TEST(HostPathsReclaim, IdsRunOutWhenAllArePermanentOrOpen)
{
    TempDir tmp = TempDir::in_memory();
    std::string flat = fs::canonical(tmp.path()).string() + "/flat";
    ASSERT_EQ(mkdir(flat.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((flat + "/w").c_str(), 0755), 0);
    const long folders = kMaxIds + 2;
    for (long i = 0; i < folders; ++i)
        ASSERT_EQ(mkdir((flat + "/" + numbered('p', i)).c_str(), 0755), 0);

    path_id top = folder_id(flat);
    folder_walk *top_walk = path_openfolder(top);
    ASSERT_NE(top_walk, nullptr);
    path_id w = 0;
    ASSERT_EQ(path_getpath(top, "w", &w), 0);
    folder_walk *held = path_openfolder(w);
    ASSERT_NE(held, nullptr);
    path_closefolder(top_walk);

    std::vector<path_id> permanent;
    long next = 0;
    for (; next < folders; ++next) {
        path_id id = 77;
        if (path_getpath(top, numbered('p', next).c_str(), &id) != 0) {
            EXPECT_EQ(id, 77) << "a failed call leaves the ID alone";
            break;
        }
        permanent.push_back(id);
    }
    ASSERT_LT(next, folders) << "the IDs never ran out";
    EXPECT_EQ(name_of(w), flat + "/w") << "an open walk's ID is not reclaimed";
    path_id none = 0;
    EXPECT_NE(path_createfolder(top, "more", &none), 0);
    folder_walk *top_again = path_openfolder(top);
    ASSERT_NE(top_again, nullptr);
    EXPECT_NE(path_getpath(top, numbered('p', next).c_str(), &none), 0) << "nothing to reclaim in a walk either";
    path_closefolder(top_again);

    path_closefolder(held);
    path_id reused = 0;
    ASSERT_EQ(path_getpath(top, numbered('p', next).c_str(), &reused), 0);
    EXPECT_EQ(reused, w) << "the closed walk's ID is the one reclaimed";
    EXPECT_EQ(name_of(reused), flat + "/" + numbered('p', next));
    EXPECT_NE(path_getpath(top, "w", &none), 0) << "w is forgotten, and only permanent IDs are left";

    long wrong = 0;
    for (size_t i = 0; i < permanent.size(); ++i)
        wrong += name_of(permanent[i]) != flat + "/" + numbered('p', long(i));
    EXPECT_EQ(wrong, 0);
}

// While one thread walks and reclaims, others read paths through any ID:
// each reads a whole path of some folder, or fails; never a freed one. Most
// reads aim at the IDs just after the walk's latest, the next ones to be
// reclaimed, so that a read racing a reclaim is met often.
TEST(HostPathsReclaim, ReadersOnOtherThreadsWhileWalkIdsAreReclaimed)
{
    TempDir tmp = TempDir::in_memory();
    std::string base = fs::canonical(tmp.path()).string();
    std::string root = base + "/tree";
    make_tree(root, 300, 250);
    path_id top = folder_id(root);
    // IDs that earlier cases of this process left keep their folders or
    // become folders of this tree.
    std::vector<std::string> earlier(kMaxIds + 1);
    for (long id = 1; id <= kMaxIds; ++id)
        earlier[size_t(id)] = name_of(path_id(id));

    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, reads{0};
    std::atomic<unsigned> latest{top};
    std::vector<std::thread> readers;
    for (unsigned seed = 1; seed <= 3; ++seed) {
        readers.emplace_back([&, seed] {
            unsigned state = seed;
            while (!done.load()) {
                state = state * 1103515245u + 12345u;
                unsigned pick = state >> 8;
                path_id id = pick % 4 ? path_id(latest.load() + 1 + pick / 4 % 4)
                                      : path_id(1 + pick / 4 % kMaxIds);
                char full[PATH_SIZE];
                if (path_topathname(id, "x", full) == 0) {
                    std::string text(full);
                    std::string folder = text.substr(0, text.size() - std::min<size_t>(2, text.size()));
                    bool whole = text.size() > 2 && text.compare(text.size() - 2, 2, "/x") == 0 &&
                                 (folder.rfind(base, 0) == 0 || folder == earlier[id]);
                    torn += !whole;
                }
                char name[NAME_SIZE];
                if (path_getname(id, name, nullptr) == 0)
                    torn += name[0] == '\0' && earlier[id] != "/";
                torn += name_of(top) != root;
                ++reads;
            }
        });
    }
    module_walk walk;
    walk.on_folder = [&](path_id, const std::string &, path_id sub) { latest = sub; };
    walk.walk(top, root);
    done = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(walk.faults, 0) << walk.first_fault;
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
