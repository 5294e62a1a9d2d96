// The VST and VST3 folder scan, through start-up, over real folder trees.
#include "entry/vesper_fixture.h"

#include <pwd.h>
#include <unistd.h>

namespace vesper_test {
namespace {

class VstScanTest : public VesperTest {
protected:
    // Bundles in both domains, with names and places that test each rule.
    void make_tree()
    {
        for (const char *bundle : {"Foo.vst", "Acme/Bar.vst", "Acme/Sub/Baz.vst", "Inner/VST/Qux.vst",
                                   "Foo.bar.vst", "Upper.VST", "Other.vst3", "Plain/Nothing"})
            make_bundle(local("VST") / bundle);
        testsupport::write_file(local("VST") / "file.vst", "not a bundle");
        for (const char *bundle : {"Acme/Three.vst3", "VST3/Four.vst3", "Misplaced.vst"})
            make_bundle(local("VST3") / bundle);
        for (const char *bundle : {"Acme/Foo.vst", "User.vst"})
            make_bundle(user("VST") / bundle);
    }
};

TEST_F(VstScanTest, RecordsFromNamesAlone)
{
    make_tree();
    load_module();
    EXPECT_EQ(startup(), 0);

    EXPECT_EQ(names(info("VSTs")), (std::vector<std::string>{"Bar.vstinfo", "Baz.vstinfo", "Foo.bar.vstinfo",
                                                              "Foo.vstinfo", "Qux.vstinfo", "User.vstinfo"}));
    EXPECT_EQ(names(info("VST3s")), (std::vector<std::string>{"Four.vst3info", "Three.vst3info"}));

    struct Expected {
        const char *folder, *file, *plug, *manu;
        fs::path bundle;
    };
    const Expected expected[] = {
        {"VSTs", "Foo.vstinfo", "Foo", "", local("VST") / "Foo.vst"},   // the local walk wins
        {"VSTs", "Bar.vstinfo", "Bar", "Acme", local("VST") / "Acme/Bar.vst"},
        {"VSTs", "Baz.vstinfo", "Baz", "Sub", local("VST") / "Acme/Sub/Baz.vst"},
        {"VSTs", "Qux.vstinfo", "Qux", "", local("VST") / "Inner/VST/Qux.vst"},
        {"VSTs", "Foo.bar.vstinfo", "Foo.bar", "", local("VST") / "Foo.bar.vst"},
        {"VSTs", "User.vstinfo", "User", "", user("VST") / "User.vst"},
        {"VST3s", "Three.vst3info", "Three", "Acme", local("VST3") / "Acme/Three.vst3"},
        {"VST3s", "Four.vst3info", "Four", "", local("VST3") / "VST3/Four.vst3"},
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.file);
        Record r = read_record(info(e.folder), e.file);
        ASSERT_TRUE(r.read);
        EXPECT_EQ(r.keys, (std::vector<std::string>{"juce_id", "plug_name", "manu_name"}));
        EXPECT_EQ(r.strings["plug_name"], e.plug);
        EXPECT_EQ(r.strings["manu_name"], e.manu);
        EXPECT_EQ(r.strings["juce_id"], fs::canonical(e.bundle).string());
    }
}

TEST_F(VstScanTest, SecondStartupOverAnUnchangedTreeWritesNoFile)
{
    make_tree();
    load_module();
    EXPECT_EQ(startup(), 0);
    auto before = snapshot(folders.prefs);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(startup_again(), 0);
    EXPECT_EQ(snapshot(folders.prefs), before);
}

TEST_F(VstScanTest, CompleteRecordIsKeptIncompleteOneRewritten)
{
    make_bundle(local("VST") / "Acme/Foo.vst");
    make_bundle(local("VST") / "Acme/Bar.vst");
    // Out of date but complete: left alone. Missing juce_id: built again.
    write_record(info("VSTs"), "Foo.vstinfo", {{"juce_id", "/moved/Foo.vst"}, {"plug_name", "Old"}, {"manu_name", "Old"}});
    write_record(info("VSTs"), "Bar.vstinfo", {{"plug_name", "Bar"}, {"manu_name", "Acme"}});
    auto foo_before = snapshot(info("VSTs"))[(info("VSTs") / "Foo.vstinfo").string()];
    load_module();
    EXPECT_EQ(startup(), 0);

    EXPECT_EQ(snapshot(info("VSTs"))[(info("VSTs") / "Foo.vstinfo").string()], foo_before);
    EXPECT_EQ(read_record(info("VSTs"), "Foo.vstinfo").strings["juce_id"], "/moved/Foo.vst");
    Record bar = read_record(info("VSTs"), "Bar.vstinfo");
    EXPECT_EQ(bar.keys, (std::vector<std::string>{"juce_id", "plug_name", "manu_name"}));
    EXPECT_EQ(bar.strings["juce_id"], fs::canonical(local("VST") / "Acme/Bar.vst").string());
}

// Each walk of the folder that holds S.vst tries to write S.vstinfo, where a
// folder of that name stands in the way; the messages count the walks.
TEST_F(VstScanTest, LinkedFoldersAreWalkedOnce)
{
    struct Layout {
        const char *what;
        void (*build)(VstScanTest *t, const fs::path &root);
        long walks;
    };
    const Layout layouts[] = {
        {"two links to one folder",
         [](VstScanTest *t, const fs::path &root) {
             make_bundle(root / "shared/S.vst");
             fs::create_directory_symlink(root / "shared", t->local("VST") / "A");
             fs::create_directory_symlink(root / "shared", t->local("VST") / "B");
         },
         1},
        {"a cycle back to the top",
         [](VstScanTest *t, const fs::path &) {
             make_bundle(t->local("VST") / "Loop/S.vst");
             fs::create_directory_symlink(t->local("VST"), t->local("VST") / "Loop/back");
             fs::create_directory_symlink(t->local("VST") / "Loop", t->local("VST") / "Loop/self");
         },
         1},
        {"the user folder is the local one: each top folder is walked",
         [](VstScanTest *t, const fs::path &) {
             make_bundle(t->local("VST") / "S.vst");
             testsupport::make_dirs(t->user("VST").parent_path());
             fs::create_directory_symlink(t->local("VST"), t->user("VST"));
         },
         2},
        {"a link to a folder that the walk also reaches plainly",
         [](VstScanTest *t, const fs::path &) {
             make_bundle(t->local("VST") / "Real/Deep/S.vst");
             fs::create_directory_symlink(t->local("VST") / "Real/Deep", t->local("VST") / "Shortcut");
         },
         1},
        {"a link up to a folder that is being walked",
         [](VstScanTest *t, const fs::path &) {
             make_bundle(t->local("VST") / "A/S.vst");
             testsupport::make_dirs(t->local("VST") / "A/B");
             fs::create_directory_symlink(t->local("VST") / "A", t->local("VST") / "A/B/up");
         },
         1},
        {"a link out of the tree, and a link inside the target to its own sub-folder",
         [](VstScanTest *t, const fs::path &root) {
             make_bundle(root / "outside/Sub/S.vst");
             fs::create_directory_symlink(root / "outside", t->local("VST") / "Out");
             fs::create_directory_symlink(root / "outside/Sub", root / "outside/again");
         },
         1},
    };
    bool loaded = false;
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.what);
        TempDir root;
        folders = testsupport::use_host_folders(root.path());
        testsupport::make_dirs(local("VST"));
        layout.build(this, root.path());
        testsupport::make_dirs(info("VSTs") / "S.vstinfo");
        long before = console.count_containing("could not write scanned VST plugin: S.vstinfo");
        if (!loaded) {
            load_module();
            loaded = true;
        }
        EXPECT_EQ(startup_again(), 0);
        EXPECT_EQ(console.count_containing("could not write scanned VST plugin: S.vstinfo") - before, layout.walks);
    }
}

