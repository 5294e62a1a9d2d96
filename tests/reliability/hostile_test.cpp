// Hostile input and peers: a scanner that floods the pipe, preferences paths
// a shell would act on, another user at the pipe, links planted in its way,
// and plug-in names that try to leave the info folder.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "reliab.h"

namespace reliab {
namespace {

using Strings = std::vector<std::string>;

const char *kFloodScript = "connect\nflood 10000\nexit 0\n";

// The numbers of the flood lines ("current" P<n>) in the order heard.
std::vector<long> flood_numbers(const std::string &velkhost_json)
{
    std::vector<long> numbers;
    const std::string mark = "\"flood\",\"VST\",\"P";
    for (size_t at = velkhost_json.find(mark); at != std::string::npos;
         at = velkhost_json.find(mark, at + 1))
        numbers.push_back(std::stol(velkhost_json.substr(at + mark.size())));
    return numbers;
}

// Every line once, in the order it was written.
void expect_in_order_without_loss(const std::vector<long> &numbers)
{
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.front(), 0);
    for (size_t i = 1; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "at status " << i;
}

class ReliabFlood : public ModuleTest {
protected:
    static void on_outlet(void *ctx, void *, long index, symbol *, long count, const atom *atoms)
    {
        auto *self = static_cast<ReliabFlood *>(ctx);
        if (index != 1 || count != 4 || atom_getsym(&atoms[1]) != gensym("flood"))
            return;
        self->numbers_.push_back(std::stol(atom_getsym(&atoms[3])->name + 1));
    }
    std::vector<long> numbers_;
};

// Ten seconds of a scanner writing as fast as the pipe takes it: the main
// thread hears every status in order, and the heap grows by no more than the
// plug-in names the host has to keep.
TEST_F(ReliabFlood, TenSecondsOfFloodKeepMemoryBoundedAndStatusesInOrder)
{
    numbers_.reserve(4 << 20);
    void *patch = object_new_imp(gensym("box"), gensym("vstscan"), nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(patch, nullptr);
    host_object_set_outlet_listener(patch, on_outlet, this);
    set_script(kFloodScript);
    request(2);

    ASSERT_TRUE(pump_until([&] { return !numbers_.empty(); }));
    pump_until([] { return false; }, 1000ms);
    size_t heap_early = live_heap_bytes();
    fs::path flooded = script.string() + ".flooded";
    ASSERT_TRUE(pump_until([&] { return fs::exists(flooded); }));
    size_t heap_late = live_heap_bytes();
    ASSERT_TRUE(wait_complete());
    host_run_queued();

    // Each distinct name stays a symbol: some 100 bytes for each of the
    // 25,600 lines nine seconds of 256-line steps let through. A poll that
    // took all it could get would keep five times that many.
    EXPECT_LT(heap_late, heap_early + 8 * 1024 * 1024);
    expect_in_order_without_loss(numbers_);
    Strings all = statuses();
    EXPECT_EQ(Strings(all.end() - 2, all.end()), (Strings{"finished", "shutdown"}));
    object_free(patch);
}

// Lines that end inside a character, or hold bytes that are no UTF-8, are
// dropped whole; the lines after them are heard.
TEST_F(ReliabFlood, LinesOfBrokenUtf8AreDroppedAndTheNextIsHeard)
{
    set_script("connect\n"
               "send {\"status\":\"cut\",\"current\":\"\xf0\n"
               "send {\"status\":\"bad\",\"current\":\"\xff\xfe\"}\n"
               "send {\"status\":\"lone\",\"current\":\"\xed\xa0\x80\"}\n"
               "send {\"status\":\"after\",\"progress\":0.5}\n"
               "sleep 300\nexit 0\n");
    request(2);
    ASSERT_TRUE(wait_complete());
    // A slow machine may hear the held "after" again while the scanner sleeps.
    Strings course;
    for (const std::string &s : statuses())
        if (course.empty() || course.back() != s)
            course.push_back(s);
    EXPECT_EQ(course, (Strings{"startup", "after", "finished", "shutdown"}));
}

// Ctrl-C in the middle of a flood ends the scan before the flood does.
TEST(ReliabFloodVelkhost, CancelDuringAFloodIsActedOnAtOnce)
{
    testsupport::TempDir tmp;
    testsupport::use_host_folders(tmp.path());
    fs::path script = tmp / "script";
    testsupport::write_file(script, kFloodScript);
    Child host(testsupport::velkhost_command({"--json", "--yes", "scan", "full"}),
               {"VELK_APP=" RELIAB_APP, "RELIAB_SCANNER_SCRIPT=" + script.string()});
    ASSERT_TRUE(host.wait_out([](const std::string &out) {
        return out.find("\"flood\"") != std::string::npos;
    })) << host.err();
    host.signal(SIGINT);
    std::optional<int> status = host.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 8) << host.err();
    EXPECT_FALSE(fs::exists(script.string() + ".flooded")) << "the cancel waited for the flood's end";

    std::string out = host.out();
    expect_in_order_without_loss(flood_numbers(out));
    EXPECT_NE(out.find("\"killed\""), std::string::npos);
    size_t finished = out.rfind(",\"finished\",");
    ASSERT_NE(finished, std::string::npos);
    EXPECT_EQ(out.find("\"flood\"", finished), std::string::npos);
    EXPECT_NE(out.find("\"shutdown\"", finished), std::string::npos);
}

// --- Preferences paths ----------------------------------------------------------

struct HostilePath {
    const char *name;
    const char *folder;
    bool launched;
};

void PrintTo(const HostilePath &c, std::ostream *os)
{
    *os << c.name;
}

class ReliabHostilePath : public ::testing::TestWithParam<HostilePath> {};

// The real scanner writes its known-plug-ins files into exactly the folder
// the host named, whatever the name holds; a name the command line cannot
// carry is refused before anything is launched.
TEST_P(ReliabHostilePath, ReachesTheScannerAsOneFolderOrIsRefused)
{
    const HostilePath &c = GetParam();
    testsupport::TempDir tmp;
    testsupport::use_host_folders(tmp.path());
    fs::path prefs = tmp / c.folder;
    testsupport::make_dirs(prefs);
    testsupport::RunResult r = testsupport::run(testsupport::velkhost_command({"--prefs", prefs.string(), "--yes", "scan", "full"}));

    if (c.launched) {
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char *file : {"VST_Scanned_64.xml", "VST3_Scanned_64.xml"})
            EXPECT_TRUE(fs::exists(prefs / file)) << file << " not in the folder named";
    } else {
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("double quote"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(prefs / "VST_Scanned_64.xml"));
    }
    // Nothing was run by a shell, and nothing was written beside the folder.
    for (const auto &[path, text] : snapshot(tmp.path()))
        EXPECT_EQ(path.rfind(fs::relative(prefs, tmp.path()).string() + "/", 0), 0u) << path;
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

INSTANTIATE_TEST_SUITE_P(
    Reliab, ReliabHostilePath,
    ::testing::Values(
        HostilePath{"blanks_and_shell_words", "my prefs $(touch pwned) `touch pwned`; touch pwned &", true},
        HostilePath{"newline_and_tab", "first line\nsecond\tline", true},
        HostilePath{"single_quotes_and_backslash", "it's a \\ folder", true},
        HostilePath{"double_quote", "say \"cheese\"", false}),
    [](const auto &info) { return std::string(info.param.name); });

// --- Peers at the pipe ------------------------------------------------------------

TEST(ReliabHostilePeer, AnotherUserIsKeptOutOfThePipeAndNeverHeard)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    testsupport::TempDir tmp;
    testsupport::HostFolders folders = testsupport::use_host_folders(tmp.path());
    fs::path script = tmp / "script";
    fs::path go = tmp / "go";
    testsupport::write_file(script, "connect\nsend {\"status\":\"ours1\",\"progress\":0.1}\n"
                                    "wait-file " + go.string() + "\n"
                                    "send {\"status\":\"ours2\",\"progress\":0.2}\nsleep 300\nexit 0\n");
    Child host(testsupport::velkhost_command({"--json", "--yes", "scan", "full"}),
               {"VELK_APP=" RELIAB_APP, "RELIAB_SCANNER_SCRIPT=" + script.string()});
    ASSERT_TRUE(host.wait_out([](const std::string &out) {
        return out.find("ours1") != std::string::npos;
    })) << host.err();

