// velkhost on a Linux machine with no folder options: the plug-ins installed
// in the Linux plug-in folders, bare shared objects and VST 3 bundles, come
// to the module through the view of links in the preferences folder. The
// folders here stand in for the Linux locations: LXVST_PATH, VST_PATH,
// VST3_PATH and HOME point into a temporary folder, no root is set, and the
// real velkhost runs over the real fixture plug-ins.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <rapidjson/document.h>

#include <map>
#include <set>
#include <sstream>

#include "support/testsupport.h"

using namespace testsupport;

namespace {

fs::path fixture(const std::string &name)
{
    return fs::path(VELK_LOCK_FIXTURES) / ("fixture_" + name + ".so");
}

// A fixture library copied to path, its folders made.
void add_library(const fs::path &path, const std::string &name)
{
    make_dirs(path.parent_path());
    fs::copy_file(fixture(name), path);
}

// A bundle of the layout the module reads: bundle/Contents/x86_64-linux/<stem>.so.
void add_bundle(const fs::path &bundle, const std::string &name)
{
    add_library(bundle / "Contents/x86_64-linux" / (bundle.stem().string() + ".so"), name);
}

// Every entry below top, links not followed, with what tells a rewrite:
// inode, kind, change and modification times, and a link's text.
std::map<std::string, std::string> stamps(const fs::path &top)
{
    std::map<std::string, std::string> state;
    if (!fs::exists(fs::symlink_status(top)))
        return state;
    auto stamp = [&](const fs::path &path) {
        struct stat st {};
        lstat(path.c_str(), &st);
        std::ostringstream s;
        s << st.st_ino << " " << (st.st_mode & S_IFMT) << " " << st.st_mode % 010000 << " " << st.st_ctim.tv_sec
          << "." << st.st_ctim.tv_nsec << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
        if (S_ISLNK(st.st_mode))
            s << " -> " << fs::read_symlink(path).string();
        state[path.string()] = s.str();
    };
    stamp(top);
    if (!fs::is_directory(fs::symlink_status(top)))
        return state;
    for (const auto &entry : fs::recursive_directory_iterator(top, fs::directory_options::none)) {
        // What velkhost keeps of the view beside it is no entry of the view:
        // it is written once the folders have not changed for a while.
        if (entry.path().parent_path() != top || entry.path().extension() != ".state")
            stamp(entry.path());
    }
    return state;
}

// The entries that differ between two states, one a line, for a failure
// that shows what changed.
std::string changes(const std::map<std::string, std::string> &before, const std::map<std::string, std::string> &after)
{
    std::string text;
    for (const auto &[path, was] : before) {
        auto now = after.find(path);
        if (now == after.end())
            text += "gone: " + path + "\n";
        else if (now->second != was)
            text += "changed: " + path + " (" + was + " -> " + now->second + ")\n";
    }
    for (const auto &[path, now] : after) {
        if (!before.count(path))
            text += "new: " + path + "\n";
    }
    return text;
}

struct Record {
    std::string juce_id, plug_name, manu_name;
};

struct LinuxView : ::testing::Test {
    TempDir tmp;
    HostFolders folders = use_host_folders(tmp / "host");
    const fs::path home = tmp / "home";
    const fs::path lx = tmp / "lxvst", vst = tmp / "vst", vst3 = tmp / "vst3";
    fs::path prefs = tmp / "prefs";
    fs::path view = prefs / "LinuxPlugIns";
    const fs::path local_vst = view / "local/Library/Audio/Plug-Ins/VST";
    const fs::path local_vst3 = view / "local/Library/Audio/Plug-Ins/VST3";
    const fs::path user_vst = view / "user/Library/Audio/Plug-Ins/VST";
    const fs::path user_vst3 = view / "user/Library/Audio/Plug-Ins/VST3";
    // The Linux folders: two of VST 2 outside the home, one in it; VST 3 likewise.
    std::string lxvst_path = lx.string();
    std::string vst_path = vst.string() + ":" + (home / ".vst").string();
    std::string vst3_path = vst3.string() + ":" + (home / ".vst3").string();

    LinuxView() { make_dirs(home); }

    // No root of any kind but the Linux folders.
    std::vector<std::string> env() const
    {
        return {"HOME=" + home.string(), "LXVST_PATH=" + lxvst_path, "VST_PATH=" + vst_path,
                "VST3_PATH=" + vst3_path, "VELK_LOCAL_ROOT=", "VELK_USER_ROOT=", "VELK_PREFS="};
    }

