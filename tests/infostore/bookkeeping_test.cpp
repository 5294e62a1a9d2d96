// Which records a start-up or a post-scan import keeps, deletes and makes
// findable, against real info folders.
#include <chrono>
#include <thread>

#include "entry/vesper_fixture.h"
#include "fullscan/fullscan.h"
#include "infostore/infostore.h"

namespace vesper_test {
namespace {

// The tests lay out records, bundles and scan lists on disk before they run start-up or the
// import, because both work from what lies in the folders at that moment. They then compare the
// folders with what was laid out.
class BookkeepingTest : public VesperTest {
protected:
    // Records that no writer claims, beside files that are no records at all.
    void make_info_tree()
    {
        // Each of these carries its folder's own suffix and lies directly in that folder, yet no
        // bundle accounts for it. That makes them the only files here that a clean-up may delete.
        for (const char *stale : {"VSTs/Gone.vstinfo", "VSTs/Foo.vstinfo", "VST3s/Old.vst3info",
                                  "AudioUnits/Old.auinfo"})
            testsupport::write_file(folders.prefs / stale, "{}");
        // Each file fails one condition for being a record of its folder: a JSON list, a foreign
        // extension, a subfolder, or a VST3 suffix among the VST records.
        for (const char *kept : {"VSTs/_Blacklisted.json", "VSTs/notes.txt", "VSTs/Sub/Inner.vstinfo",
                                 "VSTs/Misfiled.vst3info", "AudioUnits/_Blacklisted.json"})
            testsupport::write_file(folders.prefs / kept, "{}");
        make_bundle(local("VST") / "foo.vst");   // claims foo.vstinfo, not Foo.vstinfo
    }
    // Must name the same files as the second loop of make_info_tree, so change the two lists
    // together.
    static std::vector<std::string> kept_files()
    {
        return {"VSTs/Misfiled.vst3info", "VSTs/Sub/Inner.vstinfo", "VSTs/_Blacklisted.json",
                "VSTs/notes.txt", "AudioUnits/_Blacklisted.json"};
    }
    // Asks the host's search path rather than the disk, so a record that exists gives an empty
    // result until its folder has been added to the path.
    std::string locate(const char *name)
    {
        path_id folder = 0;
        char fullpath[PATH_SIZE] = "";
        if (path_locatefile(name, &folder, fullpath) != 0)
            return "";
        return fullpath;
    }
    void write_known_plugins(const char *file, const std::string &plugins)
    {
        testsupport::write_file(folders.prefs / file,
                                "<?xml version=\"1.0\"?>\n<KNOWNPLUGINS>\n" + plugins + "</KNOWNPLUGINS>\n");
    }
    // The uid is hexadecimal: "1a" is 1 * 16 + 10 = 26, the plug_id that the post-scan test
    // expects in the record.
    static constexpr const char *kPluginX =
        "<PLUGIN name=\"X\" format=\"VST\" category=\"Effect\" manufacturer=\"M\" file=\"/x/X.vst\" uid=\"1a\"/>\n";
};

TEST_F(BookkeepingTest, FastScanDeletesOnlyUnclaimedRecords)
{
    make_info_tree();
    load_module();
    EXPECT_EQ(startup(), 0);

    for (const char *gone : {"VSTs/Gone.vstinfo", "VSTs/Foo.vstinfo", "VST3s/Old.vst3info", "AudioUnits/Old.auinfo"})
        EXPECT_FALSE(fs::exists(folders.prefs / gone)) << gone;
    for (const std::string &kept : kept_files())
        EXPECT_TRUE(fs::exists(folders.prefs / kept)) << kept;
    // Written during this run, so never on a list: it survives the clean-up.
    EXPECT_TRUE(read_record(info("VSTs"), "foo.vstinfo").read);
}

TEST_F(BookkeepingTest, CompleteScanningTouchesNoRecordAndAsksForAFullScan)
{
    make_info_tree();
    // With the folder gone, the check further down can tell that start-up creates it even in this
    // mode.
    fs::remove_all(info("VST3s"));
    // No scanner to be found: the requested scan ends at once with its message.
    setenv("VELK_APP", (tmp / "no-such-app").c_str(), 1);
    load_module();
    set_scanmode(1);
    // Taken right before start-up, so the comparison covers start-up alone and not the loading of
    // the module.
    auto before = snapshot(info("VSTs"));

    EXPECT_EQ(startup(), 0);
    EXPECT_EQ(snapshot(info("VSTs")), before);
    EXPECT_TRUE(names(info("VST3s")).empty());   // created where missing, nothing in it
    EXPECT_TRUE(fs::exists(info("AudioUnits") / "Old.auinfo"));
    EXPECT_EQ(locate("Gone.vstinfo"), fs::canonical(info("VSTs") / "Gone.vstinfo").string());
    EXPECT_EQ(locate("Old.auinfo"), fs::canonical(info("AudioUnits") / "Old.auinfo").string());

    // Start-up has only queued the scan request; nothing of it runs until the queue is worked off
    // here.
    EXPECT_GE(host_run_queued(), 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for both the message and the cleared flag, since either may come first. The queue is
    // run again in each round for work that arrives meanwhile, and the deadline turns a scan that
    // never ends into a failure instead of a hang.
    while ((console.count_containing("could not locate VelkPlugInScanner") == 0 || g_infullscan) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        host_run_queued();
    }
    EXPECT_EQ(console.count_containing("could not locate VelkPlugInScanner"), 1);
    EXPECT_EQ(g_infullscan, 0);
    // The bundle foo.vst is there, so a missing record shows that no fast scan ran in place of the
    // full one.
    EXPECT_FALSE(fs::exists(info("VSTs") / "foo.vstinfo"));
}

TEST_F(BookkeepingTest, InfoFoldersAreCreatedAndSearched)
{
    make_bundle(local("VST") / "Foo.vst");
    load_module();
    // Not found before start-up, which proves that the later hit comes from start-up and not from
    // loading the module.
    EXPECT_EQ(locate("Foo.vstinfo"), "");
    EXPECT_EQ(startup(), 0);
    for (const char *folder : {"VSTs", "VST3s", "AudioUnits"})
        EXPECT_TRUE(fs::is_directory(info(folder))) << folder;
    EXPECT_EQ(locate("Foo.vstinfo"), fs::canonical(info("VSTs") / "Foo.vstinfo").string());
}

// A guard file left behind means the scanner died while probing: its list is
// not imported, and what only the list claimed is stale.
TEST_F(BookkeepingTest, ImportRunsOnlyWithoutGuardFile)
{
    // The round without a guard must come first, as it is the one that loads the module. The
    // second round reuses the loaded module with fresh folders, which is why both go through
    // startup_again().
    for (bool guard : {false, true}) {
        SCOPED_TRACE(guard ? "guard file present" : "no guard file");
        TempDir root;
        folders = testsupport::use_host_folders(root.path());
        write_known_plugins("VST_Scanned_64.xml", kPluginX);
        if (guard)
            testsupport::write_file(folders.prefs / "VST_Dead_64.txt", "X\n");
        // Agrees with kPluginX in name, manufacturer, path and category, so the import finds
        // nothing to change and the snapshot can prove that the file was not rewritten.
        write_record(info("VSTs"), "X.vstinfo",
                     {{"plug_name", "X"}, {"manu_name", "M"}, {"juce_id", "/x/X.vst"}, {"category", "Effect"}});
        auto before = snapshot(info("VSTs"));

        if (!guard)
            load_module();
        EXPECT_EQ(startup_again(), 0);
        if (guard) {
            EXPECT_FALSE(fs::exists(info("VSTs") / "X.vstinfo"));
        } else {
            EXPECT_EQ(snapshot(info("VSTs")), before);   // kept untouched, not rewritten
        }
    }
}

TEST_F(BookkeepingTest, PostScanImportKeepsOnlyWhatTheListNames)
{
    write_known_plugins("VST_Scanned_64.xml", kPluginX);
    testsupport::write_file(info("VSTs") / "FastOnly.vstinfo", "{}");
    // There is no scan list at all for VST3, and its folder is still emptied: without a list, no
    // record is claimed.
    testsupport::write_file(info("VST3s") / "NoList.vst3info", "{}");
    load_module();

    // Called directly, without start-up before it. That is why the record is not on the search
    // path and g_done is still 0 at the end.
    vesper_finishscan_fn(nullptr, nullptr, 0, nullptr);

    EXPECT_EQ(names(info("VSTs")), std::vector<std::string>{"X.vstinfo"});
    EXPECT_TRUE(names(info("VST3s")).empty());
    Record x = read_record(info("VSTs"), "X.vstinfo");
    EXPECT_EQ(x.longs["plug_id"], 26);
    EXPECT_EQ(locate("X.vstinfo"), "");   // the search path is start-up's business
    EXPECT_EQ(g_done, 0);
}

}  // namespace
}  // namespace vesper_test