// A chain of linked folders, each new to the walk, nests as deep as there are
// path IDs: the walk stops at a depth of its own and says so, and finds what
// lies above that depth.
TEST_F(VstScanTest, ChainedLinkedFoldersEndAtADepthWithAConsoleLine)
{
    TempDir chain;
    const int links = 300;
    for (int i = 0; i < links; ++i)
        testsupport::make_dirs(chain / std::to_string(i));
    for (int i = 0; i + 1 < links; ++i)
        fs::create_directory_symlink(chain / std::to_string(i + 1), chain / std::to_string(i) / "next");
    make_bundle(chain / "5" / "Shallow.vst");
    make_bundle(chain / "299" / "Deep.vst");
    // The folder that the chain reaches at the bound is still walked by a
    // short way to it, which the user folder's walk takes after the local one.
    make_bundle(chain / "128" / "Bound.vst");
    testsupport::make_dirs(local("VST"));
    testsupport::make_dirs(user("VST"));
    fs::create_directory_symlink(chain / "0", local("VST") / "chain");
    fs::create_directory_symlink(chain / "128", user("VST") / "shortcut");

    // What lies past the bound is not seen, so nothing of the format is stale.
    write_record(info("VSTs"), "Gone.vstinfo", {{"juce_id", "/gone"}, {"plug_name", "Gone"}, {"manu_name", ""}});

    load_module();
    EXPECT_EQ(startup(), 0);
    EXPECT_EQ(names(info("VSTs")),
              (std::vector<std::string>{"Bound.vstinfo", "Gone.vstinfo", "Shallow.vstinfo"}));
    // Said once, of the first way down the chain to meet the bound.
    EXPECT_EQ(console.count_containing("could not be scanned completely"), 1);
    EXPECT_EQ(console.count_containing("vesper: the VST plug-in folders could not be scanned completely (folders "
                                       "nest deeper than 128 levels at " +
                                       (fs::canonical(chain / "127") / "next").string() +
                                       "); no VST record is deleted this time"),
              1);
}