    std::vector<std::string> command(const std::vector<std::string> &args) const
    {
        std::vector<std::string> all = {"--prefs", prefs.string()};
        all.insert(all.end(), args.begin(), args.end());
        return velkhost_command(all);
    }

    RunResult velk(const std::vector<std::string> &args) const { return run(command(args), env()); }

    // velkhost run as a user whom file modes bind, over folders given to
    // that user: the whole temporary folder, the runtime folder closed to
    // others. False when there is no such user here.
    bool as_bound_user()
    {
        bound = unprivileged_user();
        if (!bound.missing.empty())
            return false;
        make_dirs(folders.runtime);
        fs::permissions(folders.runtime, fs::perms::owner_all);
        EXPECT_EQ(chmod(tmp.path().c_str(), 0711), 0);
        EXPECT_EQ(lchown(tmp.path().c_str(), bound.uid, bound.gid), 0);
        for (const auto &entry : fs::recursive_directory_iterator(tmp.path()))
            EXPECT_EQ(lchown(entry.path().c_str(), bound.uid, bound.gid), 0) << entry.path();
        return true;
    }
    RunResult bound_velk(const std::vector<std::string> &args) const
    {
        return run(bound.command(command(args)), env());
    }
    UnprivilegedUser bound;

    // The record files of a folder of the preferences folder.
    std::set<std::string> records(const char *folder) const
    {
        std::vector<std::string> names = list_dir(prefs / folder);
        return {names.begin(), names.end()};
    }

    Record record(const std::string &file) const
    {
        rapidjson::Document d;
        const std::string text = read_file(prefs / file);
        d.Parse(text.c_str(), text.size());
        if (d.HasParseError() || !d.IsObject())
            return {};
        auto text_of = [&](const char *key) {
            auto m = d.FindMember(key);
            return m != d.MemberEnd() && m->value.IsString() ? std::string(m->value.GetString()) : "<none>";
        };
        return {text_of("juce_id"), text_of("plug_name"), text_of("manu_name")};
    }

    // What a bundle of the view stands for: a wrapped library's link, or the
    // bundle whose Contents its Contents links to; "" when it is neither.
    static std::string target_of(const fs::path &bundle)
    {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(bundle, ec)))
            return "";
        const fs::path contents = bundle / "Contents";
        if (fs::is_symlink(fs::symlink_status(contents, ec)))
            return fs::read_symlink(contents).parent_path().string();
        const fs::path inner = contents / "x86_64-linux" / (bundle.stem().string() + ".so");
        return fs::is_symlink(fs::symlink_status(inner, ec)) ? fs::read_symlink(inner).string() : "";
    }
};

