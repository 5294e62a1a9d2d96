// velkhost remembers its folder settings. Each run calls the module's
// start-up again, so a run that took its roots from its own command line
// alone undid the one before: `--local-root X startup` then `list vst`
// deleted every record that X gave. These tests run real hosts on real
// plug-in trees and read velkhost.json back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>

#include "support/testsupport.h"

using namespace testsupport;

namespace {

struct FolderSetting {
    const char *option;
    const char *key;
    const char *variable;
};

const FolderSetting kSettings[] = {
    {"--local-root", "local_root", "VELK_LOCAL_ROOT"},
    {"--user-root", "user_root", "VELK_USER_ROOT"},
    {"--au-registry", "au_registry", "VELK_AU_REGISTRY"},
    {"--app", "app", "VELK_APP"},
};

const std::string kUnsaved = "velkhost: could not save velkhost.json in the preferences folder\n";

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The lines of a listing in name order: a listing follows the folder's order.
std::vector<std::string> sorted_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct Folders : ::testing::Test {
    TempDir tmp;
    HostFolders folders = use_host_folders(tmp.path());
    // velkhost's defaults, as a run without any setting sees them.
    const fs::path home = tmp / "home";
    const fs::path default_app = fs::canonical(velkhost_path()).parent_path() / "Velk.app";

    RunResult velk(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        args.insert(args.begin(), velkhost_path().string());
        env.push_back("HOME=" + home.string());
        return run(args, env);
    }

    // A root holding one VST 2 bundle and one VST3 bundle, as a real install
    // lays them out.
    fs::path plugin_root(const std::string &name, const std::string &vst, const std::string &vst3)
    {
        fs::path root = tmp / name;
        make_dirs(root / "Library/Audio/Plug-Ins/VST/Acme" / (vst + ".vst"));
        make_dirs(root / "Library/Audio/Plug-Ins/VST3" / (vst3 + ".vst3"));
        return root;
    }

    // The string entries of velkhost.json; none when it cannot be read as an object.
    static std::optional<std::map<std::string, std::string>> saved(const fs::path &prefs)
    {
        if (!fs::is_regular_file(prefs / "velkhost.json"))
            return std::map<std::string, std::string>{};
        const std::string text = read_file(prefs / "velkhost.json");
        rapidjson::Document doc;
        doc.Parse(text.c_str(), text.size());
        if (doc.HasParseError() || !doc.IsObject())
            return std::nullopt;
        std::map<std::string, std::string> entries;
        for (const auto &member : doc.GetObject()) {
            if (member.value.IsString())
                entries[member.name.GetString()] = member.value.GetString();
        }
        return entries;
    }

    // A folder setting's value that is there, as velkhost takes a root only
    // then: a file for the registry, a folder for the others.
    static std::string existing(const std::string &key, const fs::path &path)
    {
        if (key == "au_registry")
            write_file(path, "[]");
        else
            make_dirs(path);
        return path.string();
    }

    // A root that holds a plug-in folder, and nothing in it.
    fs::path bare_root(const std::string &name)
    {
        make_dirs(tmp / name / "Library/Audio/Plug-Ins/VST");
        return tmp / name;
    }

    // The value of a `config` line "KEY VALUE"; none when there is no such line.
    static std::optional<std::string> shown(const std::string &out, const std::string &key)
    {
        size_t at = out.rfind(key + " ", 0) == 0 ? 0 : out.find("\n" + key + " ");
        if (at == std::string::npos)
            return std::nullopt;
        at = out.find(' ', at + 1) + 1;
        return out.substr(at, out.find('\n', at) - at);
    }
};

// The fault: the second run walked the default roots and deleted what the
// first had recorded. Given as relative paths, the roots are saved absolute:
// the later runs start in another folder.
TEST_F(Folders, StartupOnGivenRootsThenListWithoutOptionsKeepsTheirRecords)
{
    plugin_root("x/local", "Echo", "Delay");
    plugin_root("x/user", "Chorus", "Reverb");
    RunResult first = run({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" --local-root local --user-root user/ startup",
                           (tmp / "x").string(), velkhost_path().string()});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(fs::exists(folders.prefs / "VSTs/Echo.vstinfo"));
    ASSERT_TRUE(fs::exists(folders.prefs / "VST3s/Reverb.vst3info"));
    EXPECT_EQ(saved(folders.prefs)->at("local_root"), (tmp / "x/local").string());
    EXPECT_EQ(saved(folders.prefs)->at("user_root"), (tmp / "x/user").string());

    RunResult vst = velk({"list", "vst"});
    EXPECT_EQ(vst.status, 0) << vst.err;
    EXPECT_EQ(sorted_lines(vst.out), (std::vector<std::string>{"plug_vst Chorus", "plug_vst Echo"}));
    RunResult vst3 = velk({"list", "vst3"});
    EXPECT_EQ(sorted_lines(vst3.out), (std::vector<std::string>{"plug_vst3 Delay", "plug_vst3 Reverb"}));
    EXPECT_EQ(vst3.err, "");
    EXPECT_TRUE(fs::exists(folders.prefs / "VSTs/Echo.vstinfo"));
    EXPECT_TRUE(fs::exists(folders.prefs / "VST3s/Reverb.vst3info"));
}

// The saved registry and application bundle are what the host layer and the
// scanner get, over the environment's.
TEST_F(Folders, SavedRegistryAndApplicationReachTheHostLayerAndTheScanner)
{
    const fs::path registry = tmp / "registry.json";
    write_file(registry, R"([{"type":"aufx","subtype":"dely","manufacturer":"Acme","name":"Acme: Delay"}])");
    RunResult first = velk({"--au-registry", registry.string(), "--app", (tmp / "Nothing.app").string(), "startup"});
    ASSERT_EQ(first.status, 0) << first.err;

    // The environment names another registry and the real bundle.
    const std::string other_registry = "VELK_AU_REGISTRY=" + (tmp / "missing.json").string();
    RunResult au = velk({"list", "au"}, {other_registry});
    EXPECT_EQ(au.status, 0) << au.err;
    EXPECT_EQ(au.out, "plug_au Delay\n");
    EXPECT_EQ(au.err, "");

    RunResult scan = velk({"--yes", "scan", "full"}, {other_registry});
    EXPECT_EQ(scan.status, 3) << scan.err;
    EXPECT_NE(scan.err.find("could not locate VelkPlugInScanner. Aborting."), std::string::npos) << scan.err;
    // The scan's own save of vstscanmode keeps the folders.
    EXPECT_EQ(saved(folders.prefs)->at("app"), (tmp / "Nothing.app").string());
    EXPECT_EQ(saved(folders.prefs)->at("au_registry"), registry.string());
}

// For each folder setting: the option given > the saved value > the
// environment (used, never saved; empty counts as unset) > the default.
TEST_F(Folders, GivenBeatsSavedBeatsEnvironmentBeatsDefault)
{
    struct Case {
        const char *name;
        bool saved_before;
        const char *env;   // the variable's value in the second run
        bool given;
        const char *expected;   // "given", "saved", "env" or "default"
    };
    const Case cases[] = {
        {"given over saved and env", true, "env", true, "given"},
        {"given with nothing saved", false, "", true, "given"},
        {"saved over env", true, "env", false, "saved"},
        {"env over default", false, "env", false, "env"},
        {"empty env is unset", false, "", false, "default"},
    };
    int row = 0;
    for (const FolderSetting &setting : kSettings) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(setting.key) + ": " + c.name);
            const fs::path prefs = tmp / ("prefs" + std::to_string(row++));
            // The roots' defaults are the view of the Linux plug-in folders.
            const std::map<std::string, std::string> defaults = {
                {"local_root", (prefs / "LinuxPlugIns/local").string()},
                {"user_root", (prefs / "LinuxPlugIns/user").string()},
                {"au_registry", "<none>"},
                {"app", default_app.string()}};
            const std::map<std::string, std::string> values = {
                {"given", existing(setting.key, tmp / "given" / setting.key)},
                {"saved", existing(setting.key, tmp / "saved" / setting.key)},
                {"env", existing(setting.key, tmp / "env" / setting.key)},
                {"default", defaults.at(setting.key)}};
            if (c.saved_before) {
                RunResult save = velk({"--prefs", prefs.string(), setting.option, values.at("saved"), "config"});
                ASSERT_EQ(save.status, 0) << save.err;
            }
            std::vector<std::string> args = {"--prefs", prefs.string()};
            if (c.given)
                args.insert(args.end(), {setting.option, values.at("given")});
            args.push_back("config");
            const std::string env = std::string(setting.variable) + "=" + (*c.env ? values.at("env") : "");
            RunResult r = velk(args, {env});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(shown(r.out, setting.key), values.at(c.expected)) << r.out;