// The maker folder names the manufacturer by the name the walk entered it
// under: a linked maker folder by the link's name, a linked top folder by
// the format's own folder name.
TEST_F(VstScanTest, LinkedFoldersTakeTheirNamesFromTheWalk)
{
    make_bundle(tmp / "wrapped-vst/Top.vst");
    make_bundle(tmp / "acme-1.2/Foo.vst");
    testsupport::make_dirs(local("VST").parent_path());
    fs::create_directory_symlink(tmp / "wrapped-vst", local("VST"));
    fs::create_directory_symlink(tmp / "acme-1.2", tmp / "wrapped-vst/Acme");
    load_module();
    EXPECT_EQ(startup(), 0);

    EXPECT_EQ(names(info("VSTs")), (std::vector<std::string>{"Foo.vstinfo", "Top.vstinfo"}));
    EXPECT_EQ(read_record(info("VSTs"), "Top.vstinfo").strings["manu_name"], "");
    Record foo = read_record(info("VSTs"), "Foo.vstinfo");
    EXPECT_EQ(foo.strings["manu_name"], "Acme");
    EXPECT_EQ(foo.strings["juce_id"], fs::canonical(tmp / "acme-1.2/Foo.vst").string());
}

// Latin-1 names in the root, the maker folder and the bundle: the record is
// written with U+FFFD for each such byte, and the next start-up keeps it.
TEST_F(VstScanTest, NamesThatAreNotUtf8GetTheirRecord)
{
    const std::string fffd = "\xEF\xBF\xBD";
    fs::path root = tmp / "ra\xEDz";
    folders = testsupport::use_host_folders(root);
    make_bundle(local("VST") / "M\xFCller" / "Caf\xE9.vst");
    load_module();
    EXPECT_EQ(startup(), 0);

    const std::string file = "Caf" + fffd + ".vstinfo";
    ASSERT_EQ(names(info("VSTs")), std::vector<std::string>{file});
    Record r = read_record(info("VSTs"), file);
    EXPECT_EQ(r.strings["plug_name"], "Caf" + fffd);
    EXPECT_EQ(r.strings["manu_name"], "M" + fffd + "ller");
    std::string expected_id = fs::canonical(local("VST")).string();
    for (size_t at; (at = expected_id.find('\xED')) != std::string::npos;)
        expected_id.replace(at, 1, fffd);
    EXPECT_EQ(r.strings["juce_id"], expected_id + "/M" + fffd + "ller/Caf" + fffd + ".vst");
    EXPECT_EQ(console.count_containing("could not"), 0);

    auto before = snapshot(folders.prefs);
    EXPECT_EQ(startup_again(), 0);
    EXPECT_EQ(snapshot(folders.prefs), before);
}

