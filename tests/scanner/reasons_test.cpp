// Why each bundle is blacklisted: the reason the scanner keeps in its
// bookkeeping file from the probe that failed, for as long as the bundle is
// on the blacklist, and --unblacklist, which gives one bundle another chance.
#include "pipe_host.h"
#include "scanner_tree.h"

#include "contract/scanner_contract.h"
#include "scanner/scanner.h"

#include <rapidjson/document.h>

#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <regex>

using namespace scannertest;
namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

// The bookkeeping file as a reader that is not the scanner sees it.
struct Notes {
    explicit Notes(const ScanTree &tree)
    {
        fs::path path = tree.folders.prefs / kScannerBookkeepingFile;
        text = fs::exists(path) ? testsupport::read_file(path) : "";
        doc.Parse(text.c_str());
        EXPECT_TRUE(!doc.HasParseError() && doc.IsObject()) << text;
    }
    const rapidjson::Value *of(const fs::path &bundle) const
    {
        if (!doc.IsObject() || !doc.HasMember(bundle.c_str()) || !doc[bundle.c_str()].IsObject())
            return nullptr;
        return &doc[bundle.c_str()];
    }
    // The bundle's "blacklisted" note, or none.
    const rapidjson::Value *blacklisted(const fs::path &bundle) const
    {
        const rapidjson::Value *notes = of(bundle);
        if (!notes || !notes->HasMember(kNoteBlacklisted))
            return nullptr;
        EXPECT_TRUE((*notes)[kNoteBlacklisted].IsObject()) << text;
        return &(*notes)[kNoteBlacklisted];
    }
    std::string text;
    rapidjson::Document doc;
};

std::string text_of(const rapidjson::Value &note, const char *key)
{
    return note.HasMember(key) && note[key].IsString() ? note[key].GetString() : "<none>";
}

// An integer member; 0 when there is none, -1 when it is of another kind.
int number_of(const rapidjson::Value &note, const char *key)
{
    if (!note.HasMember(key))
        return 0;
    return note[key].IsInt() ? note[key].GetInt() : -1;
}


// "YYYY-MM-DDTHH:MM:SSZ" to seconds since the epoch; -1 when it is not that.
time_t parse_utc(const std::string &text)
{
    static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    tm utc {};
    if (!std::regex_match(text, form) || !strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc))
        return -1;
    return timegm(&utc);
}

bool has(const Strings &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

struct Fate {
    const char *bundle;     // file name less ".vst"
    const char *fixture;    // none: a bundle without a binary
    const char *reason;     // none: described, not blacklisted
    const char *detail;     // a part of the detail
    int signal = 0;
    int seconds = 0;
};

}  // namespace