            auto entries = saved(prefs);
            ASSERT_TRUE(entries) << read_file(prefs / "velkhost.json");
            const std::string expected_saved = c.given ? values.at("given")
                                               : c.saved_before ? values.at("saved")
                                                                : "";
            EXPECT_EQ(entries->count(setting.key) ? entries->at(setting.key) : "", expected_saved);
            // The other settings come from the environment; none is saved.
            EXPECT_EQ(entries->size(), expected_saved.empty() ? 0u : 1u);
        }
    }
}

// An empty value forgets the saved one, back to the environment, and the
// rest of velkhost.json stays. "--opt=" is the same as "--opt ''".
TEST_F(Folders, AnEmptyValueForgetsTheSavedOne)
{
    ASSERT_EQ(velk({"config", "islib", "1", "vstscanmode", "1"}).status, 0);
    std::vector<std::string> save = {};
    for (const FolderSetting &setting : kSettings)
        save.insert(save.end(), {setting.option, existing(setting.key, tmp / "saved" / setting.key)});
    save.push_back("config");
    ASSERT_EQ(velk(save).status, 0);
    ASSERT_EQ(saved(folders.prefs)->size(), 4u);

    RunResult forget = velk({"--local-root", "", "--au-registry=", "config"});
    ASSERT_EQ(forget.status, 0) << forget.err;
    EXPECT_EQ(shown(forget.out, "local_root"), folders.local_root.string()) << forget.out;
    EXPECT_EQ(shown(forget.out, "au_registry"), "<none>") << forget.out;
    EXPECT_EQ(shown(forget.out, "user_root"), (tmp / "saved/user_root").string()) << forget.out;

    const std::string text = read_file(folders.prefs / "velkhost.json");
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    ASSERT_TRUE(!doc.HasParseError() && doc.IsObject()) << text;
    EXPECT_FALSE(doc.HasMember("local_root")) << text;
    EXPECT_FALSE(doc.HasMember("au_registry")) << text;
    EXPECT_TRUE(doc.HasMember("user_root") && doc.HasMember("app")) << text;
    EXPECT_TRUE(doc["vstscanmode"].IsInt64() && doc["vstscanmode"].GetInt64() == 1) << text;
    EXPECT_TRUE(doc["islib"].IsInt64() && doc["islib"].GetInt64() == 1) << text;

    // Forgotten for later runs too: the environment's root is walked again
    // (by a fast start-up: complete scanning keeps records no scan claims).
    ASSERT_EQ(velk({"config", "vstscanmode", "0"}).status, 0);
    make_dirs(folders.local_root / "Library/Audio/Plug-Ins/VST/Flanger.vst");
    EXPECT_EQ(velk({"list", "vst"}).out, "plug_vst Flanger\n");
}

