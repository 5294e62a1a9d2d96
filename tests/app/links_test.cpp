// A planted link never makes a write of velkhost or the scanner land
// elsewhere. The fault: as root, velkhost.lock made a link to another file
// truncated that file and wrote velkhost's pid into it. Now the lock file is
// opened without following a link and used only as a regular file of the
// preferences folder's owner with one name, and every other file velkhost,
// the module and the scanner write in the preferences folder goes through a
// temporary file made with O_CREAT | O_EXCL | O_NOFOLLOW and renamed over
// the name, which replaces a link there rather than writing through it.
//
// These tests plant links in place of each of those files, pointing at a
// victim file in the temporary folder (and, as root, at one of nobody's), run
// the real velkhost and the real scanner over real plug-ins, and check that
// the victim is byte for byte as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>
#include <tuple>

#include "plugin_tree.h"
#include "support/testsupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string kVictimText = "root:$6$not-really-a-hash:19000:0:99999:7:::\nthe victim's own bytes\n";

// Everything that stat tells of a file that a write through a link would
// change: its bytes, size, owner, mode and modification time.
std::string state_of(const fs::path &file)
{
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0)
        return "missing";
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode) + " " +
           std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " + (S_ISREG(st.st_mode) ? read_file(file) : "");
}

bool is_link(const fs::path &file)
{
    struct stat st {};
    return lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_regular(const fs::path &file)
{
    struct stat st {};
    return lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Whose victim a link points at: the test's own user's, or (as root) nobody's.
enum class victim_owner { own, nobody };

std::ostream &operator<<(std::ostream &out, victim_owner owner)
{
    return out << (owner == victim_owner::own ? "OwnVictim" : "NobodysVictim");
}

// The small plug-in tree, with a victim file beside it for the links to name.
struct Links : SmallPluginTree {
    fs::path victim = tmp / "victim";

    Links() : SmallPluginTree("100") { fs::create_directories(prefs); }

    // The victim, of the test's user or given to nobody; false (after a
    // skip's reason in *why) when nobody cannot own it here.
    bool make_victim(victim_owner owner, std::string *why)
    {
        write_file(victim, kVictimText);
        chmod(victim.c_str(), 0640);
        if (owner == victim_owner::own)
            return true;
        const passwd *nobody = getpwnam("nobody");
        if (geteuid() != 0 || !nobody) {
            *why = geteuid() != 0 ? "only root can give the victim to another user" : "no user nobody";
            return false;
        }
        return chown(victim.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
    }

    void plant_link(const fs::path &at)
    {
        fs::create_directories(at.parent_path());
        fs::remove(at);
        fs::create_symlink(victim, at);
    }

    RunResult velk(const std::vector<std::string> &args) const { return run(velkhost_command(args)); }
};

// --- A link in place of each file ----------------------------------------------------

// What is at the file's name after the command.
enum class after { link_stays, replaced_by_a_file, gone };

struct LinkCase {
    const char *name;
    const char *file;                 // relative to the preferences folder
    std::vector<std::string> args;    // the velkhost command that writes it
    int status;                       // its documented exit status
    std::string refusal;              // the refusal line, FILE for the file's path; "" for none
    after then;
};

void PrintTo(const LinkCase &c, std::ostream *out)
{
    *out << c.name;
}

const std::string kLinkFault = "it is a symbolic link, not a regular file";

const LinkCase kLinkCases[] = {
    {"LockFile", "velkhost.lock", {"startup"}, 7,
     "velkhost: the lock file FILE cannot be used: " + kLinkFault + "; remove it\n", after::link_stays},
    {"LockFileOfAScan", "velkhost.lock", {"--yes", "scan", "full"}, 7,
     "velkhost: the lock file FILE cannot be used: " + kLinkFault + "; remove it\n", after::link_stays},
    {"SettingsFile", "velkhost.json", {"startup"}, 7,
     "velkhost: the settings file FILE cannot be used: " + kLinkFault + "; mend it or remove it\n",
     after::link_stays},
    {"SettingsFileOfASave", "velkhost.json", {"config", "vstscanmode", "1"}, 7,
     "velkhost: the settings file FILE cannot be used: " + kLinkFault + "; mend it or remove it\n",
     after::link_stays},
    {"Record", "VSTs/TestEcho.vstinfo", {"startup"}, 0, "", after::replaced_by_a_file},
    {"RecordOfAnImport", "VST3s/Twin Synth.vst3info", {"--yes", "scan", "full"}, 0, "", after::replaced_by_a_file},
    {"Blacklist", "VSTs/_Blacklisted.json", {"--yes", "scan", "full"}, 0, "", after::replaced_by_a_file},
    {"KnownVst", "VST_Scanned_64.xml", {"--yes", "scan", "full"}, 0, "", after::replaced_by_a_file},
    {"KnownVst3", "VST3_Scanned_64.xml", {"--yes", "scan", "full"}, 0, "", after::replaced_by_a_file},
    {"KnownAudioUnit", "AudioUnit_Scanned_64.xml", {"--yes", "scan", "full"}, 0, "", after::replaced_by_a_file},
    {"Bookkeeping", "VelkPlugInScanner_Bookkeeping.json", {"--yes", "scan", "full"}, 0, "",
     after::replaced_by_a_file},
    {"Progress", "VelkPlugInScanner_Progress.txt", {"--yes", "scan", "full"}, 0, "", after::gone},
    {"WriteCheck", "VelkPlugInScanner_Check", {"--yes", "scan", "full"}, 0, "", after::gone},
    {"GuardVst", "VST_Dead_64.txt", {"--yes", "scan", "full"}, 0, "", after::gone},
    {"GuardVst3", "VST3_Dead_64.txt", {"--yes", "scan", "full"}, 0, "", after::gone},
};

struct LinkInPlace : Links, ::testing::WithParamInterface<std::tuple<LinkCase, victim_owner>> {};

// The real command that writes the file, with a link to the victim in its
// place: the victim is as it was, the command's status is the documented
// one, and a refusal names the file in one line and is said once.
TEST_P(LinkInPlace, NeverWritesThroughIt)
{
    const auto &[c, owner] = GetParam();
    std::string why;
    if (!make_victim(owner, &why))
        GTEST_SKIP() << why;
    const fs::path file = prefs / c.file;
    plant_link(file);
    const std::string before = state_of(victim);

    RunResult r = velk(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(state_of(victim), before);
    if (!c.refusal.empty()) {
        std::string line = c.refusal;
        line.replace(line.find("FILE"), 4, file.string());
        EXPECT_EQ(r.err, line);
        EXPECT_EQ(occurrences(r.err, file.string()), 1u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    switch (c.then) {
    case after::link_stays:
        EXPECT_TRUE(is_link(file));
        break;
    case after::replaced_by_a_file:
        EXPECT_TRUE(is_regular(file)) << "the command did not write " << c.file << ": " << r.err;
        EXPECT_NE(read_file(file), kVictimText);
        break;
    case after::gone:
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << c.file;
        break;
    }
    // Nothing anywhere in the folder leads to the victim but a link that
    // was refused.
    for (const auto &entry : fs::recursive_directory_iterator(prefs)) {
        if (entry.path() != file && is_link(entry.path()))
            ADD_FAILURE() << "a link was left at " << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachFile, LinkInPlace,
    ::testing::Combine(::testing::ValuesIn(kLinkCases), ::testing::Values(victim_owner::own, victim_owner::nobody)),
    [](const ::testing::TestParamInfo<std::tuple<LinkCase, victim_owner>> &info) {
        std::ostringstream name;
        name << std::get<0>(info.param).name << "_" << std::get<1>(info.param);
        return name.str();
    });

// --- The lock file as anything but a regular file of the folder's owner --------------

// A named pipe, a folder, a file of another user and a file of two names are
// refused as a link is: one line, status 7, the file as it was. A pipe is
// never opened, so no velkhost hangs on it.
TEST_F(Links, TheLockFileIsUsedOnlyAsARegularFileOfTheFoldersOwnerWithOneName)
{
    const fs::path lock = prefs / "velkhost.lock";
    const passwd *nobody = getpwnam("nobody");
    struct Case {
        const char *name;
        std::function<void()> make;
        std::string fault;
    };
    std::vector<Case> cases = {
        {"a named pipe", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); },
         "it is a named pipe (FIFO), not a regular file"},
        {"a folder", [&] { fs::create_directory(lock); }, "it is a folder, not a regular file"},
        {"a dangling link", [&] { fs::create_symlink(tmp / "nothing-there", lock); }, kLinkFault},
        {"a second name of the victim", [&] { fs::create_hard_link(victim, lock); },
         "it has 2 names (hard links), and a write would change the others"},
    };
    if (geteuid() == 0 && nobody) {
        cases.push_back({"a file of another user",
                         [&] {
                             write_file(lock, "4242\n");
                             ASSERT_EQ(chown(lock.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
                         },
                         "it belongs to uid " + std::to_string(nobody->pw_uid) +
                             ", not to the preferences folder's owner (uid 0)"});
        cases.push_back({"a second name of nobody's victim",
                         [&] {
                             ASSERT_EQ(chown(victim.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
                             fs::create_hard_link(victim, lock);
                         },
                         "it belongs to uid " + std::to_string(nobody->pw_uid) +
                             ", not to the preferences folder's owner (uid 0)"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(victim, kVictimText);
        fs::remove_all(lock);
        c.make();
        const std::string victim_before = state_of(victim);
        const std::string lock_before = state_of(lock);
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"startup"}, {"--no-wait", "list", "vst"}, {"config", "islib", "1"}}) {
            SCOPED_TRACE(args.back());
            RunResult r = velk(args);
            EXPECT_EQ(r.status, 7) << r.err;
            EXPECT_EQ(r.err, "velkhost: the lock file " + lock.string() + " cannot be used: " + c.fault +
                                 "; remove it\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(state_of(victim), victim_before);
            if (!fs::is_directory(lock)) {
                EXPECT_EQ(state_of(lock), lock_before);
            }
        }
        EXPECT_FALSE(fs::exists(prefs / "VSTs")) << "a refused lock still let the module run";
    }
    // Mended, velkhost goes on; a file it makes itself is its own.
    fs::remove_all(lock);
    RunResult r = velk({"startup"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_regular(lock));
    EXPECT_EQ(read_file(victim), kVictimText);

    // Made by root in another user's preferences folder, the lock file is
    // given to the folder's owner, and the next velkhost takes it.
    if (geteuid() == 0 && nobody) {
        fs::remove(lock);
        ASSERT_EQ(chown(prefs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        RunResult as_root = velk({"startup"});
        EXPECT_EQ(as_root.status, 0) << as_root.err;
        struct stat st {};
        ASSERT_EQ(lstat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody->pw_uid);
        RunResult again = velk({"--no-wait", "startup"});
        EXPECT_EQ(again.status, 0) << again.err;
    }
}

// --- Temporaries ---------------------------------------------------------------------

// Runs velkhost as a process that first plants, for its own pid, a link to
// the victim at every name of count 0 to count - 1 that the temporaries of
// the given files take (host_write_file_atomic's "<name>.<pid>-<n>.tmp"),
// then becomes velkhost: the names it is about to write through.
RunResult run_with_planted_temporaries(const std::vector<std::string> &args, const std::vector<fs::path> &files,
                                       const fs::path &victim, const fs::path &folder, int count)
{
    const fs::path out = folder / "planted.out", err = folder / "planted.err";
    std::vector<std::string> argv = velkhost_command(args);
    std::vector<char *> cargv;
    for (std::string &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        char name[4096];
        for (const fs::path &file : files) {
            for (int n = 0; n < count; ++n) {
                snprintf(name, sizeof name, "%s.%ld-%d.tmp", file.c_str(), long(getpid()), n);
                if (symlink(victim.c_str(), name) != 0)
                    _exit(120);
            }
        }
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(121);
        execv(cargv[0], cargv.data());
        _exit(122);
    }
    RunResult r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// The host names its temporaries after its pid and a count, so a link can
// be planted at the very name of the next one. Each is made with O_EXCL and
// O_NOFOLLOW: velkhost passes over every planted name, writes its records,
// blacklist and velkhost.json whole under the next free one, and the victim
// is as it was.
TEST_F(Links, APlantedLinkAtATemporarysNameIsPassedOver)
{
    std::string why;
    ASSERT_TRUE(make_victim(victim_owner::own, &why));
    // The files a scan writes, from a run on a folder of its own.
    const std::vector<std::string> args = {"--yes", "--local-root", folders.local_root.string(), "scan", "full"};
    ASSERT_EQ(velk(args).status, 0);
    std::vector<fs::path> files;
    for (const auto &entry : fs::recursive_directory_iterator(prefs)) {
        if (entry.is_regular_file() && entry.path().filename() != "velkhost.lock")
            files.push_back(entry.path());
    }
    ASSERT_TRUE(std::count(files.begin(), files.end(), prefs / "velkhost.json"));
    ASSERT_TRUE(std::count(files.begin(), files.end(), prefs / "VSTs/_Blacklisted.json"));
    ASSERT_TRUE(std::count(files.begin(), files.end(), prefs / "VSTs/TestEcho.vstinfo"));
    fs::remove_all(prefs);
    for (const char *info : {"VSTs", "VST3s", "AudioUnits"})
        fs::create_directories(prefs / info);
    const std::string before = state_of(victim);

    constexpr int kCount = 64;
    RunResult r = run_with_planted_temporaries(args, files, victim, tmp.path(), kCount);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(state_of(victim), before);
    size_t links = 0;
    for (const fs::path &file : files) {
        EXPECT_TRUE(is_regular(file)) << file << " was not written: " << r.err;
        EXPECT_NE(read_file(file), kVictimText) << file;
    }
    for (const auto &entry : fs::recursive_directory_iterator(prefs)) {
        if (is_link(entry.path()))
            ++links;
    }
    // Every planted link is still there: none was taken for a temporary,
    // and none removed as a stale one.
    EXPECT_EQ(links, files.size() * kCount);

    // A later start-up, once that velkhost is gone, leaves the links that
    // name it: a stale temporary goes only when it is a regular file.
    RunResult next = velk({"startup"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(state_of(victim), before);
    links = 0;
    for (const auto &entry : fs::recursive_directory_iterator(prefs)) {
        if (is_link(entry.path()))
            ++links;
    }
    EXPECT_EQ(links, files.size() * kCount);
}

// The scanner's temporaries ("<name>.tmp-" and six random characters) are
// made with O_EXCL and O_NOFOLLOW too; a link with such a name, which the
// scanner takes for a leftover of a killed scanner, is left where it is, and
// so is the victim; a regular leftover goes.
TEST_F(Links, TheScannerRemovesNoLinkAsAStaleTemporary)
{
    std::string why;
    ASSERT_TRUE(make_victim(victim_owner::own, &why));
    const std::vector<std::string> names = {"VST_Scanned_64.xml",      "VST3_Scanned_64.xml",
                                            "AudioUnit_Scanned_64.xml", "VST_Dead_64.txt",
                                            "VelkPlugInScanner_Progress.txt", "VelkPlugInScanner_Check",
                                            "VelkPlugInScanner_Bookkeeping.json"};
    for (const std::string &name : names) {
        plant_link(prefs / (name + ".tmp-Ab3dEf"));
        write_file(prefs / (name + ".tmp-Zz9yXx"), "a leftover\n");
    }
    const std::string before = state_of(victim);
    RunResult r = velk({"--yes", "scan", "full"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(state_of(victim), before);
    for (const std::string &name : names) {
        EXPECT_TRUE(is_link(prefs / (name + ".tmp-Ab3dEf"))) << name;
        EXPECT_FALSE(fs::exists(prefs / (name + ".tmp-Zz9yXx"))) << name;
    }
    // Reset removes the scanner's files the same way: the links stay.
    RunResult reset = velk({"--yes", "scan", "reset"});
    EXPECT_EQ(state_of(victim), before) << reset.err;
    for (const std::string &name : names)
        EXPECT_TRUE(is_link(prefs / (name + ".tmp-Ab3dEf"))) << name;
}

// A link put in place of a guard file and of the progress file while the
// scanner has them (a slow probe in flight): what the scanner writes next
// replaces the link, and what it removes is the link, never the victim.
TEST_F(Links, ALinkPlantedDuringAScanIsReplacedNotFollowed)
{
    std::string why;
    ASSERT_TRUE(make_victim(victim_owner::own, &why));
    const std::string before = state_of(victim);
    const fs::path guard = prefs / "VST_Dead_64.txt";
    const fs::path progress = prefs / "VelkPlugInScanner_Progress.txt";
    const fs::path out = tmp / "scan.out", err = tmp / "scan.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ASSERT_EQ(spawn(velkhost_command({"--yes", "scan", "full"}), {"VELK_TEST_SLOW_MS=4000"}, &actions, &pid), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Swapped in whole by a rename, as an attacker would, once both are there.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(is_regular(guard) && is_regular(progress)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    bool planted = is_regular(guard) && is_regular(progress);
    for (const fs::path &file : {guard, progress}) {
        const fs::path staged = tmp / (file.filename().string() + ".link");
        fs::create_symlink(victim, staged);
        planted = planted && rename(staged.c_str(), file.c_str()) == 0;
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(planted) << "the scan never had its guard and progress files: " << read_file(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(err);
    EXPECT_EQ(state_of(victim), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(guard)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(progress)));
}

}  // namespace