// With every path ID taken, the walk cannot reach the folders below its top
// folders, nor the VST3 top folder at all: records of those formats stay,
// even those that nothing claims, and each format says why once.
TEST_F(VstScanTest, AWalkThatCannotFinishDeletesNothing)
{
    make_bundle(local("VST") / "Top.vst");
    make_bundle(local("VST") / "Acme/Inner.vst");
    make_bundle(local("VST3") / "Three.vst3");
    write_record(info("VSTs"), "Gone.vstinfo", {{"juce_id", "/gone"}, {"plug_name", "Gone"}, {"manu_name", ""}});
    write_record(info("VST3s"), "Gone.vst3info", {{"juce_id", "/gone"}, {"plug_name", "Gone"}, {"manu_name", ""}});
    testsupport::make_dirs(info("AudioUnits"));
    load_module();
    // The folders that start-up asks for by name get their IDs first.
    path_id prefs = 0;
    ASSERT_EQ(preferences_path("", 1, &prefs), 0);
    for (const char *folder : {"VSTs", "VST3s", "AudioUnits"}) {
        path_id id = 0;
        ASSERT_EQ(path_getpath(prefs, folder, &id), 0);
    }
    ASSERT_EQ(folder_id(local("VST")) != 0, true);
    // Folders named outside a walk keep their IDs for the process.
    TempDir filler = TempDir::in_memory();
    const long width = 257;
    for (long i = 0; i < width; ++i)
        for (long j = 0; j < width; ++j)
            ASSERT_EQ(mkdir((filler / std::to_string(i) / std::to_string(j)).c_str(), 0755) == 0 ||
                          (mkdir((filler / std::to_string(i)).c_str(), 0755) == 0 &&
                           mkdir((filler / std::to_string(i) / std::to_string(j)).c_str(), 0755) == 0),
                      true);
    bool ran_out = false;
    path_id top = folder_id(filler.path());
    for (long i = 0; i < width && !ran_out; ++i) {
        path_id outer = 0;
        ran_out = path_getpath(top, std::to_string(i).c_str(), &outer) != 0;
        for (long j = 0; j < width && !ran_out; ++j) {
            path_id inner = 0;
            ran_out = path_getpath(outer, std::to_string(j).c_str(), &inner) != 0;
        }
    }
    ASSERT_TRUE(ran_out) << "path IDs never run out";

    EXPECT_EQ(startup(), 0);
    EXPECT_TRUE(fs::exists(info("VSTs") / "Gone.vstinfo"));
    EXPECT_TRUE(fs::exists(info("VSTs") / "Top.vstinfo"));
    EXPECT_TRUE(fs::exists(info("VST3s") / "Gone.vst3info"));
    EXPECT_EQ(console.count_containing("vesper: the VST plug-in folders could not be scanned completely (no path ID for " +
                                       (fs::canonical(local("VST")) / "Acme").string() +
                                       "); no VST record is deleted this time"),
              1);
    EXPECT_EQ(console.count_containing("vesper: the VST3 plug-in folders could not be scanned completely (no path ID "
                                       "for the local plug-in folder); no VST3 record is deleted this time"),
              1);
}