// Each library or bundle in the Linux folders is one bundle of the view and
// one record, named after the file, with the sub-folder it was found in as
// its maker folder; nothing else is made.
TEST_F(LinuxView, EachInstalledPlugInIsOneBundleAndOneRecord)
{
    struct Case {
        const char *what;
        fs::path installed;     // the library or bundle as a package installs it
        bool bundle;            // a bundle folder; else a bare library
        const char *fixture;
        fs::path view_bundle;   // where the view presents it
        std::string target;     // what the view's link names ("" for installed)
        const char *record;     // in the preferences folder
        const char *manu;
    };
    const Case cases[] = {
        {"a bare library at the top", lx / "Echo.so", false, "TestEcho", local_vst / "Echo.vst", "",
         "VSTs/Echo.vstinfo", ""},
        {"a bare library in a maker folder", lx / "Maker/Synth.so", false, "TestSynth",
         local_vst / "Maker/Synth.vst", "", "VSTs/Synth.vstinfo", "Maker"},
        {"a bare library two folders down", vst / "Deep/Er/Low.so", false, "TestEcho",
         local_vst / "Deep/Er/Low.vst", "", "VSTs/Low.vstinfo", "Er"},
        {"X.vst holding X.so", lx / "ProM.vst/ProM.so", false, "TestEcho", local_vst / "ProM.vst", "",
         "VSTs/ProM.vstinfo", ""},
        {"X.vst holding X.so in a maker folder", lx / "dpf/Kars.vst/Kars.so", false, "TestSynth",
         local_vst / "dpf/Kars.vst", "", "VSTs/Kars.vstinfo", "dpf"},
        {"a VST 2 bundle with Contents", vst / "Mac.vst", true, "TestEcho", local_vst / "Mac.vst", "",
         "VSTs/Mac.vstinfo", ""},
        {"a bare library in the home", home / ".vst/Mine.so", false, "TestSynth", user_vst / "Mine.vst", "",
         "VSTs/Mine.vstinfo", ""},
        {"a VST 3 bundle", vst3 / "Twin.vst3", true, "Twin", local_vst3 / "Twin.vst3", "", "VST3s/Twin.vst3info",
         ""},
        {"a VST 3 bundle in a maker folder", vst3 / "Twin Maker/Pair.vst3", true, "Twin",
         local_vst3 / "Twin Maker/Pair.vst3", "", "VST3s/Pair.vst3info", "Twin Maker"},
        {"a VST 3 bundle in the home", home / ".vst3/Own.vst3", true, "Twin", user_vst3 / "Own.vst3", "",
         "VST3s/Own.vst3info", ""},
    };
    std::set<std::string> vst_records, vst3_records;
    for (const Case &c : cases) {
        if (c.bundle)
            add_bundle(c.installed, c.fixture);
        else
            add_library(c.installed, c.fixture);
        (c.view_bundle.extension() == ".vst" ? vst_records : vst3_records)
            .insert(fs::path(c.record).filename().string());
    }

    RunResult r = velk({"startup"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(target_of(c.view_bundle), c.installed.string());
        const Record rec = record(c.record);
        EXPECT_EQ(rec.juce_id, c.view_bundle.string());
        EXPECT_EQ(rec.plug_name, c.view_bundle.stem().string());
        EXPECT_EQ(rec.manu_name, c.manu);
    }
    EXPECT_EQ(records("VSTs"), vst_records);
    EXPECT_EQ(records("VST3s"), vst3_records);
}

// One library or bundle reached by two paths is one plug-in; the path that
// is its own wins over a link, wherever the link comes in search order.
TEST_F(LinuxView, OneLibraryReachedByTwoPathsIsOnePlugIn)
{
    const fs::path links = tmp / "links", alias = tmp / "alias";
    struct Case {
        const char *what;
        std::function<void()> make;
        std::string lxvst_path, vst3_path;
        fs::path view_bundle;
        fs::path target;
        const char *record;
    };
    const std::vector<Case> cases = {
        {"a file link beside the library",
         [&] {
             add_library(lx / "Echo.so", "TestEcho");
             fs::create_symlink("Echo.so", lx / "Alias.so");
         },
         lx.string(), vst3.string(), local_vst / "Echo.vst", lx / "Echo.so", "VSTs/Echo.vstinfo"},
        {"a file link in a folder searched first",
         [&] {
             add_library(lx / "Echo.so", "TestEcho");
             make_dirs(links);
             fs::create_symlink(lx / "Echo.so", links / "Aaa.so");
         },
         links.string() + ":" + lx.string(), vst3.string(), local_vst / "Echo.vst", lx / "Echo.so",
         "VSTs/Echo.vstinfo"},
        {"a folder link beside the folder",
         [&] {
             add_library(lx / "Maker/Synth.so", "TestSynth");
             fs::create_symlink("Maker", lx / "Alias");
         },
         lx.string(), vst3.string(), local_vst / "Maker/Synth.vst", lx / "Maker/Synth.so", "VSTs/Synth.vstinfo"},
        {"a listed folder that is a link, searched first",
         [&] {
             add_library(lx / "Maker/Synth.so", "TestSynth");
             fs::create_symlink(lx, alias);
         },
         alias.string() + ":" + lx.string(), vst3.string(), local_vst / "Maker/Synth.vst", lx / "Maker/Synth.so",
         "VSTs/Synth.vstinfo"},
        {"a folder listed twice",
         [&] { add_library(lx / "Maker/Synth.so", "TestSynth"); },
         lx.string() + ":" + lx.string() + ":" + lx.string() + "/", vst3.string(), local_vst / "Maker/Synth.vst",
         lx / "Maker/Synth.so", "VSTs/Synth.vstinfo"},
        {"a VST 3 bundle and a link to it",
         [&] {
             add_bundle(vst3 / "Twin.vst3", "Twin");
             fs::create_symlink("Twin.vst3", vst3 / "Alias.vst3");
         },
         lx.string(), vst3.string(), local_vst3 / "Twin.vst3", vst3 / "Twin.vst3", "VST3s/Twin.vst3info"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const fs::path &p : {lx, vst3, links, alias, prefs})
            fs::remove_all(p);
        c.make();
        lxvst_path = c.lxvst_path;
        vst3_path = c.vst3_path;
        vst_path = "";
        RunResult r = velk({"startup"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(target_of(c.view_bundle), c.target.string());
        const std::string folder = fs::path(c.record).parent_path().string();
        EXPECT_EQ(records(folder.c_str()), std::set<std::string>{fs::path(c.record).filename().string()});
        EXPECT_EQ(record(c.record).juce_id, c.view_bundle.string());
        EXPECT_EQ(records(folder == "VSTs" ? "VST3s" : "VSTs"), std::set<std::string>{});
    }
}

// The real scanner, run by a full scan, passes over the helper library
// beside the plug-ins, as it passes over any library that is no plug-in,
// and describes the others; the listings hold those.
TEST_F(LinuxView, AFullScanPassesOverAHelperLibraryAndDescribesThePlugIns)
{
    add_library(lx / "Echo.so", "TestEcho");
    add_library(lx / "Maker/Synth.so", "TestSynth");
    add_library(lx / "libhelper.so", "Helper");
    add_bundle(vst3 / "Twin.vst3", "Twin");
    setenv("VELK_SCAN_JOBS", "2", 1);
    setenv("VELK_SCAN_TIMEOUT", "30", 1);

    RunResult scan = velk({"--yes", "scan", "full"});
    ASSERT_EQ(scan.status, 0) << scan.err;
    EXPECT_NE(scan.err.find("0 blacklisted"), std::string::npos) << scan.err;
    const std::string known = read_file(prefs / "VST_Scanned_64.xml");
    EXPECT_NE(known.find("<PASSEDOVER file=\"" + (local_vst / "libhelper.vst").string() + "\""), std::string::npos)
        << known;
    struct Listing {
        std::vector<std::string> args;
        std::string out;
    };
    const Listing listings[] = {
        {{"list", "vst", "effects"}, "plug_vst TestEcho\n"},
        {{"list", "vst", "instruments"}, "plug_vst TestSynth\n"},
        {{"list", "vst", "blacklist"}, ""},
        {{"list", "vst3", "effects"}, "plug_vst3 Twin Delay\n"},
        {{"list", "vst3", "instruments"}, "plug_vst3 Twin Synth\n"},
    };
    for (const Listing &l : listings) {
        SCOPED_TRACE(l.args[1] + " " + l.args[2]);
        RunResult r = velk(l.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, l.out);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(record("VSTs/TestEcho.vstinfo").juce_id, (local_vst / "Echo.vst").string());
    EXPECT_EQ(record("VSTs/TestSynth.vstinfo").manu_name, "Velk Tests");
}

// Once the folders have not changed for a while, velkhost keeps what the
// last walk depended on and what the view holds beside the view, and a
// command after no change walks neither. Each kind of change still shows at
// the next command: a plug-in installed or removed, a Linux folder made, a
// view bundle removed by hand, a state file garbled.
TEST_F(LinuxView, AfterTheFoldersSettleEveryChangeStillShowsAtTheNextCommand)
{
    add_library(lx / "Echo.so", "TestEcho");
    add_library(lx / "Maker/Synth.so", "TestSynth");
    add_bundle(vst3 / "Twin.vst3", "Twin");
    // A listed folder that leads to another listed one adds nothing.
    fs::create_symlink(lx, vst);
    add_library(tmp / "elsewhere/Beta.so", "TestSynth");
    ASSERT_EQ(velk({"startup"}).status, 0);
    // A folder changed in the last two seconds may change again unseen
    // within one tick of the file system's clock: nothing is kept until then.
    EXPECT_FALSE(fs::exists(view / "folders.state"));
    // Each change below comes after a run that found the folders settled and
    // kept them, so that the run after the change has to see it through
    // what was kept.
    auto settle = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2300));
        ASSERT_EQ(velk({"startup"}).status, 0);
        ASSERT_TRUE(fs::exists(view / "folders.state"));
    };

    struct Step {
        const char *what;
        std::function<void()> change;
        std::set<std::string> vst, vst3;
    };
    const Step steps[] = {
        {"nothing", [] {}, {"Echo.vstinfo", "Synth.vstinfo"}, {"Twin.vst3info"}},
        {"a library installed in a maker folder", [&] { add_library(lx / "Maker/Fresh.so", "TestEcho"); },
         {"Echo.vstinfo", "Fresh.vstinfo", "Synth.vstinfo"}, {"Twin.vst3info"}},
        {"a library removed", [&] { fs::remove(lx / "Echo.so"); }, {"Fresh.vstinfo", "Synth.vstinfo"},
         {"Twin.vst3info"}},
        {"a folder of the home made", [&] { add_library(home / ".vst/Own.so", "TestEcho"); },
         {"Fresh.vstinfo", "Own.vstinfo", "Synth.vstinfo"}, {"Twin.vst3info"}},
        {"a listed folder led elsewhere",
         [&] {
             fs::remove(vst);
             fs::create_symlink(tmp / "elsewhere", vst);
         },
         {"Beta.vstinfo", "Fresh.vstinfo", "Own.vstinfo", "Synth.vstinfo"}, {"Twin.vst3info"}},
        {"a bundle of the view removed by hand", [&] { fs::remove_all(local_vst / "Maker/Synth.vst"); },
         {"Beta.vstinfo", "Fresh.vstinfo", "Own.vstinfo", "Synth.vstinfo"}, {"Twin.vst3info"}},
        {"a state file garbled",
         [&] {
             write_file(view / "local.state", "velkhost view state 1");
             fs::remove_all(local_vst3 / "Twin.vst3");
         },
         {"Beta.vstinfo", "Fresh.vstinfo", "Own.vstinfo", "Synth.vstinfo"}, {"Twin.vst3info"}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        settle();
        step.change();
        RunResult r = velk({"startup"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(records("VSTs"), step.vst);
        EXPECT_EQ(records("VST3s"), step.vst3);
        EXPECT_EQ(target_of(local_vst / "Maker/Synth.vst"), (lx / "Maker/Synth.so").string());
        EXPECT_EQ(target_of(local_vst3 / "Twin.vst3"), (vst3 / "Twin.vst3").string());
    }
    settle();
    const auto before = stamps(view);
    ASSERT_EQ(velk({"startup"}).status, 0);
    EXPECT_EQ(changes(before, stamps(view)), "");
}

// A plug-in installed and one removed between two commands: the records
// follow at the next one, a start-up or a listing (whose start-up walks the
// folders too).
TEST_F(LinuxView, RecordsFollowWhatIsInstalledAtTheNextCommand)
{
    add_library(lx / "Echo.so", "TestEcho");
    add_library(lx / "Maker/Synth.so", "TestSynth");
    add_bundle(vst3 / "Twin.vst3", "Twin");
    ASSERT_EQ(velk({"startup"}).status, 0);
    ASSERT_EQ(records("VSTs"), (std::set<std::string>{"Echo.vstinfo", "Synth.vstinfo"}));

    struct Step {
        std::vector<std::string> command;
        std::function<void()> change;
        std::set<std::string> vst, vst3;
    };
    const Step steps[] = {
        {{"startup"},
         [&] {
             fs::remove(lx / "Maker/Synth.so");
             add_library(lx / "Fresh.so", "TestSynth");
         },
         {"Echo.vstinfo", "Fresh.vstinfo"}, {"Twin.vst3info"}},
        {{"list", "vst"},
         [&] {
             fs::remove(lx / "Echo.so");
             fs::remove_all(vst3 / "Twin.vst3");
             add_library(lx / "Other/Late.so", "TestEcho");
             add_bundle(vst3 / "Maker/Pair.vst3", "Twin");
         },
         {"Fresh.vstinfo", "Late.vstinfo"}, {"Pair.vst3info"}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.command.front());
        s.change();
        RunResult r = velk(s.command);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(records("VSTs"), s.vst);
        EXPECT_EQ(records("VST3s"), s.vst3);
    }
    // What was removed leaves no folder behind in the view.
    EXPECT_FALSE(fs::exists(local_vst / "Maker"));
    EXPECT_EQ(target_of(local_vst / "Other/Late.vst"), (lx / "Other/Late.so").string());
}

// Folders that hold no plug-in at all: one line names the folders looked at
// and how to give others, for every command that walks them; none when
// there is a plug-in.
TEST_F(LinuxView, AnEmptyResultIsExplainedInOneLine)
{
    const std::string line = "velkhost: no plug-in is installed in the Linux plug-in folders (" + lx.string() +
                             ", " + vst.string() + ", " + (home / ".vst").string() + ", " + vst3.string() + ", " +
                             (home / ".vst3").string() +
                             "); install some there, name other folders in LXVST_PATH, VST_PATH or VST3_PATH "
                             "(colon-separated), or give --local-root and --user-root\n";
    struct Case {
        const char *what;
        std::function<void()> make;
        std::string err;
    };
    const Case cases[] = {
        {"no folder exists", [] {}, line},
        {"the folders are empty, or hold other files",
         [&] {
             make_dirs(lx / "Maker");
             make_dirs(vst3 / "Empty");
             write_file(vst / "README", "no plug-in\n");
         },
         line},
        {"one VST 3 bundle", [&] { add_bundle(home / ".vst3/Twin.vst3", "Twin"); }, ""},
        {"one library", [&] { add_library(vst / "Maker/Echo.so", "TestEcho"); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const fs::path &p : {lx, vst, vst3, home / ".vst", home / ".vst3"})
            fs::remove_all(p);
        c.make();
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"startup"}, std::vector<std::string>{"list", "vst", "effects"}}) {
            RunResult r = velk(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, c.err) << args.front();
        }
    }
}

// A start-up after nothing changed rewrites nothing in the view: every
// entry keeps its inode and its times.
TEST_F(LinuxView, AWarmStartupWritesNothingInTheView)
{
    add_library(lx / "Echo.so", "TestEcho");
    add_library(lx / "Maker/Synth.so", "TestSynth");
    add_library(lx / "ProM.vst/ProM.so", "TestEcho");
    add_bundle(vst3 / "Maker/Twin.vst3", "Twin");
    add_bundle(home / ".vst3/Own.vst3", "Twin");
    fs::create_symlink("Echo.so", lx / "Alias.so");
    ASSERT_EQ(velk({"startup"}).status, 0);
    const auto before = stamps(view);
    ASSERT_GT(before.size(), 20u);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"startup"}, std::vector<std::string>{"list", "vst"}}) {
        RunResult r = velk(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(changes(before, stamps(view)), "") << args.front();
    }
}

