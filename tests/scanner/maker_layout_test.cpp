// The layout people keep: Plug-Ins/VST/<Maker>/<Name>.vst, the maker folder
// and the bundle named as the plug-in reports them. The fast start-up
// records each bundle from its names alone; the full scan that follows must
// still give every record what the scanner found, its category first.
#include "scanner_tree.h"

#include <unistd.h>

#include <sstream>

using namespace scannertest;
namespace fs = std::filesystem;

namespace {

// A Debian plug-in: its binary, and its format's words.
struct Plugin {
    fs::path binary;
    bool vst3;
};

// Every VST 2 shared object in Debian's folders (links followed), and each
// VST 3 bundle's Linux binary. What is no plug-in the scanner leaves out.
std::vector<Plugin> debian_plugins()
{
    std::vector<Plugin> out;
    for (const char *folder : {"/usr/lib/vst", "/usr/lib/lxvst"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::follow_directory_symlink, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().extension() == ".so" && fs::is_regular_file(it->path()))
                out.push_back({it->path(), false});
        }
    }
    for (const std::string &name : testsupport::list_dir("/usr/lib/vst3")) {
        fs::path stem = fs::path(name).stem();
        fs::path binary = fs::path("/usr/lib/vst3") / name / "Contents/x86_64-linux" / (stem.string() + ".so");
        if (fs::path(name).extension() == ".vst3" && fs::exists(binary))
            out.push_back({binary, true});
    }
    return out;
}

// The real path of the binary in a bundle of velkhost's view, which links
// to the library (VST 2) or to the bundle (VST 3).
fs::path binary_in_view(const fs::path &bundle)
{
    return fs::canonical(bundle / "Contents/x86_64-linux" / (bundle.stem().string() + ".so"));
}

// A bundle of the macOS form around a Debian binary, linked, not copied.
fs::path wrap(const fs::path &folder, const std::string &name, const Plugin &plugin)
{
    fs::path bundle = folder / (name + (plugin.vst3 ? ".vst3" : ".vst"));
    fs::path bin = bundle / "Contents/x86_64-linux";
    fs::create_directories(bin);
    fs::create_symlink(plugin.binary, bin / (name + ".so"));
    return bundle;
}

// A name that can stand as one folder entry as it is.
bool usable_as_file_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.size() < 200;
}

// The base name the import gives each plug-in of one known-plug-ins file: its
// name, with its category added (and '|' made '_') when plug-ins of that
// name differ in category.
std::map<std::string, std::string> base_names(const KnownFile &known)
{
    std::map<std::string, std::set<std::string>> categories;
    std::map<std::string, int> counts;
    for (const Attrs &p : known.plugins) {
        counts[p.at("name")]++;
        categories[p.at("name")].insert(p.at("category"));
    }
    std::map<std::string, std::string> out;   // file -> base name
    for (const Attrs &p : known.plugins) {
        std::string base = p.at("name");
        if (counts[base] >= 2 && categories[base].size() >= 2) {
            base += "_" + p.at("category");
            std::replace(base.begin(), base.end(), '|', '_');
        }
        out[p.at("file")] = base;
    }
    return out;
}

std::set<std::string> expected_effects(const KnownFile &known)
{
    std::map<std::string, std::string> bases = base_names(known);
    std::set<std::string> out;
    for (const Attrs &p : known.plugins)
        if (!is_instrument(p.at("category")))
            out.insert(bases.at(p.at("file")));
    return out;
}

}  // namespace

TEST(ScannerMakerLayout, FastStartupThenFullScanListsEveryEffect)
{
    std::vector<Plugin> plugins = debian_plugins();
    if (std::string why = testsupport::debian_plugins_missing(!plugins.empty()); !why.empty())
        SKIP_FOR_MISSING_FIXTURE(why);
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";

    // What each plug-in reports, from a scan of the Linux folders (Debian's
    // alone) through velkhost's view, with no folder options.
    std::map<std::string, Attrs> reported;   // binary -> its PLUGIN attributes
    {
        ScanTree linux_folders;
        testsupport::ScopedVariable no_local("VELK_LOCAL_ROOT", nullptr), no_user("VELK_USER_ROOT", nullptr),
            lxvst("LXVST_PATH", "/usr/lib/lxvst"), vst("VST_PATH", "/usr/lib/vst"), vst3("VST3_PATH", "/usr/lib/vst3");
        auto scan = testsupport::run(testsupport::velkhost_command({"--yes", "scan", "full"}),
                                     linux_folders.scan_env(8, 60));
        ASSERT_EQ(scan.status, 0) << scan.err;
        for (const char *file : {"VST_Scanned_64.xml", "VST3_Scanned_64.xml"})
            for (const Attrs &p : linux_folders.known(file).plugins)
                reported[binary_in_view(p.at("file")).string()] = p;
    }
    ASSERT_FALSE(reported.empty());

    // The same plug-ins in the maker layout.
    ScanTree tree;
    std::set<fs::path> made;
    for (const Plugin &plugin : plugins) {
        auto found = reported.find(fs::canonical(plugin.binary).string());
        if (found == reported.end())
            continue;
        const std::string &name = found->second.at("name"), &maker = found->second.at("manufacturer");
        fs::path maker_folder = (plugin.vst3 ? tree.vst3_dir : tree.vst_dir) / maker;
        if (!usable_as_file_name(name) || !usable_as_file_name(maker) ||
            fs::exists(maker_folder / (name + (plugin.vst3 ? ".vst3" : ".vst"))))
            continue;
        made.insert(wrap(maker_folder, name, plugin));
    }
    ASSERT_GE(made.size(), 4u);

    auto startup = testsupport::run(testsupport::velkhost_command({"startup"}), tree.scan_env(8, 60));
    ASSERT_EQ(startup.status, 0) << startup.err;
    auto scan = testsupport::run(testsupport::velkhost_command({"--yes", "scan", "full"}), tree.scan_env(8, 60));
    ASSERT_EQ(scan.status, 0) << scan.err;

    KnownFile vst = tree.known("VST_Scanned_64.xml"), vst3 = tree.known("VST3_Scanned_64.xml");
    EXPECT_EQ(vst.plugins.size() + vst3.plugins.size(), made.size());
    EXPECT_EQ(listed({"list", "vst", "effects"}, "plug_vst"), expected_effects(vst));
    EXPECT_EQ(listed({"list", "vst3", "effects"}, "plug_vst3"), expected_effects(vst3));
    // Every record the import left holds the scanner's category.
    for (const char *folder : {"VSTs", "VST3s"}) {
        for (const std::string &file : testsupport::list_dir(tree.folders.prefs / folder)) {
            if (!file.ends_with("info"))
                continue;
            EXPECT_NE(testsupport::read_file(tree.folders.prefs / folder / file).find("\"category\""),
                      std::string::npos)
                << folder << "/" << file;
        }
    }
}