// One line, before the start-up runs, when a root that was saved differs
// from this run's; none when nothing of it was saved, when it is the same
// folder spelt otherwise, for config, or for the application bundle.
TEST_F(Folders, AChangedRootIsSaidInOneLine)
{
    const std::string x = bare_root("x").string(), y = bare_root("y").string();
    const std::string u = bare_root("u").string(), v = bare_root("v").string();
    const std::string registry = existing("au_registry", tmp / "registry.json");
    struct Case {
        const char *name;
        std::vector<std::string> before;   // saved by a config run first
        std::vector<std::string> args;
        std::string line;                  // "" for none
    };
    const std::string deleted = "; records of plug-ins not found there are deleted\n";
    const std::vector<Case> cases = {
        {"nothing saved", {}, {"--local-root", x, "startup"}, ""},
        {"the same root", {"--local-root", x}, {"--local-root", x + "/", "startup"}, ""},
        {"the environment does not beat the saved root", {"--local-root", x}, {"startup"}, ""},
        {"config touches no records", {"--local-root", x}, {"--local-root", y, "config"}, ""},
        {"the application bundle", {"--app", x}, {"--app", y, "startup"}, ""},
        {"another local root", {"--local-root", x}, {"--local-root", y, "startup"},
         "velkhost: the local root is now " + y + " (it was " + x + ")" + deleted},
        {"both roots on a listing", {"--local-root", x, "--user-root", u},
         {"--local-root", y, "--user-root", v, "list", "vst"},
         "velkhost: the local root is now " + y + " (it was " + x + ") and the user root is now " + v +
             " (it was " + u + ")" + deleted},
        {"the registry forgotten", {"--au-registry", registry}, {"--au-registry", "", "startup"},
         "velkhost: the AudioUnit registry is now none (it was " + registry + ")" + deleted},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path prefs = tmp / ("prefs" + std::to_string(row++));
        std::vector<std::string> args = {"--prefs", prefs.string()};
        if (!c.before.empty()) {
            std::vector<std::string> save = args;
            save.insert(save.end(), c.before.begin(), c.before.end());
            save.push_back("config");
            ASSERT_EQ(velk(save).status, 0);
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = velk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.line);
    }

    // The line comes before the start-up: here before the registry's
    // message, which the start-up's walk of the registry gives.
    const fs::path prefs = tmp / "prefs-order";
    const std::string not_an_array = (tmp / "object.json").string();
    write_file(not_an_array, "{}");
    ASSERT_EQ(velk({"--prefs", prefs.string(), "--local-root", x, "config"}).status, 0);
    RunResult r = velk({"--prefs", prefs.string(), "--local-root", y, "--au-registry", not_an_array, "startup"});
    size_t line = r.err.find("velkhost: the local root is now " + y);
    size_t walk = r.err.find("velkhost: AudioUnit registry " + not_an_array + " is not a JSON array");
    ASSERT_NE(line, std::string::npos) << r.err;
    ASSERT_NE(walk, std::string::npos) << r.err;
    EXPECT_LT(line, walk) << r.err;
    EXPECT_EQ(occurrences(r.err, "is now"), 1u) << r.err;
}