    struct stat st{};
    ASSERT_EQ(lstat(folders.runtime.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the pipe's folder is not private";
    EXPECT_EQ(st.st_uid, geteuid());
    fs::path socket_path = folders.runtime / kScannerPipeName;

    pid_t first = 0;
    const std::string intruder = R"({"status":"intruder","progress":0.9})";
    EXPECT_EQ(testsupport::intrude_as_nobody(socket_path, intruder, &first), 'c')
        << "the private folder let another user in";
    // Even where the folder lets others through, the pipe itself refuses them.
    chmod(tmp.path().c_str(), 0711);
    chmod(folders.runtime.c_str(), 0711);
    chmod(socket_path.c_str(), 0777);
    pid_t second = 0;
    EXPECT_EQ(testsupport::intrude_as_nobody(socket_path, intruder, &second), 'k');
    testsupport::write_file(go, "");

    std::optional<int> status = host.wait();
    for (pid_t child : {first, second}) {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << host.err();
    std::string out = host.out();
    EXPECT_EQ(out.find("intruder"), std::string::npos) << out;
    size_t ours1 = out.find("ours1");
    size_t ours2 = out.find("ours2");
    ASSERT_NE(ours2, std::string::npos) << "our scanner lost its connection to the intruder";
    EXPECT_LT(ours1, ours2);
}

struct PlantedLink {
    const char *name;
    bool link_is_folder;   // the pipe's folder itself is the link, else the socket's path
};

void PrintTo(const PlantedLink &c, std::ostream *os)
{
    *os << c.name;
}

class ReliabPlantedLink : public ::testing::TestWithParam<PlantedLink> {};

// A link where the pipe would go is neither followed nor replaced: the pipe
// goes into a private folder of the host's own, which the scanner is handed
// and which goes with the scan, one console line says why, and what the link
// points at is left alone.
TEST_P(ReliabPlantedLink, IsNotFollowed)
{
    const PlantedLink &c = GetParam();
    testsupport::TempDir tmp;
    testsupport::HostFolders folders = testsupport::use_host_folders(tmp.path());
    fs::path elsewhere = tmp / "elsewhere";
    testsupport::make_dirs(elsewhere);
    fs::permissions(elsewhere, fs::perms::all);
    testsupport::write_file(elsewhere / "victim", "precious\n");
    fs::path link;
    if (c.link_is_folder) {
        link = folders.runtime;
        fs::create_directory_symlink(elsewhere, link);
    } else {
        fs::create_directory(folders.runtime);
        fs::permissions(folders.runtime, fs::perms::owner_all);
        link = folders.runtime / kScannerPipeName;
        fs::create_symlink(elsewhere / "victim", link);
    }
    fs::path own_base = tmp / "own";
    testsupport::make_dirs(own_base);
    std::map<std::string, std::string> before = snapshot(elsewhere);
    fs::path script = tmp / "script";
    testsupport::write_file(script, "connect\nsend {\"status\":\"heard\",\"progress\":0.5}\nexit 0\n");

    testsupport::RunResult r = testsupport::run(testsupport::velkhost_command({"--json", "--yes", "scan", "full"}),
                                                {"VELK_APP=" RELIAB_APP, "TMPDIR=" + own_base.string(), "XDG_RUNTIME_DIR=",
                                                 "RELIAB_SCANNER_SCRIPT=" + script.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("heard"), std::string::npos) << "the scanner did not find the private pipe";
    EXPECT_NE(r.out.find("\"finished\""), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("the pipe is made in " + (own_base / "velk-").string()), std::string::npos) << r.err;
    EXPECT_TRUE(testsupport::list_dir(own_base).empty()) << "the private folder outlived the scan";
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(testsupport::list_dir(elsewhere), Strings{"victim"});
    EXPECT_EQ(snapshot(elsewhere), before);
}

INSTANTIATE_TEST_SUITE_P(Reliab, ReliabPlantedLink,
                         ::testing::Values(PlantedLink{"at_the_socket_path", false},
                                           PlantedLink{"as_the_pipe_folder", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Plug-in names ----------------------------------------------------------------

std::string xml_attr(const std::string &text)
{
    std::string out;
    for (unsigned char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (ch < 0x20)
                out += "&#" + std::to_string(int(ch)) + ";";
            else
                out += char(ch);
        }
    }
    return out;
}

std::string json_text(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += char(ch);
        } else if (ch < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += char(ch);
        }
    }
    return out + "\"";
}

// The plug-in names of every record in a folder.
std::set<std::string> record_names(const fs::path &folder)
{
    std::set<std::string> names;
    for (const std::string &file : testsupport::list_dir(folder)) {
        path_id id = 0;
        char name[512] = "";
        dictionary *d = nullptr;
        const char *plug = nullptr;
        if (path_frompathname((folder / file).c_str(), &id, name) == 0 &&
            dictionary_read(name, id, &d) == 0 && dictionary_getstring(d, ps_plug_name, &plug) == 0)
            names.insert(plug);
        else
            ADD_FAILURE() << file << " is not a whole record";
        object_free(d);
    }
    return names;
}

// Names from the known-plug-ins file and from the AudioUnit registry that
// hold path syntax, control characters or 10,000 bytes: each becomes a
// record inside its info folder under its whole name, and the record beside
// them is not touched.
TEST(ReliabHostileNames, NeverLeaveTheInfoFolderNorTouchAnotherRecord)
{
    host_init();
    ext_main(nullptr);   // the record key symbols
    testsupport::TempDir tmp;
    testsupport::HostFolders folders = testsupport::use_host_folders(tmp.path());
    std::string token = tmp.path().filename().string();
    std::string long_name = std::string(10000, 'L') + "tail";
    Strings names = {"../../../escape-" + token, "/tmp/absolute-" + token,
                     "ctl\x01\x1b[2J\nend", "..", ".", "back\\slash:colon", long_name};

    std::string xml = "<?xml version=\"1.0\"?>\n<KNOWNPLUGINS>\n";
    std::string registry = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        xml += "  <PLUGIN name=\"" + xml_attr(names[i]) + "\" format=\"VST\" category=\"Effect\" "
               "manufacturer=\"Evil\" file=\"/p/" + std::to_string(i) + ".vst\" uid=\"1\"/>\n";
        std::string subtype = "ev0" + std::to_string(i);
        registry += std::string(i ? "," : "") + "{\"type\":\"aufx\",\"subtype\":\"" + subtype +
                    "\",\"manufacturer\":\"Evil\",\"name\":" + json_text("Evil: " + names[i]) + "}";
    }
    xml += "  <PLUGIN name=\"Bystander\" format=\"VST\" category=\"Synth\" manufacturer=\"Good\" "
           "file=\"/p/Bystander.vst\" uid=\"2\"/>\n</KNOWNPLUGINS>\n";
    registry += "]";
    testsupport::write_file(folders.prefs / "VST_Scanned_64.xml", xml);
    testsupport::write_file(tmp / "registry.json", registry);
    const std::string bystander = "{\"plug_name\":\"Bystander\",\"manu_name\":\"Good\","
                                  "\"juce_id\":\"/p/Bystander.vst\",\"category\":\"Synth\",\"plug_id\":2}\n";
    testsupport::write_file(folders.prefs / "VSTs/Bystander.vstinfo", bystander);
    std::map<std::string, std::string> before = snapshot(tmp.path());

    std::vector<std::string> env = {"VELK_AU_REGISTRY=" + (tmp / "registry.json").string()};
    testsupport::RunResult r = testsupport::run(testsupport::velkhost_command({"startup"}), env);
    ASSERT_EQ(r.status, 0) << r.err;

    for (const auto &[path, text] : snapshot(tmp.path())) {
        if (before.count(path)) {
            EXPECT_EQ(text, before[path]) << path << " was changed";
            continue;
        }
        // velkhost.lock is the host's own, made before the module runs.
        bool inside = path.rfind("prefs/VSTs/", 0) == 0 || path.rfind("prefs/AudioUnits/", 0) == 0 ||
                      path == "prefs/velkhost.lock";
        EXPECT_TRUE(inside) << path << " was written outside the info folders";
    }
    EXPECT_FALSE(fs::exists("/tmp/escape-" + token));
    EXPECT_FALSE(fs::exists(tmp.path().parent_path() / ("escape-" + token)));

    std::set<std::string> vst = record_names(folders.prefs / "VSTs");
    std::set<std::string> au = record_names(folders.prefs / "AudioUnits");
    EXPECT_EQ(vst.size(), names.size() + 1);
    // A component name too long to convert is passed over, and said so.
    EXPECT_EQ(au.size(), names.size() - 1);
    EXPECT_NE(r.err.find("error getting name in vesper_scan_au_plugs()"), std::string::npos) << r.err;
    for (const std::string &name : {names[0], names[1], names[3], names[4], names[5]}) {
        EXPECT_TRUE(vst.count(name)) << name;
        EXPECT_TRUE(au.count(name)) << name;
    }
    // The record keeps the whole name; only its file name is shortened.
    EXPECT_TRUE(vst.count(long_name));
    for (const std::string &file : testsupport::list_dir(folders.prefs / "VSTs"))
        EXPECT_LE(file.size(), 255u);

    testsupport::RunResult list = testsupport::run(testsupport::velkhost_command({"--json", "list", "vst"}), env);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("\"Bystander\""), std::string::npos);
}

}  // namespace
}  // namespace reliab