// A view that is not velkhost's own folder (a link to another folder, a
// file), or holds a link where its own folders go: every command that walks
// the folders stops with status 7 and one line, before any record is
// touched, and nothing is written or removed through the link.
TEST_F(LinuxView, AViewThatIsNotVelkhostsOwnStopsTheCommand)
{
    add_library(lx / "Echo.so", "TestEcho");
    add_bundle(vst3 / "Twin.vst3", "Twin");
    ASSERT_EQ(velk({"startup"}).status, 0);
    ASSERT_EQ(records("VSTs"), std::set<std::string>{"Echo.vstinfo"});
    // Echo goes; a run that walked would delete its record.
    fs::remove(lx / "Echo.so");
    add_library(lx / "Fresh.so", "TestSynth");

    // Another folder laid out as a view, with what a sync would remove.
    const fs::path other = tmp / "other";
    auto make_other = [&] {
        fs::remove_all(other);
        make_dirs(other / "local/Library/Audio/Plug-Ins/VST/Stray.vst");
        write_file(other / "local/Library/Audio/Plug-Ins/VST/Gone.so", "");
        make_dirs(other / "Audio/Plug-Ins/VST/Stray.vst");
    };
    struct Case {
        const char *what;
        fs::path replaced;   // what stands in for a folder of the view
        bool file;           // a file; else a link to other
        fs::path link_to;
    };
    const Case cases[] = {
        {"the view is a link", view, false, other},
        {"the view is a file", view, true, {}},
        {"a folder in the view is a link", view / "local/Library", false, other},
        {"a family folder is a link", local_vst, false, other / "local/Library/Audio/Plug-Ins/VST"},
        {"a family folder is a file", local_vst3, true, {}},
    };
    const fs::path saved = tmp / "saved-view";
    fs::rename(view, saved);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(view);
        fs::copy(saved, view, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        make_other();
        fs::remove_all(c.replaced);
        if (c.file)
            write_file(c.replaced, "");
        else
            fs::create_symlink(c.link_to, c.replaced);
        const auto records_before = stamps(prefs / "VSTs");
        const auto view_before = stamps(view);
        const auto other_before = stamps(other);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"startup"}, std::vector<std::string>{"list", "vst"},
              std::vector<std::string>{"--yes", "scan", "full"}}) {
            RunResult r = velk(args);
            EXPECT_EQ(r.status, 7) << args.front();
            EXPECT_TRUE(r.err.starts_with("velkhost: ")) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find(c.replaced.string()), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(changes(records_before, stamps(prefs / "VSTs")), "");
        EXPECT_EQ(changes(view_before, stamps(view)), "");
        EXPECT_EQ(changes(other_before, stamps(other)), "");
    }
    // Mended, the next start-up brings it all in step.
    fs::remove_all(view);
    RunResult r = velk({"startup"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records("VSTs"), std::set<std::string>{"Fresh.vstinfo"});
}

