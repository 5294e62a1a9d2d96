// Names through the whole chain, scanner, known-plug-ins file, import and
// listing, over fixture plug-ins: a name cut by the VST 2 field comes out
// whole, and plug-ins that share a name and category come out as distinct
// records, under the same names whatever order the scan took.
#include "scanner_tree.h"

#include <chrono>

using namespace scannertest;
namespace fs = std::filesystem;

namespace {

// A copy of library as dir/<bundle>.vst/Contents/x86_64-linux/<bundle>.so.
fs::path wrap(const fs::path &dir, const std::string &bundle, const fs::path &library)
{
    fs::path bin = dir / (bundle + ".vst") / "Contents/x86_64-linux";
    fs::create_directories(bin);
    fs::copy_file(library, bin / (bundle + ".so"));
    return dir / (bundle + ".vst");
}

testsupport::RunResult velkhost_scan(const ScanTree &tree, const std::string &mode, int jobs)
{
    return testsupport::run(testsupport::velkhost_command({"--yes", "scan", mode}), tree.scan_env(jobs, 1));
}

// file -> the attribute of every PLUGIN of a known-plug-ins file.
std::map<std::string, std::string> by_file(const KnownFile &known, const std::string &attribute)
{
    std::map<std::string, std::string> out;
    for (const Attrs &p : known.plugins)
        out[p.at("file")] = p.count(attribute) ? p.at(attribute) : "";
    return out;
}

std::vector<std::string> files_in_order(const KnownFile &known)
{
    std::vector<std::string> out;
    for (const Attrs &p : known.plugins)
        out.push_back(p.at("file"));
    return out;
}

void set_mtime_ahead(const fs::path &path, int seconds)
{
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
}

}  // namespace

TEST(ScannerDistinctNames, ANameCutByTheFieldIsWrittenAndListedWhole)
{
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";
    ScanTree tree;
    tree.add_vst("LongName", fixture("LongName"));
    tree.add_vst("TestEcho", fixture("TestEcho"));
    auto scan = velkhost_scan(tree, "full", 4);
    ASSERT_EQ(scan.status, 0) << scan.err;

    KnownFile vst = tree.known("VST_Scanned_64.xml");
    const Attrs *whole = vst.find("Sidechain Test Compressor Stereo x8");
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->at("descriptiveName"), "Velk Sidechain Test Compressor Stereo x8 [VST]");
    EXPECT_EQ(whole->count("probedName"), 0u);
    EXPECT_EQ(listed({"list", "vst", "effects"}, "plug_vst"),
              (std::set<std::string> {"Sidechain Test Compressor Stereo x8", "TestEcho"}));
}