// config lists the folders after vstscanmode and islib, as this run settled
// them: given, saved, from the environment or the default. Scripts read
// these lines: they come first and stay as they were, whatever follows.
TEST_F(Folders, ConfigShowsTheFoldersPlainAndAsJson)
{
    const std::string registry = existing("au_registry", tmp / "registry.json");
    ASSERT_EQ(velk({"--au-registry", registry, "config"}).status, 0);
    bare_root("x");
    RunResult plain = velk({"--local-root", (tmp / "x").string(), "config"}, {"VELK_APP="});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string lines = "vstscanmode 0\nislib 1\nlocal_root " + (tmp / "x").string() + "\nuser_root " +
                              folders.user_root.string() + "\nau_registry " + registry + "\napp " +
                              default_app.string() + "\n";
    EXPECT_EQ(plain.out.substr(0, lines.size()), lines);

    RunResult json = velk({"--json", "--au-registry", "", "config", "islib", "0"});
    ASSERT_EQ(json.status, 0) << json.err;
    const std::string members = "{\"vstscanmode\":0,\"islib\":0,\"local_root\":\"" + (tmp / "x").string() +
                                "\",\"user_root\":\"" + folders.user_root.string() +
                                "\",\"au_registry\":null,\"app\":\"" + app_bundle_path().string() + "\",";
    EXPECT_EQ(json.out.substr(0, members.size()), members);
    rapidjson::Document doc;
    doc.Parse(json.out.c_str(), json.out.size());
    EXPECT_FALSE(doc.HasParseError()) << json.out;
}