// A given local root leaves the local part of the view as it is, while the
// user domain still takes the Linux folders in the home.
TEST_F(LinuxView, AGivenLocalRootLeavesTheLocalViewAlone)
{
    add_library(lx / "Echo.so", "TestEcho");
    add_library(home / ".vst/Mine.so", "TestSynth");
    ASSERT_EQ(velk({"startup"}).status, 0);
    const auto local_before = stamps(view / "local");
    ASSERT_TRUE(fs::exists(local_vst / "Echo.vst"));

    const fs::path root = tmp / "root";
    add_bundle(root / "Library/Audio/Plug-Ins/VST/Given.vst", "TestEcho");
    fs::remove(lx / "Echo.so");
    add_library(lx / "Fresh.so", "TestEcho");
    add_library(home / ".vst/Maker/Yours.so", "TestSynth");
    RunResult r = velk({"--local-root", root.string(), "startup"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(changes(local_before, stamps(view / "local")), "");
    EXPECT_EQ(records("VSTs"), (std::set<std::string>{"Given.vstinfo", "Mine.vstinfo", "Yours.vstinfo"}));
    EXPECT_EQ(record("VSTs/Yours.vstinfo").juce_id, (user_vst / "Maker/Yours.vst").string());
    EXPECT_EQ(target_of(user_vst / "Maker/Yours.vst"), (home / ".vst/Maker/Yours.so").string());
}

// A Linux folder that cannot be read: the records of its plug-ins are kept
// and one line names it, for as long as it stays so; nothing else changes.
// Readable again, everything is as it was.
TEST_F(LinuxView, AFolderThatCannotBeReadKeepsItsPlugInsRecords)
{
    add_library(lx / "Echo.so", "TestEcho");
    add_library(lx / "Maker/Synth.so", "TestSynth");
    add_library(lx / "Maker/Deeper/Low.so", "TestEcho");
    add_bundle(vst3 / "Twin.vst3", "Twin");
    add_bundle(home / ".vst3/Own.vst3", "Twin");
    if (!as_bound_user())
        SKIP_FOR_MISSING_FIXTURE(bound.missing);
    RunResult first = bound_velk({"startup"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(records("VSTs"), (std::set<std::string>{"Echo.vstinfo", "Synth.vstinfo", "Low.vstinfo"}));
    ASSERT_EQ(records("VST3s"), (std::set<std::string>{"Twin.vst3info", "Own.vst3info"}));
    const auto before = stamps(prefs);

    struct Case {
        const char *what;
        fs::path unread;
    };
    const Case cases[] = {
        {"a maker folder", lx / "Maker"},
        {"a folder below it", lx / "Maker/Deeper"},
        {"a listed folder", vst3},
        {"a listed folder in the home", home / ".vst3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(c.unread.c_str(), 0), 0);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"startup"}, std::vector<std::string>{"list", "vst3"}}) {
            RunResult r = bound_velk(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "velkhost: the plug-in folder " + c.unread.string() +
                                 " cannot be read (Permission denied); the records of its plug-ins are kept as "
                                 "they are\n");
        }
        auto now = stamps(prefs);
        now.erase((prefs / "velkhost.lock").string());
        auto was = before;
        was.erase((prefs / "velkhost.lock").string());
        EXPECT_EQ(changes(was, now), "");
        ASSERT_EQ(chmod(c.unread.c_str(), 0755), 0);
        RunResult again = bound_velk({"startup"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.err, "");
        now = stamps(prefs);
        now.erase((prefs / "velkhost.lock").string());
        EXPECT_EQ(changes(was, now), "");
    }
}

// A view that velkhost may not write in: status 7 and one line, before any
// record is touched; once it may, the next command brings it in step.
TEST_F(LinuxView, AViewThatCannotBeWrittenStopsTheCommand)
{
    add_library(lx / "Echo.so", "TestEcho");
    if (!as_bound_user())
        SKIP_FOR_MISSING_FIXTURE(bound.missing);
    ASSERT_EQ(bound_velk({"startup"}).status, 0);
    fs::remove(lx / "Echo.so");
    add_library(lx / "Fresh.so", "TestSynth");
    ASSERT_EQ(lchown((lx / "Fresh.so").c_str(), bound.uid, bound.gid), 0);
    struct Case {
        const char *what;
        fs::path closed;
        bool emptied;   // what the view held is gone first
    };
    const Case cases[] = {
        {"the family folder", local_vst, false},
        {"the view, which lacks its folders", view, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.emptied) {
            for (const fs::path &entry : {view / "local", view / "user"})
                fs::remove_all(entry);
        }
        ASSERT_EQ(chmod(c.closed.c_str(), 0555), 0);
        const auto before = stamps(prefs / "VSTs");
        RunResult r = bound_velk({"startup"});
        EXPECT_EQ(r.status, 7);
        EXPECT_TRUE(r.err.starts_with("velkhost: the view " + c.closed.string() + "/")) << r.err;
        EXPECT_NE(r.err.find("cannot be written: Permission denied; no record was touched\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(changes(before, stamps(prefs / "VSTs")), "");
        ASSERT_EQ(chmod(c.closed.c_str(), 0755), 0);
    }
    RunResult r = bound_velk({"startup"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records("VSTs"), std::set<std::string>{"Fresh.vstinfo"});
}

// A hostile tree in a Linux folder: link cycles, a link that leads
// nowhere, a tree deeper than the walk goes, links into the view itself,
// names with a line end or a leading '-'. The walk ends, each plug-in is
// one bundle, no line is said, a second start-up writes nothing, and
// nothing outside the view is written or removed.
TEST_F(LinuxView, AHostileTreeIsWalkedSafely)
{
    add_library(lx / "Echo.so", "TestEcho");
    add_library(lx / "Maker/Synth.so", "TestSynth");
    add_library(lx / "-Maker/-Dash.so", "TestEcho");
    add_library(lx / "New\nLine.so", "TestSynth");
    add_bundle(vst3 / "Twin.vst3", "Twin");
    fs::create_symlink("..", lx / "Maker/back");   // a cycle through a parent
    fs::create_symlink(lx, lx / "loop");           // a cycle to the top
    fs::create_symlink("self.so", lx / "self.so"); // a link to itself
    fs::create_symlink(vst3, vst3 / "again");
    fs::path deep = lx / "deep";   // deep/d/d/...: the 127th d is the deepest walked
    for (int level = 1; level <= 131; ++level) {
        deep /= "d";
        if (level == 3 || level == 127 || level == 128)
            add_library(deep / ("At" + std::to_string(level) + ".so"), "TestEcho");
    }
    make_dirs(deep);
    RunResult first = velk({"startup"});
    ASSERT_EQ(first.status, 0) << first.err;
    // Links into the view, to its folders and to its bundles.
    make_dirs(vst);
    fs::create_symlink(local_vst, lx / "inview");
    fs::create_symlink(view, vst / "whole");
    fs::create_symlink(local_vst / "Echo.vst", lx / "Linked.vst");
    fs::create_symlink(local_vst3 / "Twin.vst3", vst3 / "Linked.vst3");
    fs::create_symlink(local_vst / "Echo.vst/Contents/x86_64-linux/Echo.so", lx / "Through.so");
    const auto outside = stamps(lx), outside2 = stamps(vst), outside3 = stamps(vst3);
    const auto records_before = stamps(prefs / "VSTs");
    const auto view_before = stamps(view);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        RunResult r = velk({"startup"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(records("VSTs"), (std::set<std::string>{"Echo.vstinfo", "Synth.vstinfo", "-Dash.vstinfo",
                                                          "New\nLine.vstinfo", "At3.vstinfo", "At127.vstinfo"}));
        EXPECT_EQ(records("VST3s"), std::set<std::string>{"Twin.vst3info"});
        EXPECT_EQ(record("VSTs/-Dash.vstinfo").manu_name, "-Maker");
        EXPECT_EQ(target_of(local_vst / "New\nLine.vst"), (lx / "New\nLine.so").string());
        EXPECT_EQ(changes(view_before, stamps(view)), "");
        EXPECT_EQ(changes(records_before, stamps(prefs / "VSTs")), "");
        EXPECT_EQ(changes(outside, stamps(lx)), "");
        EXPECT_EQ(changes(outside2, stamps(vst)), "");
        EXPECT_EQ(changes(outside3, stamps(vst3)), "");
    }
}

}  // namespace