// One library in two bundles, two plug-ins that give one name, and one
// bundle in each domain: five records, each told apart by the first word of
// the documented order that is its own.
TEST(ScannerDistinctNames, PluginsSharingANameAreListedApartAndKeepTheirNamesInAnyScanOrder)
{
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";
    ScanTree tree;
    fs::path user_vst = tree.folders.user_root / "Library/Audio/Plug-Ins/VST";
    const std::string a = wrap(tree.vst_dir, "SharedA", fixture("SharedA")).string();
    const std::string a2 = wrap(tree.vst_dir, "SharedA2", fixture("SharedA")).string();
    const std::string b = wrap(tree.vst_dir, "SharedB", fixture("SharedB")).string();
    const std::string echo = wrap(tree.vst_dir, "TestEcho", fixture("TestEcho")).string();
    const std::string user_echo = wrap(user_vst, "TestEcho", fixture("TestEcho")).string();
    ASSERT_LT(echo, user_echo);   // the group's order: the local copy first

    const std::map<std::string, std::string> expected = {
        {a, "Shared Name (SharedA)"},
        {a2, "Shared Name (SharedA2)"},
        {b, "Shared Name (SharedB Product)"},
        {echo, "TestEcho"},
        {user_echo, "TestEcho (2)"},
    };
    const std::set<std::string> expected_listing = {"Shared Name (SharedA)", "Shared Name (SharedA2)",
                                                    "Shared Name (SharedB Product)", "TestEcho",
                                                    "TestEcho (2)"};

    // One probe at a time: the list is in walk order.
    auto scan = velkhost_scan(tree, "full", 1);
    ASSERT_EQ(scan.status, 0) << scan.err;
    KnownFile first = tree.known("VST_Scanned_64.xml");
    EXPECT_EQ(by_file(first, "name"), expected);
    EXPECT_EQ(by_file(first, "probedName"),
              (std::map<std::string, std::string> {
                  {a, "Shared Name"}, {a2, "Shared Name"}, {b, "Shared Name"}, {echo, ""}, {user_echo, "TestEcho"}}));
    EXPECT_EQ(listed({"list", "vst", "effects"}, "plug_vst"), expected_listing);

    // Eight at once: the probes end in any order.
    scan = velkhost_scan(tree, "full", 8);
    ASSERT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(by_file(tree.known("VST_Scanned_64.xml"), "name"), expected);
    EXPECT_EQ(listed({"list", "vst", "effects"}, "plug_vst"), expected_listing);

    // Changed bundles are probed again and go to the end of the list, the
    // local copy of TestEcho now after the user's; the others are read back
    // from the file, so their names are recomputed from the probed ones.
    set_mtime_ahead(a, 10);
    set_mtime_ahead(echo, 10);
    scan = velkhost_scan(tree, "default", 1);
    ASSERT_EQ(scan.status, 0) << scan.err;
    KnownFile reordered = tree.known("VST_Scanned_64.xml");
    std::vector<std::string> order = files_in_order(reordered);
    ASSERT_EQ(order.size(), 5u);
    // (The order before depends on which of the eight probes ended first.)
    EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()), (std::vector<std::string> {a, echo}));
    EXPECT_EQ(by_file(reordered, "name"), expected);
    EXPECT_EQ(listed({"list", "vst", "effects"}, "plug_vst"), expected_listing);

    // Twins gone: the plug-ins left no longer collide and get their plain
    // names back, and the records of the old names go.
    fs::remove_all(a2);
    fs::remove_all(b);
    fs::remove_all(user_echo);
    scan = velkhost_scan(tree, "default", 1);
    ASSERT_EQ(scan.status, 0) << scan.err;
    KnownFile alone = tree.known("VST_Scanned_64.xml");
    EXPECT_EQ(by_file(alone, "name"), (std::map<std::string, std::string> {{a, "Shared Name"}, {echo, "TestEcho"}}));
    EXPECT_EQ(by_file(alone, "probedName"), (std::map<std::string, std::string> {{a, ""}, {echo, ""}}));
    EXPECT_EQ(listed({"list", "vst", "effects"}, "plug_vst"), (std::set<std::string> {"Shared Name", "TestEcho"}));
}

// Classes of one VST3 bundle with one name and category are told apart by
// their ids; a bundle of another name by its bundle name.
TEST(ScannerDistinctNames, ClassesOfOneVst3BundleSharingANameAreListedApart)
{
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";
    ScanTree tree;
    const char *two_classes = R"({"Name": "Dup", "Factory Info": {"Vendor": "Dup Maker"},
        "Classes": [
            {"CID": "0123456789ABCDEF0011223344556677", "Category": "Audio Module Class",
             "Name": "Dup", "Sub Categories": ["Fx", "Delay"]},
            {"CID": "76543210FEDCBA987766554433221100", "Category": "Audio Module Class",
             "Name": "Dup", "Sub Categories": ["Fx", "Delay"]}]})";
    const char *one_class = R"({"Name": "Dup", "Factory Info": {"Vendor": "Dup Maker"},
        "Classes": [{"CID": "00112233445566778899AABBCCDDEEFF", "Category": "Audio Module Class",
                     "Name": "Dup", "Sub Categories": ["Fx", "Delay"]}]})";
    // The binaries would crash if they were loaded: the descriptions are read.
    fs::path dup = tree.add_vst3("Dup", fixture("CrashEntry"));
    fs::path other = tree.add_vst3("Other", fixture("CrashEntry"));
    testsupport::write_file(dup / "Contents/Resources/moduleinfo.json", two_classes);
    testsupport::write_file(other / "Contents/Resources/moduleinfo.json", one_class);
    auto scan = velkhost_scan(tree, "full", 4);
    ASSERT_EQ(scan.status, 0) << scan.err;

    KnownFile vst3 = tree.known("VST3_Scanned_64.xml");
    ASSERT_EQ(vst3.plugins.size(), 3u);
    std::set<std::string> expected;
    for (const Attrs &p : vst3.plugins) {
        EXPECT_EQ(p.at("probedName"), "Dup");
        EXPECT_EQ(p.at("category"), "Fx|Delay");
        expected.insert(p.at("file") == dup.string() ? "Dup (" + p.at("uid") + ")" : "Dup (Other)");
    }
    EXPECT_EQ(vst3.names(), expected);
    EXPECT_EQ(expected.size(), 3u);
    EXPECT_EQ(listed({"list", "vst3", "effects"}, "plug_vst3"), expected);
}