// A velkhost.json that cannot be written: the one line, once, and the run
// goes on with the folders given. config with values, whose job was the
// save, still exits with 1. The file that was there stays as it was.
TEST_F(Folders, AFailedSaveIsSaidOnceAndTheCommandStillWorks)
{
    const fs::path root = plugin_root("x", "Echo", "Delay");
    const std::string before = "{\"vstscanmode\":0}\n";
    write_file(folders.prefs / "velkhost.json", before);
    const UnprivilegedUser user = unprivileged_user();
    if (!user.missing.empty())
        SKIP_FOR_MISSING_FIXTURE(user.missing);
    unsavable_settings(folders, tmp.path(), user);
    const auto unsaved = [&](const std::vector<std::string> &args) {
        return run(user.command(velkhost_command(args)), {"HOME=" + home.string()});
    };

    RunResult startup = unsaved({"--local-root", root.string(), "startup"});
    EXPECT_EQ(startup.status, 0) << startup.err;
    EXPECT_EQ(startup.err, kUnsaved);
    EXPECT_TRUE(fs::exists(folders.prefs / "VSTs/Echo.vstinfo"));

    RunResult shown = unsaved({"--local-root", root.string(), "config"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.err, kUnsaved);
    EXPECT_EQ(Folders::shown(shown.out, "local_root"), root.string()) << shown.out;

    RunResult set = unsaved({"--local-root", root.string(), "config", "vstscanmode", "1"});
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(set.err, kUnsaved);
    EXPECT_EQ(read_file(folders.prefs / "velkhost.json"), before);
}

// The files and folders of the preferences folder, each with its time and
// bytes, the lock file left out: every run that may write rewrites its pid.
std::map<std::string, std::string> prefs_state(const fs::path &prefs)
{
    std::map<std::string, std::string> state;
    for (const auto &entry : fs::recursive_directory_iterator(prefs)) {
        if (entry.path().filename() == "velkhost.lock")
            continue;
        struct stat st {};
        lstat(entry.path().c_str(), &st);
        const std::string stamp = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        state[entry.path().string()] = stamp + (S_ISREG(st.st_mode) ? " " + read_file(entry.path()) : "/");
    }
    return state;
}

// The fault: a velkhost.json with a trailing comma was taken as nothing
// saved, so the listing's start-up walked the default roots and deleted
// every record, and a later save would have replaced the file. Now every
// command stops with one line and status 7, before the module loads: the
// records, the file and the rest of the folder stay as they were, and no
// scanner runs.
TEST_F(Folders, AGarbledSettingsFileStopsEveryCommandAndTouchesNothing)
{
    const std::string local = plugin_root("local", "Echo", "Delay").string();
    const std::string user = plugin_root("user", "Chorus", "Reverb").string();
    ASSERT_EQ(velk({"--local-root", local, "--user-root", user, "startup"}).status, 0);
    const fs::path file = folders.prefs / "velkhost.json";
    const std::string good = read_file(file);
    ASSERT_TRUE(fs::exists(folders.prefs / "VSTs/Echo.vstinfo"));
    ASSERT_TRUE(fs::exists(folders.prefs / "VST3s/Reverb.vst3info"));

    enum class form { file, folder, link, other_owner };
    struct Garble {
        const char *name;
        form as;
        std::string text;
        std::string fault;
    };
    // Files in the preferences folder are used only as regular files of the
    // folder's owner, never through a link.
    const passwd *nobody = getpwnam("nobody");
    const bool can_chown = geteuid() == 0 && nobody;
    std::vector<Garble> garbles = {
        {"a trailing comma", form::file,
         "{\"vstscanmode\":0,\n  \"local_root\":\"" + local + "\",\n  \"user_root\":\"" + user + "\",\n}\n",
         "line 4, column 1: missing a name for object member"},
        {"a value of the wrong type", form::file,
         "{\"vstscanmode\":0,\"local_root\":\"" + local + "\",\"user_root\":[\"" + user + "\"]}",
         "\"user_root\" must be a string, not an array"},
        {"a folder in its place", form::folder, "", "it is a folder, not a regular file"},
        {"a link to a good file", form::link, good, "it is a symbolic link, not a regular file"},
    };
    if (can_chown)
        garbles.push_back({"a file of another user", form::other_owner, good,
                           "it belongs to uid " + std::to_string(nobody->pw_uid) +
                               ", not to the preferences folder's owner (uid 0)"});
    const std::vector<std::vector<std::string>> commands = {
        {"startup"}, {"list", "vst"}, {"--yes", "scan", "full"}, {"config"}, {"--json", "config"},
        {"config", "vstscanmode", "1"}, {"--local-root", local, "config"}, {"--user-root", local, "startup"},
        {"why", "Echo"}, {"unblacklist", "Echo"}};
    for (const Garble &g : garbles) {
        fs::remove_all(file);
        if (g.as == form::folder) {
            make_dirs(file);
        } else if (g.as == form::link) {
            write_file(tmp / "linked.json", g.text);
            fs::create_symlink(tmp / "linked.json", file);
        } else {
            write_file(file, g.text);
            if (g.as == form::other_owner) {
                ASSERT_EQ(chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            }
        }
        const auto before = prefs_state(folders.prefs);
        for (const std::vector<std::string> &command : commands) {
            SCOPED_TRACE(std::string(g.name) + ": " + command.front() + " " + command.back());
            RunResult r = velk(command);
            EXPECT_EQ(r.status, 7);
            EXPECT_EQ(r.err, "velkhost: the settings file " + file.string() + " cannot be used: " + g.fault +
                                 "; mend it or remove it\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(prefs_state(folders.prefs), before);
        }
    }
    // A scan would have left the scanner's known-plug-ins file.
    EXPECT_FALSE(fs::exists(folders.prefs / "VST_Scanned_64.xml"));

    // Mended, the saved roots are walked again and every record is there.
    fs::remove_all(file);
    write_file(file, good);
    RunResult vst = velk({"list", "vst"});
    EXPECT_EQ(vst.status, 0) << vst.err;
    EXPECT_EQ(sorted_lines(vst.out), (std::vector<std::string>{"plug_vst Chorus", "plug_vst Echo"}));
    EXPECT_EQ(vst.err, "");
}

// The fault: `--local-root /path/typo list vst` saved the typo, deleted every
// record and exited 0. A root (or registry) that is not there is a usage
// error when given, and status 7 when saved or from the environment; either
// way before anything is saved or walked.
TEST_F(Folders, ARootThatIsNotThereIsRefusedAndNothingIsTouched)
{
    make_dirs(folders.local_root / "Library/Audio/Plug-Ins/VST/Acme/Echo.vst");
    ASSERT_EQ(velk({"startup"}).status, 0);
    ASSERT_TRUE(fs::exists(folders.prefs / "VSTs/Echo.vstinfo"));
    const fs::path file = folders.prefs / "velkhost.json";
    ASSERT_FALSE(fs::exists(file));
    const std::string typo = (tmp / "lcoal").string();
    const std::string missing = (tmp / "registry.jsno").string();
    const std::string a_file = (tmp / "a-file").string();
    write_file(a_file, "");
    const std::string saved_typo = "{\"vstscanmode\":0,\"local_root\":\"" + typo + "\"}";
    const std::string in_file = " saved in " + file.string() + ": ";

    struct Case {
        const char *name;
        std::string settings;   // velkhost.json beforehand; "" for none
        std::vector<std::string> env;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"given", "", {}, {"--local-root", typo, "list", "vst"}, 1,
         "velkhost: --local-root " + typo + ": no such folder\n"},
        {"given, a file", "", {}, {"--user-root", a_file, "startup"}, 1,
         "velkhost: --user-root " + a_file + ": not a folder\n"},
        {"given registry", "", {}, {"--au-registry", missing, "startup"}, 1,
         "velkhost: --au-registry " + missing + ": no such file\n"},
        {"given to config", "", {}, {"--local-root", typo, "config"}, 1,
         "velkhost: --local-root " + typo + ": no such folder\n"},
        {"saved", saved_typo, {}, {"list", "vst"}, 7,
         "velkhost: the local root " + typo + in_file + "no such folder; give --local-root with the right one, "
                                                        "or --local-root '' to forget it\n"},
        {"saved, another root given", saved_typo, {}, {"--user-root", folders.local_root.string(), "startup"}, 7,
         "velkhost: the local root " + typo + in_file + "no such folder; give --local-root with the right one, "
                                                        "or --local-root '' to forget it\n"},
        {"saved registry", "{\"au_registry\":\"" + missing + "\"}", {}, {"--yes", "scan", "full"}, 7,
         "velkhost: the AudioUnit registry " + missing + in_file +
             "no such file; give --au-registry with the right one, or --au-registry '' to forget it\n"},
        {"from the environment", "", {"VELK_LOCAL_ROOT=" + typo}, {"startup"}, 7,
         "velkhost: the local root " + typo + " from VELK_LOCAL_ROOT: no such folder; set VELK_LOCAL_ROOT to the "
                                              "right one, or give --local-root\n"},
        {"from the environment, a file", "", {"VELK_USER_ROOT=" + a_file}, {"list", "vst3"}, 7,
         "velkhost: the user root " + a_file + " from VELK_USER_ROOT: not a folder; set VELK_USER_ROOT to the "
                                               "right one, or give --user-root\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        if (!c.settings.empty())
            write_file(file, c.settings);
        const auto before = prefs_state(folders.prefs);
        RunResult r = velk(c.args, c.env);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(prefs_state(folders.prefs), before);
    }
    EXPECT_TRUE(fs::exists(folders.prefs / "VSTs/Echo.vstinfo"));
    EXPECT_FALSE(fs::exists(folders.prefs / "VST_Scanned_64.xml"));

    // config touches no record: it shows the saved root and says what is
    // wrong with it. Forgetting it mends the folder.
    write_file(file, saved_typo);
    RunResult shown = velk({"config"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(Folders::shown(shown.out, "local_root"), typo) << shown.out;
    EXPECT_EQ(shown.err, cases[4].err);
    RunResult forgotten = velk({"--local-root", "", "list", "vst"});
    EXPECT_EQ(forgotten.status, 0) << forgotten.err;
    EXPECT_EQ(forgotten.out, "plug_vst Echo\n");
    EXPECT_EQ(saved(folders.prefs)->count("local_root"), 0u);
}

// A root given that holds neither plug-in folder, as when the plug-in
// folder itself is given, is said in one line and the command goes on. A
// root that was saved, or comes from the environment or the default (/ has
// no Library folder here), is not told about at every run.
TEST_F(Folders, ARootGivenWithoutPlugInFoldersIsSaidInOneLine)
{
    make_dirs(folders.local_root / "Library/Audio/Plug-Ins/VST/Acme/Echo.vst");
    const fs::path plugins = folders.local_root / "Library/Audio/Plug-Ins";
    const fs::path vst3_only = tmp / "vst3-only";
    make_dirs(vst3_only / "Library/Audio/Plug-Ins/VST3");
    const std::string none = " holds no Library/Audio/Plug-Ins/VST or VST3 folder; no plug-in is found there\n";
    struct Case {
        const char *name;
        std::vector<std::string> before;   // run first on the same folder
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {"the plug-in folder given as the root", {}, {}, {"--local-root", plugins.string(), "startup"},
         "velkhost: the local root " + plugins.string() + none},
        {"given to config, which saves it", {}, {}, {"--user-root", plugins.string(), "config"},
         "velkhost: the user root " + plugins.string() + none},
        {"saved before", {"--local-root", plugins.string(), "config"}, {}, {"startup"}, ""},
        {"a root with VST3 only", {}, {}, {"--local-root", vst3_only.string(), "startup"}, ""},
        {"from the environment", {}, {"VELK_USER_ROOT=" + plugins.string()}, {"startup"}, ""},
        {"the default", {}, {"VELK_LOCAL_ROOT="}, {"startup"}, ""},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> prefs = {"--prefs", (tmp / ("prefs" + std::to_string(row++))).string()};
        if (!c.before.empty()) {
            std::vector<std::string> first = prefs;
            first.insert(first.end(), c.before.begin(), c.before.end());
            ASSERT_EQ(velk(first).status, 0);
        }
        prefs.insert(prefs.end(), c.args.begin(), c.args.end());
        RunResult r = velk(prefs, c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// A folder option may rewrite velkhost.json, so even config without values
// waits for the lock when given one; without one it takes none.
TEST_F(Folders, AConfigGivenAFolderTakesTheLock)
{
    int fd = open((folders.prefs / "velkhost.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    RunResult refused = velk({"--no-wait", "--local-root", bare_root("x").string(), "config"});
    RunResult shown = velk({"--no-wait", "config"});
    close(fd);
    EXPECT_EQ(refused.status, 6) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_FALSE(fs::exists(folders.prefs / "velkhost.json"));
    EXPECT_EQ(shown.status, 0) << shown.err;
}

}  // namespace