// One bundle for each way a probe fails, and one that is fine, scanned one at
// a time with a host on the pipe that answers one timeout with a skip and
// lets the other run out, then kills the scanner as the host does on a skip
// and relaunches it. Each blacklisted bundle has its own reason and time;
// the skip's was saved before the kill.
TEST(ScannerReasons, EachBlacklistedBundleKeepsItsProbesReason)
{
    const Fate fates[] = {
        {"TestEcho", "TestEcho", nullptr, nullptr},
        {"CrashEntry", "CrashEntry", kBlacklistReasonCrashed, "Segmentation fault", SIGSEGV},
        {"HangOpen", "HangOpen", kBlacklistReasonTimedOut, "timed out", 0, 1},
        {"Skipped", "HangOpen", kBlacklistReasonSkipped, "skipped"},
        {"Empty", nullptr, kBlacklistReasonNoBinary, "no binary in Contents/x86_64-linux"},
        {"Unresolved", "Unresolved", kBlacklistReasonLoadFailed, "libvelk_absent_dependency.so.1"},
        {"ExitInOpen", "ExitInOpen", kBlacklistReasonFailed, "ended before it completed"},
    };
    ScanTree tree;
    std::map<std::string, fs::path> bundle;
    for (const Fate &f : fates) {
        if (f.fixture)
            bundle[f.bundle] = tree.add_vst(f.bundle, fixture(f.fixture));
        else
            fs::create_directories((bundle[f.bundle] = tree.vst_dir / (std::string(f.bundle) + ".vst")) / "Contents");
    }
    const time_t before = time(nullptr);
    {
        HostEnd host;
        pid_t pid = spawn_scanner(tree, crashes_stay_crashes({"VELK_SCAN_JOBS=1", "VELK_SCAN_TIMEOUT=1"}));
        StatusLine line;
        bool asked = false, skipped = false;
        while (!skipped && host.next(&line)) {
            if (line.status == "timeout" && line.bundle == "Skipped.vst" && !asked)
                asked = host.send('t');
            skipped = line.status == "skipped";
        }
        ASSERT_TRUE(skipped);
        kill(pid, SIGKILL);
        wait_exit(pid);
        EXPECT_NE(Notes(tree).blacklisted(bundle["Skipped"]), nullptr) << "saved before the kill";
    }
    testsupport::RunResult relaunch = tree.scan({}, crashes_stay_crashes());
    ASSERT_EQ(relaunch.status, 0) << relaunch.err;
    const time_t after = time(nullptr);

    KnownFile vst = tree.known("VST_Scanned_64.xml");
    EXPECT_EQ(vst.names(), (std::set<std::string>{"TestEcho"}));
    Notes notes(tree);
    for (const Fate &f : fates) {
        SCOPED_TRACE(f.bundle);
        const fs::path &path = bundle[f.bundle];
        const rapidjson::Value *note = notes.blacklisted(path);
        EXPECT_EQ(has(vst.blacklist, path.string()), f.reason != nullptr);
        if (!f.reason) {
            EXPECT_EQ(note, nullptr) << notes.text;
            continue;
        }
        ASSERT_NE(note, nullptr) << notes.text;
        EXPECT_EQ(text_of(*note, kNoteReason), f.reason);
        EXPECT_NE(text_of(*note, kNoteDetail).find(f.detail), std::string::npos) << text_of(*note, kNoteDetail);
        EXPECT_EQ(number_of(*note, kNoteSignal), f.signal) << notes.text;
        EXPECT_EQ(number_of(*note, kNoteSeconds), f.seconds) << notes.text;
        time_t at = parse_utc(text_of(*note, kNoteAt));
        EXPECT_GE(at, before) << text_of(*note, kNoteAt);
        EXPECT_LE(at, after) << text_of(*note, kNoteAt);
    }
}

