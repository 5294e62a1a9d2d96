// With no root of their own, the domains show the Linux plug-in folders
// through a view in the preferences folder; a user knows the plug-ins by
// their Linux paths. why, list --json and config speak of those: where a
// plug-in really lives, and where each folder comes from. Real folders
// stand in for the Linux locations: the variables point into a temporary
// folder, and the libraries are the fixture plug-ins the tests build.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include <rapidjson/document.h>

#include "support/testsupport.h"

using namespace testsupport;

namespace {

const fs::path kFixtures = VELK_LOCK_FIXTURES;

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool holds(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

struct RealPaths : ::testing::Test {
    TempDir tmp;
    HostFolders folders = use_host_folders(tmp.path());
    const fs::path home = tmp / "home";
    const fs::path lx = tmp / "linux/lx";          // LXVST_PATH: local
    const fs::path vst = tmp / "linux/vst";        // VST_PATH: local, then one in the home: user
    const fs::path mine = home / "vst";
    const fs::path vst3 = tmp / "linux/vst3";      // VST3_PATH
    const fs::path view = folders.prefs / "LinuxPlugIns";

    // VST 2 libraries at the top and in a maker's folder, a folder Name.vst
    // that holds Name.so as some packages install, a maker's folder reached
    // again through a link, a VST 3 bundle and a library in the home.
    void SetUp() override
    {
        install(kFixtures / "fixture_TestSynth.so", lx / "Synth.so");
        install(kFixtures / "fixture_TestEcho.so", vst / "maker/Echo.so");
        install(kFixtures / "fixture_TestEcho.so", lx / "Folded.vst/Folded.so");
        fs::create_directory_symlink(vst / "maker", lx / "linked");
        install(kFixtures / "fixture_Twin.so", vst3 / "Twin.vst3/Contents/x86_64-linux/Twin.so");
        install(kFixtures / "fixture_TestSynth.so", mine / "Mine.so");
    }

    static void install(const fs::path &from, const fs::path &to)
    {
        make_dirs(to.parent_path());
        fs::copy_file(from, to);
    }

    // No root set anywhere: both domains are the view.
    std::vector<std::string> linux_env() const
    {
        return {"HOME=" + home.string(), "VELK_LOCAL_ROOT=", "VELK_USER_ROOT=", "LXVST_PATH=" + lx.string(),
                "VST_PATH=" + vst.string() + ":" + mine.string(), "VST3_PATH=" + vst3.string()};
    }

    RunResult velk(const std::vector<std::string> &args, std::vector<std::string> env = {})
    {
        std::vector<std::string> all = linux_env();
        all.insert(all.end(), env.begin(), env.end());
        return run(velkhost_command(args), all);
    }

    void startup()
    {
        RunResult r = velk({"startup"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    fs::path view_vst(const std::string &domain, const std::string &rel) const
    {
        return view / domain / "Library/Audio/Plug-Ins/VST" / rel;
    }

    static rapidjson::Document parsed(const std::string &line)
    {
        rapidjson::Document doc;
        doc.Parse(line.c_str(), line.size());
        EXPECT_FALSE(doc.HasParseError()) << line;
        return doc;
    }
};

// Each way a user names a plug-in of the Linux folders is answered for the
// view bundle that stands for it, with where it is installed; never as a
// path outside both roots.
TEST_F(RealPaths, WhyTellsWhereAPlugInOfTheLinuxFoldersLives)
{
    startup();
    struct Case {
        const char *name;
        std::string query;
        fs::path bundle;     // of the view
        std::string installed;
    };
    const std::string echo = (vst / "maker/Echo.so").string();
    const Case cases[] = {
        {"a bare library in a maker's folder", echo, view_vst("local", "maker/Echo.vst"),
         echo + " (in " + vst.string() + ", named in VST_PATH)"},
        {"the same library through a link", (lx / "linked/Echo.so").string(), view_vst("local", "maker/Echo.vst"),
         echo + " (in " + vst.string() + ", named in VST_PATH)"},
        {"a library by its name", "Synth", view_vst("local", "Synth.vst"),
         (lx / "Synth.so").string() + " (in " + lx.string() + ", named in LXVST_PATH)"},
        {"a folder Name.vst holding Name.so", (lx / "Folded.vst").string(), view_vst("local", "Folded.vst"),
         (lx / "Folded.vst/Folded.so").string() + " (in " + lx.string() + ", named in LXVST_PATH)"},
        {"a VST 3 bundle", (vst3 / "Twin.vst3").string(), view / "local/Library/Audio/Plug-Ins/VST3/Twin.vst3",
         (vst3 / "Twin.vst3").string() + " (in " + vst3.string() + ", named in VST3_PATH)"},
        {"a file inside a VST 3 bundle", (vst3 / "Twin.vst3/Contents/x86_64-linux/Twin.so").string(),
         view / "local/Library/Audio/Plug-Ins/VST3/Twin.vst3",
         (vst3 / "Twin.vst3").string() + " (in " + vst3.string() + ", named in VST3_PATH)"},
        {"a library in the home: the user domain", (mine / "Mine.so").string(), view_vst("user", "Mine.vst"),
         (mine / "Mine.so").string() + " (in " + mine.string() + ", named in VST_PATH)"},
        {"the view's bundle itself", view_vst("local", "maker/Echo.vst").string(), view_vst("local", "maker/Echo.vst"),
         echo + " (in " + vst.string() + ", named in VST_PATH)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = velk({"why", c.query});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines_of(r.out).at(0).find(": " + c.bundle.string()) != std::string::npos, true) << r.out;
        EXPECT_TRUE(holds(r.out, "\n  installed: " + c.installed + "\n")) << r.out;
        EXPECT_TRUE(holds(r.out, "\n  found: " + c.bundle.string())) << r.out;
        EXPECT_FALSE(holds(r.out, "outside both roots")) << r.out;
        // One plug-in, not the view's and the path's as two.
        EXPECT_FALSE(holds(r.out, "plug-ins are named")) << r.out;

        RunResult json = velk({"--json", "why", c.query});
        ASSERT_EQ(json.status, 0) << json.err;
        rapidjson::Document doc = parsed(json.out);
        ASSERT_TRUE(doc.IsObject() && doc["plugins"].IsArray() && doc["plugins"].Size() == 1) << json.out;
        const rapidjson::Value &p = doc["plugins"][0];
        EXPECT_EQ(std::string(p["bundle"].GetString()), c.bundle.string());
        ASSERT_TRUE(p["installed"].IsObject()) << json.out;
        EXPECT_EQ(c.installed.rfind(p["installed"]["path"].GetString(), 0), 0u) << json.out;
        EXPECT_TRUE(p["installed"]["in_view"].GetBool());
        EXPECT_TRUE(p["installed"]["exists"].GetBool());
        EXPECT_TRUE(p["installed"]["folder"].IsString());
    }
}

// why reads the view as the last command left it: a library installed since
// is told where it is, with the start-up as the next step, and after the
// start-up it is the view's. A file there that is no plug-in is told so; a
// path elsewhere is sent to the Linux folders, never into the view.
TEST_F(RealPaths, WhyOfAPathTheViewDoesNotHoldTellsTheNextStep)
{
    startup();
    install(kFixtures / "fixture_TestEcho.so", vst / "Fresh.so");
    write_file(vst / "README", "notes of the package\n");
    install(kFixtures / "fixture_TestEcho.so", tmp / "downloads/Loose.so");

    RunResult fresh = velk({"why", (vst / "Fresh.so").string()});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_TRUE(holds(fresh.out, "  installed: " + (vst / "Fresh.so").string() + " (in " + vst.string() +
                                     ", named in VST_PATH), after the last command")) << fresh.out;
    EXPECT_TRUE(holds(fresh.out, "  next: velkhost startup   (")) << fresh.out;
    EXPECT_FALSE(holds(fresh.out, "outside both roots")) << fresh.out;
    EXPECT_FALSE(holds(fresh.out, "no record or entry")) << fresh.out;
    RunResult json = velk({"--json", "why", (vst / "Fresh.so").string()});
    rapidjson::Document doc = parsed(json.out);
    ASSERT_TRUE(doc.IsObject() && doc["plugins"].Size() == 1) << json.out;
    EXPECT_FALSE(doc["plugins"][0]["installed"]["in_view"].GetBool()) << json.out;

    RunResult readme = velk({"why", (vst / "README").string()});
    EXPECT_TRUE(holds(readme.out, "but not a plug-in")) << readme.out;
    EXPECT_FALSE(holds(readme.out, "next: velkhost startup")) << readme.out;

    RunResult loose = velk({"why", (tmp / "downloads/Loose.so").string()});
    EXPECT_TRUE(holds(loose.out, "passed over: outside both roots")) << loose.out;
    EXPECT_TRUE(holds(loose.out, "install it into a Linux plug-in folder (" + lx.string() + ", " + vst.string() +
                                     ", " + mine.string() + "), or name its folder in LXVST_PATH or VST_PATH"))
        << loose.out;
    EXPECT_FALSE(holds(loose.out, "next: move")) << loose.out;

    startup();
    RunResult after = velk({"why", (vst / "Fresh.so").string()});
    EXPECT_TRUE(holds(after.out, "  installed: " + (vst / "Fresh.so").string() + " (in " + vst.string() +
                                     ", named in VST_PATH)\n")) << after.out;
    EXPECT_TRUE(holds(after.out, "  found: " + view_vst("local", "Fresh.vst").string())) << after.out;
}

// list --json: each VST and VST3 line carries the bundle its record
// describes and the Linux path; after a scan two plug-ins of one name
// (TestEcho, twice) each keep their own. The AudioUnits name no bundle, and
// the plain lines stay as they were.
TEST_F(RealPaths, ListJsonCarriesTheBundleAndItsRealPath)
{
    install(kFixtures / "fixture_TestEcho.so", vst / "Twice.so");
    const fs::path registry = tmp / "registry.json";
    write_file(registry, R"([{"type":"aufx","subtype":"dely","manufacturer":"Acme","name":"Acme: Delay"}])");
    const std::string au = "VELK_AU_REGISTRY=" + registry.string();
    RunResult scan = velk({"--yes", "scan", "full"}, {au});
    ASSERT_EQ(scan.status, 0) << scan.err;

    const std::map<std::string, std::pair<fs::path, fs::path>> expected = {
        {"TestEcho (Echo)", {view_vst("local", "maker/Echo.vst"), vst / "maker/Echo.so"}},
        {"TestEcho (Twice)", {view_vst("local", "Twice.vst"), vst / "Twice.so"}},
        {"TestEcho (Folded)", {view_vst("local", "Folded.vst"), lx / "Folded.vst/Folded.so"}},
        {"TestSynth (Synth)", {view_vst("local", "Synth.vst"), lx / "Synth.so"}},
        {"TestSynth (Mine)", {view_vst("user", "Mine.vst"), mine / "Mine.so"}},
    };
    RunResult plain = velk({"list", "vst"}, {au});
    ASSERT_EQ(plain.status, 0) << plain.err;
    RunResult json = velk({"--json", "list", "vst"}, {au});
    ASSERT_EQ(json.status, 0) << json.err;
    std::vector<std::string> plain_lines;
    std::map<std::string, std::pair<fs::path, fs::path>> listed;
    for (const std::string &line : lines_of(json.out)) {
        rapidjson::Document doc = parsed(line);
        ASSERT_TRUE(doc.IsObject() && doc["path"].IsString() && doc["real_path"].IsString()) << line;
        const std::string name = doc["args"][0].GetString();
        plain_lines.push_back(std::string(doc["selector"].GetString()) + " " + name);
        listed[name] = {doc["path"].GetString(), doc["real_path"].GetString()};
    }
    // A name of the scan's depends on the plug-in's own; the paths do not.
    std::set<std::pair<fs::path, fs::path>> want, got;
    for (const auto &[name, paths] : expected)
        want.insert(paths);
    for (const auto &[name, paths] : listed)
        got.insert(paths);
    EXPECT_EQ(got, want) << json.out;
    EXPECT_EQ(lines_of(plain.out), plain_lines) << plain.out;
    EXPECT_FALSE(holds(plain.out, "path")) << plain.out;

    RunResult vst3_list = velk({"--json", "list", "vst3"}, {au});
    for (const std::string &line : lines_of(vst3_list.out)) {
        rapidjson::Document doc = parsed(line);
        ASSERT_TRUE(doc.IsObject() && doc["real_path"].IsString()) << line;
        EXPECT_EQ(std::string(doc["real_path"].GetString()), (vst3 / "Twin.vst3").string());
    }
    EXPECT_FALSE(vst3_list.out.empty());

    RunResult au_list = velk({"--json", "list", "au"}, {au});
    ASSERT_EQ(au_list.status, 0) << au_list.err;
    EXPECT_EQ(au_list.out, "{\"selector\":\"plug_au\",\"args\":[\"Delay\"]}\n");
}

// A root of the user's own: real_path is the bundle with links resolved.
TEST_F(RealPaths, ListJsonResolvesTheLinksOfAGivenRoot)
{
    const fs::path root = tmp / "root", store = tmp / "store/Echo.vst";
    make_dirs(store / "Contents/x86_64-linux");
    make_dirs(root / "Library/Audio/Plug-Ins/VST/Acme");
    fs::create_directory_symlink(store, root / "Library/Audio/Plug-Ins/VST/Acme/Echo.vst");
    RunResult r = velk({"--json", "--local-root", root.string(), "list", "vst"});
    ASSERT_EQ(r.status, 0) << r.err;
    bool seen = false;
    for (const std::string &line : lines_of(r.out)) {
        rapidjson::Document doc = parsed(line);
        if (std::string(doc["args"][0].GetString()) != "Echo")
            continue;
        seen = true;
        EXPECT_EQ(std::string(doc["path"].GetString()), (root / "Library/Audio/Plug-Ins/VST/Acme/Echo.vst").string());
        EXPECT_EQ(std::string(doc["real_path"].GetString()), fs::canonical(store).string());
    }
    EXPECT_TRUE(seen) << r.out;
}

// config tells where each folder comes from and, for a domain that shows
// the Linux folders, those folders in search order; its key value lines
// stay as scripts read them.
TEST_F(RealPaths, ConfigShowsWhereEachFolderComesFrom)
{
    const fs::path given = tmp / "given", saved = tmp / "saved", from_env = tmp / "env";
    for (const fs::path &root : {given, saved, from_env})
        make_dirs(root);
    const std::string settings = (folders.prefs / "velkhost.json").string();
    struct Case {
        const char *name;
        std::vector<std::string> args, env;
        std::vector<std::string> lines;       // in this order, beneath the key value lines
        std::vector<std::string> absent;
    };
    const std::string lx_line = "linux_folder " + lx.string() + " (VST, local domain, LXVST_PATH, there)";
    const std::string mine_line = "linux_folder " + mine.string() + " (VST, user domain, VST_PATH, there)";
    const Case cases[] = {
        {"nothing set: both domains show the Linux folders", {}, {},
         {"local_root " + (view / "local").string(), "user_root " + (view / "user").string(),
          "local_root_source Linux default: the view of the Linux plug-in folders",
          "user_root_source Linux default: the view of the Linux plug-in folders",
          "au_registry_source default: no AudioUnit registry", "app_source environment VELK_APP", lx_line,
          "linux_folder " + vst.string() + " (VST, local domain, VST_PATH, there)", mine_line,
          "linux_folder " + vst3.string() + " (VST3, local domain, VST3_PATH, there)"},
         {}},
        {"an option: the other domain alone shows them", {"--local-root", given.string()}, {},
         {"local_root " + given.string(), "local_root_source option --local-root",
          "user_root_source Linux default: the view of the Linux plug-in folders", mine_line},
         {lx_line}},
        {"saved by the run before", {}, {}, {"local_root " + given.string(), "local_root_source saved in " + settings},
         {lx_line}},
        {"the environment", {"--local-root", ""}, {"VELK_USER_ROOT=" + from_env.string()},
         {"user_root " + from_env.string(), "local_root_source Linux default: the view of the Linux plug-in folders",
          "user_root_source environment VELK_USER_ROOT", lx_line},
         {mine_line}},
        {"no variable of the Linux folders: their defaults", {}, {"LXVST_PATH=", "VST_PATH=", "VST3_PATH="},
         {"linux_folder " + (home / ".lxvst").string() + " (VST, user domain, Linux default, not there)",
          "linux_folder " + (home / ".vst").string() + " (VST, user domain, Linux default, not there)",
          "linux_folder /usr/local/lib/lxvst (VST, local domain, Linux default,",
          "linux_folder /usr/lib/vst (VST, local domain, Linux default,",
          "linux_folder " + (home / ".vst3").string() + " (VST3, user domain, Linux default, not there)"},
         {"LXVST_PATH"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("config");
        RunResult r = velk(args, c.env);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = lines_of(r.out);
        // The key value lines as they were: six, the first ones.
        ASSERT_GE(lines.size(), 10u) << r.out;
        const char *keys[] = {"vstscanmode ", "islib ", "local_root ", "user_root ", "au_registry ", "app "};
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(lines[i].rfind(keys[i], 0), 0u) << r.out;
        for (size_t i = 6; i < lines.size(); ++i) {
            for (const char *key : keys)
                EXPECT_NE(lines[i].rfind(key, 0), 0u) << lines[i];
        }
        size_t at = 0;
        for (const std::string &want : c.lines) {
            size_t found = at;
            while (found < lines.size() && lines[found].rfind(want, 0) != 0)
                ++found;
            EXPECT_LT(found, lines.size()) << "no line " << want << " in order in\n" << r.out;
            at = found < lines.size() ? found + 1 : at;
        }
        for (const std::string &gone : c.absent)
            EXPECT_FALSE(holds(r.out, gone)) << r.out;
    }
    // Also in JSON: an option and the environment, then what was saved.
    RunResult json = velk({"--json", "--local-root", given.string(), "config"}, {"VELK_USER_ROOT=" + from_env.string()});
    ASSERT_EQ(json.status, 0) << json.err;
    rapidjson::Document doc = parsed(json.out);
    ASSERT_TRUE(doc.IsObject() && doc["sources"].IsObject() && doc["linux_folders"].IsArray()) << json.out;
    EXPECT_EQ(std::string(doc["local_root"].GetString()), given.string());
    EXPECT_EQ(std::string(doc["sources"]["local_root"]["source"].GetString()), "option");
    EXPECT_EQ(std::string(doc["sources"]["local_root"]["option"].GetString()), "--local-root");
    EXPECT_EQ(std::string(doc["sources"]["user_root"]["source"].GetString()), "environment");
    EXPECT_EQ(std::string(doc["sources"]["user_root"]["variable"].GetString()), "VELK_USER_ROOT");
    // Both domains have roots of their own: no Linux folder is used.
    EXPECT_EQ(doc["linux_folders"].Size(), 0u) << json.out;
    RunResult saved_json = velk({"--json", "config"});
    rapidjson::Document saved_doc = parsed(saved_json.out);
    ASSERT_TRUE(saved_doc.IsObject() && saved_doc["sources"].IsObject()) << saved_json.out;
    EXPECT_EQ(std::string(saved_doc["sources"]["local_root"]["source"].GetString()), "saved");
    EXPECT_EQ(std::string(saved_doc["sources"]["local_root"]["file"].GetString()), settings);
    EXPECT_EQ(saved_doc["linux_folders"].Size(), 1u) << saved_json.out;

    RunResult linux_json = velk({"--json", "--local-root", "", "config"});
    rapidjson::Document linux_doc = parsed(linux_json.out);
    ASSERT_TRUE(linux_doc.IsObject() && linux_doc["linux_folders"].IsArray()) << linux_json.out;
    ASSERT_EQ(linux_doc["linux_folders"].Size(), 4u) << linux_json.out;
    const rapidjson::Value &first = linux_doc["linux_folders"][0];
    EXPECT_EQ(std::string(first["path"].GetString()), lx.string());
    EXPECT_EQ(std::string(first["format"].GetString()), "VST");
    EXPECT_EQ(std::string(first["domain"].GetString()), "local");
    EXPECT_EQ(std::string(first["source"].GetString()), "LXVST_PATH");
    EXPECT_TRUE(first["exists"].GetBool());
    EXPECT_EQ(std::string(linux_doc["sources"]["local_root"]["source"].GetString()), "linux-default");
}

}  // namespace