// File modes stop only a process that is not root. As root, the start-up
// runs with the effective user nobody for the span of this object (the saved
// user stays root, which takes it back), over a tree that nobody owns and
// can reach.
class AsNobody {
public:
    explicit AsNobody(const fs::path &tree)
    {
        if (geteuid() != 0)
            return;
        const passwd *nobody = getpwnam("nobody");
        if (!nobody) {
            unavailable = "no user nobody to run the start-up as";
            return;
        }
        EXPECT_EQ(chmod(tree.c_str(), 0711), 0);
        EXPECT_EQ(lchown(tree.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        for (const auto &entry : fs::recursive_directory_iterator(tree))
            EXPECT_EQ(lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0) << entry.path();
        switched_ = seteuid(nobody->pw_uid) == 0;
        if (!switched_)
            unavailable = std::string("cannot become nobody: ") + strerror(errno);
    }
    ~AsNobody()
    {
        if (switched_) {
            EXPECT_EQ(seteuid(0), 0);
        }
    }
    AsNobody(const AsNobody &) = delete;
    AsNobody &operator=(const AsNobody &) = delete;

    std::string unavailable;

private:
    bool switched_ = false;
};

// A folder of the walk that exists but cannot be opened, at any depth, hides
// the plug-ins in it: that format's start-up deletes none of its records,
// not even a stale one, and says once which folder and why; the other
// format's stale record goes. Readable again, the next start-up deletes the
// stale record and says nothing.
TEST_F(VstScanTest, AFolderThatCannotBeOpenedDeletesNothingOfItsFormat)
{
    struct Case {
        const char *what, *format, *folder;   // the folder of mode 000, below the format's top folder
    };
    const Case cases[] = {
        {"a folder below a maker folder", "VST", "Acme/Sub"},
        {"a maker folder", "VST", "Acme"},
        {"the top plug-in folder", "VST", ""},
        {"the top VST3 folder", "VST3", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        folders = testsupport::use_host_folders(root.path());
        for (const char *bundle : {"Top.vst", "Acme/Bar.vst", "Acme/Sub/Baz.vst"})
            make_bundle(local("VST") / bundle);
        make_bundle(local("VST3") / "Acme/Three.vst3");
        const bool vst = std::string(c.format) == "VST";
        const fs::path own = info(vst ? "VSTs" : "VST3s"), other = info(vst ? "VST3s" : "VSTs");
        const fs::path closed = local(c.format) / c.folder;

        AsNobody nobody(root.path());
        if (!nobody.unavailable.empty())
            GTEST_SKIP() << nobody.unavailable;
        if (&c == cases)
            load_module();
        EXPECT_EQ(startup_again(), 0);
        const std::vector<std::string> own_all = names(own), other_all = names(other);
        ASSERT_EQ(own_all.size(), vst ? 3u : 1u);
        for (const fs::path &folder : {own, other})
            write_record(folder, folder == info("VSTs") ? "Gone.vstinfo" : "Gone.vst3info",
                         {{"juce_id", "/gone"}, {"plug_name", "Gone"}, {"manu_name", ""}});
        std::vector<std::string> own_with_gone = own_all;
        own_with_gone.push_back(vst ? "Gone.vstinfo" : "Gone.vst3info");
        std::sort(own_with_gone.begin(), own_with_gone.end());

        ASSERT_EQ(chmod(closed.c_str(), 0), 0);
        {
            std::lock_guard<std::mutex> lock(console.mutex);
            console.lines.clear();
        }
        EXPECT_EQ(startup_again(), 0);
        EXPECT_EQ(names(own), own_with_gone);
        EXPECT_EQ(names(other), other_all);
        EXPECT_EQ(console.count_containing("could not be scanned completely"), 1);
        EXPECT_EQ(console.count_containing("vesper: the " + std::string(c.format) +
                                           " plug-in folders could not be scanned completely (cannot open " +
                                           fs::canonical(closed).string() + ": Permission denied); no " + c.format +
                                           " record is deleted this time"),
                  1);

        ASSERT_EQ(chmod(closed.c_str(), 0755), 0);
        EXPECT_EQ(startup_again(), 0);
        EXPECT_EQ(names(own), own_all);
        EXPECT_EQ(console.count_containing("could not be scanned completely"), 1);
    }
}

// Sample libraries and presets inside plug-in folders: a tree of more folders
// than there are path IDs is walked to its end, and the stale record goes.
TEST_F(VstScanTest, AWalkOverMoreFoldersThanPathIdsFinishes)
{
    TempDir memory = TempDir::in_memory();
    folders = testsupport::use_host_folders(memory.path());
    const long libraries = 400, folders_each = 250;   // 100,400 folders
    std::vector<std::string> expected;
    for (long i = 0; i < libraries; ++i) {
        fs::path library = local("VST3") / ("Library " + std::to_string(i));
        testsupport::make_dirs(library);
        for (long j = 0; j < folders_each; ++j)
            ASSERT_EQ(mkdir((library / std::to_string(j)).c_str(), 0755), 0);
        std::string name = "P" + std::to_string(i);
        make_bundle(library / std::to_string(i % folders_each) / (name + ".vst3"));
        expected.push_back(name + ".vst3info");
    }
    write_record(info("VST3s"), "Stale.vst3info", {{"juce_id", "/gone"}, {"plug_name", "Stale"}, {"manu_name", ""}});
    load_module();
    EXPECT_EQ(startup(), 0);

    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(info("VST3s")), expected);
    EXPECT_EQ(console.count_containing("could not be scanned completely"), 0);
    EXPECT_EQ(read_record(info("VST3s"), "P399.vst3info").strings["manu_name"], "149");
}

}  // namespace
}  // namespace vesper_test