// A reason is kept for as long as the blacklist names the bundle, and no
// longer: a partial or full scan that forgets the blacklist (the bundle,
// mended meanwhile, is described) drops it; a default scan keeps it, also
// for a bundle that is gone, whose entry stays; an entry taken out of the
// file by hand takes its reason with it.
TEST(ScannerReasons, TheReasonGoesWithTheBlacklistEntry)
{
    struct Case {
        const char *name;
        const char *option;   // of the second scan; "" for none
        bool mend = false;    // the crashing binary replaced by a good one
        bool remove = false;  // the bundle removed
        bool edit = false;    // the entry taken out of the known-plug-ins file
        bool kept;
    };
    const Case cases[] = {
        {"partial", "--partial", true, false, false, false},
        {"full", "--full", true, false, false, false},
        {"default", "", false, false, false, true},
        {"gone", "", false, true, false, true},
        {"entry_removed_by_hand", "", true, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScanTree tree;
        fs::path crash = tree.add_vst("CrashEntry", fixture("CrashEntry"));
        fs::path other = tree.add_vst("ExitInOpen", fixture("ExitInOpen"));
        ASSERT_EQ(tree.scan().status, 0);
        ASSERT_NE(Notes(tree).blacklisted(crash), nullptr);
        fs::path known = tree.folders.prefs / "VST_Scanned_64.xml";
        if (c.mend)
            fs::copy_file(fixture("TestEcho"), crash / "Contents/x86_64-linux/CrashEntry.so",
                          fs::copy_options::overwrite_existing);
        if (c.remove)
            fs::remove_all(crash);
        if (c.edit) {
            std::string text = testsupport::read_file(known);
            std::string entry = "<BLACKLISTED id=\"" + crash.string() + "\"";
            size_t at = text.find(entry);
            ASSERT_NE(at, std::string::npos) << text;
            text.erase(at, text.find("/>", at) + 2 - at);
            testsupport::write_file(known, text);
        }
        testsupport::RunResult second = *c.option ? tree.scan({c.option}) : tree.scan();
        ASSERT_EQ(second.status, 0) << second.err;

        KnownFile vst = tree.known("VST_Scanned_64.xml");
        Notes notes(tree);
        EXPECT_EQ(has(vst.blacklist, crash.string()), c.kept) << notes.text;
        EXPECT_EQ(notes.blacklisted(crash) != nullptr, c.kept) << notes.text;
        if (c.mend) {
            EXPECT_EQ(vst.names(), (std::set<std::string>{"TestEcho"}));
        }
        if (!c.remove) {
            EXPECT_NE(notes.of(crash), nullptr) << "the probe's time stays: " << notes.text;
        }
        // The other bundle keeps failing, and keeps (or gets again) its reason.
        EXPECT_TRUE(has(vst.blacklist, other.string()));
        EXPECT_NE(notes.blacklisted(other), nullptr) << notes.text;
    }
}

// --unblacklist takes the entry and its reason out and leaves everything
// else as it was; the next default scan probes that bundle again, and only
// it. The path is taken with a trailing '/' too.
TEST(ScannerReasons, UnblacklistGivesOneBundleAnotherChance)
{
    ScanTree tree;
    fs::path crash = tree.add_vst("CrashEntry", fixture("CrashEntry"));
    fs::path other = tree.add_vst("ExitInOpen", fixture("ExitInOpen"));
    tree.add_vst("TestEcho", fixture("TestEcho"));
    ASSERT_EQ(tree.scan().status, 0);
    tree.new_loads();
    const KnownFile before = tree.known("VST_Scanned_64.xml");
    ASSERT_EQ(before.blacklist, (Strings{crash.string(), other.string()}));
    const std::string vst3_before = testsupport::read_file(tree.folders.prefs / "VST3_Scanned_64.xml");
    const std::string au_before = testsupport::read_file(tree.folders.prefs / "AudioUnit_Scanned_64.xml");
    const int64_t probe_ms = Notes(tree).of(crash)->operator[](kNoteProbeMs).GetInt64();
    const std::string other_note = text_of(*Notes(tree).blacklisted(other), kNoteAt);

    testsupport::RunResult result = testsupport::run(
        {scanner_path().string(), tree.folders.prefs.string(), kScannerUnblacklistOption, crash.string() + "/"},
        tree.scan_env());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(tree.new_loads().empty()) << "nothing is probed";

    KnownFile after = tree.known("VST_Scanned_64.xml");
    EXPECT_EQ(after.blacklist, (Strings{other.string()}));
    EXPECT_EQ(after.plugins, before.plugins);
    EXPECT_EQ(testsupport::read_file(tree.folders.prefs / "VST3_Scanned_64.xml"), vst3_before);
    EXPECT_EQ(testsupport::read_file(tree.folders.prefs / "AudioUnit_Scanned_64.xml"), au_before);
    Notes notes(tree);
    EXPECT_EQ(notes.blacklisted(crash), nullptr) << notes.text;
    ASSERT_NE(notes.of(crash), nullptr) << notes.text;
    EXPECT_EQ((*notes.of(crash))[kNoteProbeMs].GetInt64(), probe_ms);
    ASSERT_NE(notes.blacklisted(other), nullptr) << notes.text;
    EXPECT_EQ(text_of(*notes.blacklisted(other), kNoteAt), other_note);
    for (const char *left : {"VST_Dead_64.txt", "VelkPlugInScanner_Progress.txt"})
        EXPECT_FALSE(fs::exists(tree.folders.prefs / left)) << left;

    ASSERT_EQ(tree.scan().status, 0);
    EXPECT_EQ(tree.new_loads(), (std::multiset<std::string>{"CrashEntry"}));
    // This launch's entry comes after the older one.
    EXPECT_EQ(tree.known("VST_Scanned_64.xml").blacklist, (Strings{other.string(), crash.string()}));
    EXPECT_NE(Notes(tree).blacklisted(crash), nullptr) << "it crashed again";
}

// A bundle that no blacklist names, or a command line that is not one,
// changes no file: each file stays byte for byte, with a distinct exit
// status and one line for a bundle on no blacklist.
TEST(ScannerReasons, UnblacklistOfABundleOnNoBlacklistChangesNothing)
{
    ScanTree tree;
    fs::path crash = tree.add_vst("CrashEntry", fixture("CrashEntry"));
    fs::path echo = tree.add_vst("TestEcho", fixture("TestEcho"));
    ASSERT_EQ(tree.scan().status, 0);
    std::map<fs::path, std::string> files;
    for (const auto &entry : fs::directory_iterator(tree.folders.prefs))
        files[entry.path()] = testsupport::read_file(entry.path());
    ASSERT_TRUE(files.count(tree.folders.prefs / kScannerBookkeepingFile));

    struct Case {
        const char *name;
        Strings args;
        int status;
        std::string says;   // a part of the standard error
    };
    const std::string prefs = tree.folders.prefs.string();
    const Case cases[] = {
        {"described", {prefs, kScannerUnblacklistOption, echo.string()}, UNBLACKLIST_NOT_LISTED,
         echo.string() + " is on no blacklist"},
        {"unknown", {prefs, kScannerUnblacklistOption, "/no/such/Bundle.vst"}, UNBLACKLIST_NOT_LISTED,
         "/no/such/Bundle.vst is on no blacklist"},
        {"a_part_of_a_listed_path", {prefs, kScannerUnblacklistOption, crash.string().substr(0, crash.string().size() - 4)},
         UNBLACKLIST_NOT_LISTED, "is on no blacklist"},
        {"with_a_mode", {prefs, "--partial", kScannerUnblacklistOption, crash.string()}, 2, ""},
        {"no_path", {prefs, kScannerUnblacklistOption}, 2, ""},
        {"an_empty_path", {prefs, kScannerUnblacklistOption, ""}, 2, "needs a bundle path"},
        {"no_preferences_folder", {(tree.tmp / "none").string(), kScannerUnblacklistOption, crash.string()}, 1,
         "no preferences folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Strings argv = {scanner_path().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testsupport::RunResult result = testsupport::run(argv, tree.scan_env());
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        if (c.status == UNBLACKLIST_NOT_LISTED) {
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
        std::map<fs::path, std::string> now;
        for (const auto &entry : fs::directory_iterator(tree.folders.prefs))
            now[entry.path()] = testsupport::read_file(entry.path());
        EXPECT_TRUE(now == files) << "a file changed, came or went";
    }
    EXPECT_TRUE(tree.new_loads().count("CrashEntry") == 1) << "only the first scan probed";
}

// The notes as functions: a reason written is read back whole, a fraction of
// a second stays one, and a note a reader cannot take is none while the
// bundle's other notes stay.
TEST(ScannerReasons, ReasonsReadBackTheSameAndBrokenOnesAreNone)
{
    bookkeeping book;
    probe_result crash = probe_failure(REASON_CRASHED, "crashed (Segmentation fault)");
    crash.signal = SIGSEGV;
    probe_result slow = probe_failure(REASON_TIMED_OUT, "timed out");
    slow.seconds = 0.25;
    probe_result refused = probe_failure(REASON_LOAD_FAILED, "lib\"x\".so: cannot open\nshared object");
    const time_t at = 1798189200;   // 2026-12-25T09:00:00Z
    bookkeeping_note_blacklisted(&book, "/a.vst", crash, at);
    bookkeeping_note_blacklisted(&book, "/b.vst", slow, at);
    bookkeeping_note_blacklisted(&book, "/c.vst", refused, at);
    book.bundles["/c.vst"].probe_ms = 7;
    bookkeeping back;
    ASSERT_TRUE(bookkeeping_parse(bookkeeping_to_json(book), &back));
    ASSERT_TRUE(back.bundles["/a.vst"].blacklisted && back.bundles["/b.vst"].blacklisted &&
                back.bundles["/c.vst"].blacklisted);
    const blacklist_note &a = *back.bundles["/a.vst"].blacklisted;
    EXPECT_EQ(a.reason, "crashed");
    EXPECT_EQ(a.detail, "Segmentation fault");
    EXPECT_EQ(a.signal, SIGSEGV);
    EXPECT_EQ(a.at, "2026-12-25T09:00:00Z");
    EXPECT_EQ(back.bundles["/b.vst"].blacklisted->reason, "timed-out");
    EXPECT_EQ(back.bundles["/b.vst"].blacklisted->seconds, 0.25);
    EXPECT_EQ(back.bundles["/c.vst"].blacklisted->detail, refused.error);
    EXPECT_EQ(back.bundles["/c.vst"].probe_ms, 7);

    const std::string text = R"({"/a.vst": {"probeMs": 5, "blacklisted": {"detail": "no reason"}},
                                 "/b.vst": {"probeMs": 6, "blacklisted": "crashed"},
                                 "/c.vst": {"blacklisted": {"reason": "later-word", "signal": "x", "seconds": -1}}})";
    ASSERT_TRUE(bookkeeping_parse(text, &back));
    EXPECT_FALSE(back.bundles["/a.vst"].blacklisted);
    EXPECT_EQ(back.bundles["/a.vst"].probe_ms, 5);
    EXPECT_FALSE(back.bundles["/b.vst"].blacklisted);
    ASSERT_TRUE(back.bundles["/c.vst"].blacklisted);
    EXPECT_EQ(back.bundles["/c.vst"].blacklisted->reason, "later-word") << "a word of a later scanner stays";
    EXPECT_EQ(back.bundles["/c.vst"].blacklisted->signal, 0);
    EXPECT_EQ(back.bundles["/c.vst"].blacklisted->seconds, 0);
}
