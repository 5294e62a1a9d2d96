// velkhost why, the reasons of the blacklist listing and velkhost unblacklist,
// over a real plug-in tree with one bundle for each fate a plug-in can meet.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include <rapidjson/document.h>

#include "ptyrun.h"
#include "support/testsupport.h"

using namespace testsupport;

namespace {

// The scanner's files as a scan leaves them: the known-plug-ins file of VST
// and the bookkeeping file with a "blacklisted" note per bundle. Written by
// hand in the contract's form, so that every fate and every form of a note
// is here at once; ScannerUnderVelkhost.WhyTellsEachBlacklistedPlugInsOwnReason
// (tests/scanner/) gets the notes from a real scan instead.
struct ScannerFilesWriter {
    // Three buffers that described() and blacklist() append to and write() wraps: plugins and
    // blacklisted hold XML elements, notes holds the comma-separated members of one JSON object.
    std::string plugins, blacklisted, notes;

    // The arguments go into the XML attributes as they are, so a caller with special characters
    // passes them already escaped, as the test of the JSON escapes does with &quot; and &#9;.
    void described(const fs::path &bundle, const std::string &name, const std::string &manufacturer,
                   const std::string &category)
    {
        plugins += "<PLUGIN name=\"" + name + "\" format=\"VST\" category=\"" + category + "\" manufacturer=\"" +
                   manufacturer + "\" file=\"" + bundle.string() + "\" uid=\"1\" infoUpdateTime=\"19b5a4c8000\"/>";
    }
    // note: the "blacklisted" object, or "" for an entry with no note.
    void blacklist(const fs::path &bundle, const std::string &note)
    {
        // The element is written before the note is looked at, so a bundle with an empty note is
        // still blacklisted and merely has no entry in the bookkeeping file.
        blacklisted += "<BLACKLISTED id=\"" + bundle.string() + "\"/>";
        if (note.empty())
            return;
        // The comma goes in front of every member but the first, which keeps the object valid for
        // any number of notes: two bundles give "a":{...},"b":{...}. The note is pasted in raw, so
        // it must itself be a JSON object.
        notes += std::string(notes.empty() ? "" : ",") + "\"" + bundle.string() + "\":{\"probeMs\":12,\"blacklisted\":" +
                 note + "}";
    }
    // Puts what has been collected so far into both files. A bundle described or blacklisted after
    // this call reaches the disk with the next write().
    void write(const fs::path &prefs) const
    {
        write_file(prefs / "VST_Scanned_64.xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KNOWNPLUGINS>" + plugins + blacklisted +
                       "</KNOWNPLUGINS>\n");
        write_file(prefs / "VelkPlugInScanner_Bookkeeping.json", "{" + notes + "}\n");
    }
};

// Every file below a folder with its bytes and modification time.
std::map<std::string, std::string> folder_state(const fs::path &root)
{
    // A folder that does not exist gives an empty map rather than an exception, so a state can be
    // taken of a folder that may not have been made.
    std::map<std::string, std::string> state;
    if (!fs::exists(root))
        return state;
    // The iterator does not go into linked folders by default, so a link counts as one entry and a
    // link to a parent cannot make this loop endless.
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        struct stat st;
        stat(entry.path().c_str(), &st);
        // Seconds and nanoseconds both go into the stamp, so a file rewritten with the same bytes
        // within one second still shows as changed where the file system keeps such fine times.
        const std::string stamp = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        // Folders get their stamp and a slash. A folder's own time moves when an entry is made or
        // removed in it, so a file that was created and deleted again between two states still
        // leaves a trace.
        state[entry.path().string()] = stamp + (entry.is_regular_file() ? " " + read_file(entry.path()) : "/");
    }
    return state;
}

// The fixture gives each test its own temporary folder with both roots, the preferences folder and
// a ScannerFilesWriter. The order of the fields matters: folders is made from tmp, and vst and
// user_vst from folders, and C++ initialises members in the order they are declared.
struct Why : ::testing::Test {
    TempDir tmp;
    HostFolders folders = use_host_folders(tmp.path());
    fs::path vst = folders.local_root / "Library/Audio/Plug-Ins/VST";
    fs::path user_vst = folders.user_root / "Library/Audio/Plug-Ins/VST";
    ScannerFilesWriter scanner;

    // Runs velkhost as a process of its own, so a test sees what a user sees: exit status, output
    // and error text. The entries of env have the form NAME=value and hold for this one run.
    RunResult velk(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        return run(velkhost_command(args), env);
    }
    // Makes a bundle of folders with no binary inside, which is enough where the name and the
    // place decide the verdict. It returns the path, so that the call can stand inside
    // described(), blacklist() or a list of paths.
    fs::path bundle(const fs::path &path)
    {
        make_dirs(path / "Contents/x86_64-linux");
        return path;
    }
    // Returns the same path on each call, so a test may call it again after build_tree() just to
    // learn where the bundle is.
    fs::path too_deep_bundle()
    {
        fs::path folder = vst;
        // The loop counts from 0 up to and including 128 and so nests 129 folders, one more than
        // the 128 that why names as the limit in its answer.
        for (int i = 0; i <= 128; ++i)
            folder /= "d";
        return bundle(folder / "Deep.vst");
    }
    // One bundle for each fate, and the scanner's files about them.
    void build_tree()
    {
        scanner.described(bundle(vst / "Acme/Echo.vst"), "Echo", "Acme", "Effect");
        // The suffix differs from .vst in case alone, which is enough for the walk to pass the
        // bundle over.
        bundle(vst / "Loud.VST");
        too_deep_bundle();
        // Two bundles with one file name, one in each root: the walk finds both, but their names
        // map to the same record, VSTs/Twin.vstinfo.
        bundle(vst / "Twin.vst");
        bundle(user_vst / "Bcme/Twin.vst");
        bundle(vst / "Wrong.vst3");
        scanner.blacklist(bundle(vst / "Crashy.vst"),
                          R"({"reason":"crashed","detail":"Segmentation fault","signal":11,"at":"2026-12-24T10:00:00Z"})");
        // The detail is empty here and in the skipped note, so the reason has to be worded from
        // the other fields, such as the seconds.
        scanner.blacklist(bundle(vst / "Slow.vst"), R"({"reason":"timed-out","detail":"","seconds":30,"at":"2026-12-24T10:01:00Z"})");
        scanner.blacklist(bundle(vst / "Skippy.vst"), R"({"reason":"skipped","detail":"","at":"2026-12-24T10:02:00Z"})");
        scanner.blacklist(bundle(vst / "Hollow.vst"),
                          R"({"reason":"no-binary","detail":"no binary in Contents/x86_64-linux","at":"2026-12-24T10:03:00Z"})");
        scanner.blacklist(bundle(vst / "Broken.vst"),
                          R"({"reason":"load-failed","detail":"undefined symbol: foo","at":"2026-12-24T10:04:00Z"})");
        scanner.blacklist(bundle(vst / "Mute.vst"), "");
        // This comes last because write() takes in only what has been added before it.
        scanner.write(folders.prefs);
    }
    // A text that is not valid JSON leaves the fresh document null instead of throwing, which is
    // why callers ask for IsObject() before they rely on members.
    static rapidjson::Document parse(const std::string &text)
    {
        rapidjson::Document d;
        // Parse() on a const text copies the strings into the document, so the result stays valid
        // after the output it was read from is gone, as in parse(velk(...).out).
        d.Parse(text.c_str());
        return d;
    }
};

// Looks a key up without RapidJSON's assertion on a missing one: null stands for "no such key" and
// for "not an object". The pointer leads into the document and lasts no longer than that does.
const rapidjson::Value *member(const rapidjson::Value &object, const char *key)
{
    if (!object.IsObject())
        return nullptr;
    auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// Takes the null that member() may return, so the two can be nested. A missing field or one of
// another type becomes a readable text that makes the comparison fail, instead of a crash that
// ends the whole run.
std::string text_at(const rapidjson::Value *v)
{
    return v && v->IsString() ? v->GetString() : std::string("<not a string>");
}

// The plug-in object of that bundle path in why's JSON, or none.
const rapidjson::Value *plugin_of(const rapidjson::Document &d, const std::string &bundle)
{
    // An answer without a plugins array gives null, the same as an array without the bundle, so a
    // caller's one check for null covers both.
    const rapidjson::Value *plugins = member(d, "plugins");
    if (!plugins || !plugins->IsArray())
        return nullptr;
    for (const auto &p : plugins->GetArray()) {
        if (text_at(member(p, "bundle")) == bundle)
            return &p;
    }
    return nullptr;
}

// Runs why over every fate twice, as plain lines and as JSON, and holds both against one table, so
// the two forms of the answer cannot drift apart unnoticed.
TEST_F(Why, EachFateGetsItsReason)
{
    build_tree();
    // The start-up writes the records first; without them the cases that expect "record
    // VSTs/Echo.vstinfo" or a shared record would have nothing to show.
    ASSERT_EQ(velk({"startup"}).status, 0);
    // One row per fate. The two reason pointers are null where that part of the answer must be
    // empty, and that choice steers which branch of the loop below checks the row.
    struct Case {
        const char *fate;
        std::string query;
        fs::path bundle;
        std::vector<std::string> said;   // in the plain lines
        const char *passed_over;         // passed_over[0].reason, or none when found
        const char *blacklist_reason;    // blacklisted.reason.reason; "-" for no note, none when not blacklisted
        std::string blacklist_text;
    };
    // The bundle is there already from build_tree(); the call is repeated for its path of 129
    // nested folders.
    const fs::path deep = too_deep_bundle();
    // The queries mix the forms why accepts: a bare name (Loud), a name with its suffix (Slow.vst)
    // and a full path (Lost.vst). For Twin the user root's bundle is checked, since the shared
    // record describes the one in the local root.
    const Case cases[] = {
        {"found and listed", "Echo", vst / "Acme/Echo.vst",
         {"found: " + (vst / "Acme/Echo.vst").string() + " (local root)", "record VSTs/Echo.vstinfo: plug_name Echo",
          "manu_name Acme, category Effect; listed as an effect", "scanner: described as Echo by Acme"},
         nullptr, nullptr, ""},
        {"wrong suffix case", "Loud", vst / "Loud.VST",
         {"must end in \".vst\" exactly, case included", "no record", "next: mv "}, "suffix-case", nullptr, ""},
        {"too deep", "Deep.vst", deep, {"deeper than the walk goes (128 folders below"}, "too-deep", nullptr, ""},
        {"record shared", "Twin", user_vst / "Bcme/Twin.vst",
         {"found: " + (user_vst / "Bcme/Twin.vst").string() + " (user root)",
          "shares that record's name with: " + (vst / "Twin.vst").string(), "it describes " + (vst / "Twin.vst").string()},
         nullptr, nullptr, ""},
        {"other format's suffix", "Wrong", vst / "Wrong.vst3", {"a VST3 bundle in the VST folders"}, "other-format",
         nullptr, ""},
        {"crashed probe", "Crashy", vst / "Crashy.vst",
         {"blacklisted: crashed (signal 11, Segmentation fault), at 2026-12-24T10:00:00Z",
          "next: velkhost unblacklist " + (vst / "Crashy.vst").string() + " && velkhost scan"},
         nullptr, "crashed", "crashed (signal 11, Segmentation fault)"},
        {"timed-out probe", "Slow.vst", vst / "Slow.vst", {"blacklisted: timed out after 30 s"}, nullptr, "timed-out",
         "timed out after 30 s"},
        {"skipped", "Skippy", vst / "Skippy.vst", {"blacklisted: skipped by you at the Scan Timeout question"}, nullptr,
         "skipped", "skipped by you at the Scan Timeout question"},
        {"no binary", "Hollow", vst / "Hollow.vst", {"blacklisted: no binary for this machine"}, nullptr, "no-binary",
         "no binary for this machine (no binary in Contents/x86_64-linux)"},
        {"failed to load", "Broken", vst / "Broken.vst", {"blacklisted: failed to load: undefined symbol: foo"}, nullptr,
         "load-failed", "failed to load: undefined symbol: foo"},
        {"no note", "Mute", vst / "Mute.vst", {"blacklisted: no reason kept"}, nullptr, "-", "no reason kept"},
        {"outside both roots", (tmp / "elsewhere/Lost.vst").string(), tmp / "elsewhere/Lost.vst",
         {"passed over: outside both roots: the walk looks only in " + vst.string()}, "outside-roots", nullptr, ""},
    };
    // The bundle has to exist before the loop: a path with nothing at it gets another answer,
    // "nothing is at", and not the one about the roots.
    bundle(tmp / "elsewhere/Lost.vst");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fate);
        RunResult plain = velk({"why", c.query});
        EXPECT_EQ(plain.status, 0) << plain.err;
        // Each text is searched for as a part of the output, so wording around it can change
        // without breaking the row; the message shows the text that was missing and all that was
        // printed.
        for (const std::string &line : c.said)
            EXPECT_NE(plain.out.find(line), std::string::npos) << line << "\n" << plain.out;

        RunResult json = velk({"--json", "why", c.query});
        ASSERT_EQ(json.status, 0) << json.err;
        // The whole answer must be one line with its line end, so a reader can take it line by
        // line like the JSON of the other commands.
        EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
        rapidjson::Document d = parse(json.out);
        ASSERT_TRUE(d.IsObject()) << json.out;
        // A query can match more than one bundle, as Twin does, so the object is picked by the
        // full bundle path and not by its place in the array.
        const rapidjson::Value *p = plugin_of(d, c.bundle.string());
        ASSERT_NE(p, nullptr) << json.out;
        const rapidjson::Value *found = member(*p, "found");
        const rapidjson::Value *passed = member(*p, "passed_over");
        // Both members must be there in every answer: found is null when there is none and
        // passed_over is an empty array, but neither is left out.
        ASSERT_TRUE(found && passed && passed->IsArray()) << json.out;
        // found and passed_over exclude each other. A bundle that was passed over has a null
        // found, at least one reason and no records; a found one has an object and no reasons.
        if (c.passed_over) {
            EXPECT_TRUE(found->IsNull()) << json.out;
            ASSERT_FALSE(passed->Empty()) << json.out;
            EXPECT_EQ(text_at(member((*passed)[0], "reason")), c.passed_over);
            EXPECT_TRUE(member(*p, "records")->Empty()) << json.out;
        } else {
            EXPECT_TRUE(found->IsObject()) << json.out;
            EXPECT_TRUE(passed->Empty()) << json.out;
        }
        const rapidjson::Value *blacklisted = member(*p, "blacklisted");
        ASSERT_NE(blacklisted, nullptr);
        // A bundle that is not blacklisted still has the member, as a null, and the rest of the
        // loop body does not apply to it.
        if (!c.blacklist_reason) {
            EXPECT_TRUE(blacklisted->IsNull()) << json.out;
            continue;
        }
        ASSERT_TRUE(blacklisted->IsObject()) << json.out;
        EXPECT_EQ(text_at(member(*blacklisted, "text")), c.blacklist_text);
        const rapidjson::Value *note = member(*blacklisted, "reason");
        // The dash marks the bundle blacklisted without a note: blacklisted is an object with the
        // text "no reason kept", while the reason inside it is null. For the others the reason is
        // an object whose own reason field holds the short code, such as "timed-out".
        if (std::string(c.blacklist_reason) == "-") {
            EXPECT_TRUE(note->IsNull()) << json.out;
        } else {
            EXPECT_EQ(text_at(member(*note, "reason")), c.blacklist_reason) << json.out;
        }
        EXPECT_EQ(text_at(member(*member(*p, "scanner"), "state")), "blacklisted");
    }
}

// A command it proposes runs as it stands: with the preferences folder and
// the roots that were given on the command line, and without them where the
// environment gives them.
TEST_F(Why, ProposedCommandsReachTheSameFolders)
{
    build_tree();
    const std::string crashy = (vst / "Crashy.vst").string();
    // The fixture's folders reach this run without options, so the proposed command must carry
    // none either.
    RunResult from_environment = velk({"why", "Crashy"});
    EXPECT_NE(from_environment.out.find("next: velkhost unblacklist " + crashy), std::string::npos)
        << from_environment.out;
    // The preferences folder is given as an option here, and the proposal has to repeat it on both
    // sides of the &&, since the two commands are separate processes and the second would
    // otherwise use another folder.
    RunResult given = velk({"--prefs", folders.prefs.string(), "why", "Crashy"}, {"VELK_PREFS="});
    EXPECT_NE(given.out.find("next: velkhost --prefs " + folders.prefs.string() + " unblacklist " + crashy +
                             " && velkhost --prefs " + folders.prefs.string() + " scan"),
              std::string::npos)
        << given.out;
    // The space in the folder's name is the point: the proposed command must put the path in
    // single quotes, or a shell would split it into two arguments.
    const fs::path other_user = tmp.path() / "other user";
    fs::create_directories(other_user);
    // Crashy lies in the local root, which stays as it was, so it is still found although the user
    // root now points to an empty folder.
    RunResult root_given = velk({"--user-root", other_user.string(), "why", "Crashy"});
    EXPECT_NE(root_given.out.find("next: velkhost --user-root '" + other_user.string() + "' unblacklist " + crashy +
                                  " && velkhost --user-root '" + other_user.string() + "' scan"),
              std::string::npos)
        << root_given.out;
}

// The records the shared name maps to, told from both sides, and the JSON of
// the found one: its record, kind and the scanner's description.
TEST_F(Why, AFoundPluginTellsItsRecordAndTheScannersDescription)
{
    build_tree();
    ASSERT_EQ(velk({"startup"}).status, 0);
    RunResult json = velk({"--json", "why", "Echo.vst"});
    rapidjson::Document d = parse(json.out);
    const rapidjson::Value *p = plugin_of(d, (vst / "Acme/Echo.vst").string());
    ASSERT_NE(p, nullptr) << json.out;
    // The checks of p above and this lookup go step by step: plugin_of() may give null, so it is
    // asserted before it is dereferenced.
    EXPECT_EQ(text_at(member(*member(*p, "found"), "root")), "local");
    ASSERT_EQ(member(*p, "records")->Size(), 1u) << json.out;
    const rapidjson::Value *record = &(*member(*p, "records"))[0];
    EXPECT_TRUE(member(*record, "written")->GetBool());
    EXPECT_EQ(text_at(member(*record, "file")), "VSTs/Echo.vstinfo");
    EXPECT_EQ(text_at(member(*record, "kind")), "effect");
    EXPECT_EQ(text_at(member(*record, "category")), "Effect");
    const rapidjson::Value *scanner_state = member(*p, "scanner");
    EXPECT_EQ(text_at(member(*scanner_state, "state")), "described");
    // The scanner's part has an array, since a bundle may hold several plug-ins; this one has a
    // single entry, from described().
    const rapidjson::Value &described = (*member(*scanner_state, "plugins"))[0];
    EXPECT_EQ(text_at(member(described, "manufacturer")), "Acme");
    // The time is checked for its length alone, the 20 characters of the form
    // 2026-12-24T10:00:00Z, and its value is left open.
    EXPECT_EQ(text_at(member(described, "when")).size(), std::string("2026-12-24T10:00:00Z").size());

    // From here both bundles named Twin come out of one answer, and each must name the other as
    // the one it shares its record with.
    RunResult twins = velk({"--json", "why", "Twin"});
    rapidjson::Document t = parse(twins.out);
    const rapidjson::Value *local = plugin_of(t, (vst / "Twin.vst").string());
    const rapidjson::Value *user = plugin_of(t, (user_vst / "Bcme/Twin.vst").string());
    ASSERT_TRUE(local && user) << twins.out;
    const rapidjson::Value &local_record = (*member(*local, "records"))[0];
    const rapidjson::Value &user_record = (*member(*user, "records"))[0];
    EXPECT_EQ(text_at(&(*member(local_record, "shared_with"))[0]), (user_vst / "Bcme/Twin.vst").string());
    EXPECT_EQ(text_at(&(*member(user_record, "shared_with"))[0]), (vst / "Twin.vst").string());
    // The record file is one for both, so its juce_id is the local root's bundle even when it is
    // asked for through the user root's.
    EXPECT_EQ(text_at(member(user_record, "juce_id")), (vst / "Twin.vst").string());
    EXPECT_TRUE(member(user_record, "kind")->IsNull()) << "a fast-scan record has no category";
}

// why writes nothing: not the preferences folder (no lock file, no
// velkhost.json, even with a folder option given), not the info folders,
// not the plug-in tree; and it needs no scan or record to answer.
TEST_F(Why, WritesNothingAndAnswersBeforeAnyScan)
{
    build_tree();
    const fs::path fresh = tmp / "fresh-prefs";
    // The preferences folder named here does not exist yet. The answer must come from the plug-in
    // folders alone, and the folder must still be missing afterwards.
    RunResult before_any = velk({"why", "Echo"}, {"VELK_PREFS=" + fresh.string()});
    EXPECT_EQ(before_any.status, 0) << before_any.err;
    EXPECT_NE(before_any.out.find("found: " + (vst / "Acme/Echo.vst").string()), std::string::npos) << before_any.out;
    EXPECT_NE(before_any.out.find("no record: VSTs/Echo.vstinfo is not there"), std::string::npos) << before_any.out;
    EXPECT_NE(before_any.out.find("no full scan has run for VST"), std::string::npos) << before_any.out;
    EXPECT_FALSE(fs::exists(fresh)) << "why made the preferences folder";

    // The start-up writes records, so it has to run before the states are taken; after that, any
    // difference comes from why.
    ASSERT_EQ(velk({"startup"}).status, 0);
    // A root given must be there: one that is not is a usage error.
    make_dirs(tmp / "other");
    const auto prefs_before = folder_state(folders.prefs);
    const auto tree_before = folder_state(folders.local_root);
    // The five runs cover a found plug-in, a blacklisted one as JSON, a name that matches nothing,
    // a root given as an option and a path with the wrong suffix case, since each might take
    // another way through the program.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"why", "Echo"}, {"--json", "why", "Crashy"}, {"why", "Nothing"},
             {"--local-root", (tmp / "other").string(), "why", "Twin"}, {"why", (vst / "Loud.VST").string()}}) {
        RunResult r = velk(args);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // Equal maps mean that no path was added or lost and that no time or content moved, so even
    // rewriting a file with its own bytes would be noticed.
    EXPECT_EQ(folder_state(folders.prefs), prefs_before);
    EXPECT_EQ(folder_state(folders.local_root), tree_before);
}

// The walk that why explains must be the module's own: over a tree of
// bundles the rules treat differently (links, a loop, hidden folders, a name
// that is not UTF-8, a file with a bundle's name, both formats in both
// folders), a real start-up writes a record for exactly the bundles why
// calls found, and why names each record's file.
TEST_F(Why, FoundVerdictsMatchTheRecordsOfARealStartup)
{
    const fs::path vst3 = folders.local_root / "Library/Audio/Plug-Ins/VST3";
    // The list names what is asked about, not what is expected: the verdict for each comes from
    // the start-up's records. bundle() makes parent folders too, so In.vst comes into being with
    // In.vst/Inner.vst inside it, and target/Linked.vst lies outside both roots until a link leads
    // to it.
    std::vector<fs::path> bundles = {
        bundle(vst / "Plain.vst"), bundle(vst / "Maker/Sub/Nested.vst"), bundle(vst / ".hidden/Hidden.vst"),
        bundle(vst / "Foo.bar.vst"), bundle(vst / "Case.Vst"), bundle(vst / "Three.vst3"),
        bundle(vst3 / "Right.vst3"), bundle(vst3 / "Two.vst"), bundle(vst3 / "Up.VST3"),
        bundle(user_vst / "Plain.vst"), bundle(user_vst / "Own.vst"), bundle(tmp / "target/Linked.vst"),
        bundle(vst / std::string("Caf\xe9.vst")), bundle(vst / "In.vst/Inner.vst"), too_deep_bundle()};
    // An ordinary file with a bundle's name, which a check of the suffix alone would take for a
    // plug-in.
    write_file(vst / "File.vst", "not a folder");
    bundles.push_back(vst / "File.vst");
    // Linked.vst can now be reached through the plug-in folder as well. It is asked about under
    // both paths, the real one and the one through the link.
    fs::create_directory_symlink(tmp / "target", vst / "Link");
    // The link leads back to a folder above it, so a walk that follows links without remembering
    // where it has been would go round without end.
    fs::create_directory_symlink(vst, vst / "Maker/Loop");
    bundles.push_back(vst / "Link/Linked.vst");
    bundles.push_back(vst / "Maker/Loop/Plain.vst");
    // A bundle inside a bundle is not walked into.
    bundles.push_back(vst / "In.vst");

    // Runs when the tree is complete; a bundle or link made later would be known to why but have
    // no record.
    RunResult startup = velk({"startup"});
    ASSERT_EQ(startup.status, 0) << startup.err;
    // What the start-up really wrote: the bundle paths inside the records, and the names of the
    // record files with their folder in front, in the form why uses, such as VSTs/Plain.vstinfo.
    std::set<std::string> juce_ids, record_files;
    for (const char *info : {"VSTs", "VST3s"}) {
        for (const std::string &name : list_dir(folders.prefs / info)) {
            record_files.insert(std::string(info) + "/" + name);
            rapidjson::Document record = parse(read_file(folders.prefs / info / name));
            juce_ids.insert(text_at(member(record, "juce_id")));
        }
    }
    // With no records at all the loop over the ids further down would have nothing to check and
    // pass, so an empty set has to fail here.
    ASSERT_FALSE(juce_ids.empty());
    std::set<std::string> found_paths, named_records;
    for (const fs::path &b : bundles) {
        SCOPED_TRACE(b.string());
        RunResult r = velk({"--json", "why", b.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        rapidjson::Document d = parse(r.out);
        ASSERT_TRUE(d.IsObject()) << r.out;
        // Every plug-in in the answer is checked, not just the first. One passed over must have no
        // record on the disk; one that was found must name exactly one, and it must be written.
        for (const auto &p : (*member(d, "plugins")).GetArray()) {
            const rapidjson::Value *found = member(p, "found");
            if (!found->IsObject()) {
                EXPECT_EQ(juce_ids.count(text_at(member(p, "bundle"))), 0u) << "passed over, yet it has a record";
                continue;
            }
            found_paths.insert(text_at(member(*found, "path")));
            ASSERT_EQ(member(p, "records")->Size(), 1u) << r.out;
            const rapidjson::Value &record = (*member(p, "records"))[0];
            EXPECT_TRUE(member(record, "written")->GetBool()) << "found, yet no record: " << r.out;
            // A set, because two found bundles of one name, such as the Plain.vst of each root,
            // name the same record file.
            named_records.insert(text_at(member(record, "file")));
        }
    }
    // The other direction: every bundle that has a record must have been called found. A found
    // path need not appear among the ids, since bundles that share a record leave just one juce_id
    // in it.
    for (const std::string &id : juce_ids)
        EXPECT_EQ(found_paths.count(id), 1u) << id << " has a record that why does not call found";
    // Equal sets close the circle: a record file that no queried bundle names would show up here,
    // and so would a name without a file.
    EXPECT_EQ(named_records, record_files);
}

// A VST3 bundle of several plug-ins has a record for each, named as the
// import names them (a name of two categories takes its category as a
// word, one too long for a file name is cut at a character): why names
// exactly the records a real start-up writes for it.
TEST_F(Why, ABundleOfSeveralPluginsTellsEachRecord)
{
    // One bundle folder stands for all seven plug-ins; what makes it a suite is that every element
    // of the scanner's file below points to it.
    const fs::path suite = bundle(folders.local_root / "Library/Audio/Plug-Ins/VST3/Suite.vst3");
    // The single x shifts the two-byte characters to odd offsets, so a cut at an even number of
    // bytes falls inside one of them. The name is 1 + 280 = 281 bytes long, more than the 255 that
    // Linux file systems commonly allow.
    std::string umlauts = "x";   // then 280 bytes of two-byte characters, which the cut must not split
    for (int i = 0; i < 140; ++i)
        umlauts += "\xc3\xa4";
    // The 250 letters would nearly fill a file name, and this name appears under two categories.
    // With "_Fx_Delay" and ".vst3info" it comes to 268 bytes, so it has to be cut and the two must
    // still end up in different files.
    const std::string longest(250, 'L');
    auto element = [&](const std::string &name, const std::string &category) {
        return "<PLUGIN name=\"" + name + "\" format=\"VST3\" category=\"" + category +
               "\" manufacturer=\"Acme\" file=\"" + suite.string() + "\" uid=\"2\"/>";
    };
    // Each element tries one rule: Comp needs no change, Dup occurs in two categories, A/B has a
    // character no file name can hold, and the last names are too long.
    write_file(folders.prefs / "VST3_Scanned_64.xml", "<KNOWNPLUGINS>" + element("Comp", "Fx|Dynamics") +
                                                          element("Dup", "Fx|Delay") + element("Dup", "Fx|Reverb") +
                                                          element("A/B", "Fx") + element(umlauts, "Fx") +
                                                          element(longest, "Fx|Delay") + element(longest, "Fx|Reverb") +
                                                          "</KNOWNPLUGINS>\n");
    ASSERT_EQ(velk({"startup"}).status, 0);
    const std::vector<std::string> written = list_dir(folders.prefs / "VST3s");
    // Eight records are the seven plug-ins plus Suite.vst3info, which the walk writes for the
    // bundle itself. A lower number would mean that two plug-ins had fallen together into one
    // file.
    ASSERT_EQ(written.size(), 8u) << "the walk's record and seven of the import";
    rapidjson::Document d = parse(velk({"--json", "why", "Suite.vst3"}).out);
    const rapidjson::Value *p = plugin_of(d, suite.string());
    ASSERT_NE(p, nullptr);
    std::vector<std::string> named;
    for (const auto &record : member(*p, "records")->GetArray()) {
        EXPECT_TRUE(member(record, "written")->GetBool()) << text_at(member(record, "file"));
        // The folder is taken off, since list_dir() gives bare file names and the two lists are
        // compared as they are.
        named.push_back(text_at(member(record, "file")).substr(std::string("VST3s/").size()));
    }
    // The order in which why tells the records is not under test, so the names are sorted before
    // they are held against the files on the disk.
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, written);
    EXPECT_EQ(text_at(member(*member(*p, "scanner"), "state")), "described");
    EXPECT_EQ(member(*member(*p, "scanner"), "plugins")->Size(), 7u);
    // Each record whose name is not the plug-in's says why.
    std::map<std::string, bool> renamed;
    size_t long_ones = 0;
    for (const auto &record : member(*p, "records")->GetArray()) {
        const std::string file = text_at(member(record, "file"));
        // The cut names are told by their length and not spelled out, so the test does not fix
        // where exactly the cut falls. The other names are far shorter:
        // VST3s/Dup_Fx_Reverb.vst3info has 28 characters.
        const bool is_long = file.size() > 200;
        long_ones += is_long;
        if (is_long)
            EXPECT_TRUE(member(record, "renamed")->IsString()) << file;
        else
            renamed[file] = member(record, "renamed")->IsString();
    }
    // The three are the name of umlauts and the long name in its two categories. The count also
    // makes sure that none of them was missing from the loop above.
    EXPECT_EQ(long_ones, 3u);
    // The slash becomes &#47; in the file name. Comp and the walk's own Suite keep their names and
    // so must have no explanation, as a needless one would be an error too.
    const std::map<std::string, bool> expected = {{"VST3s/A&#47;B.vst3info", true},
                                                  {"VST3s/Comp.vst3info", false},
                                                  {"VST3s/Dup_Fx_Delay.vst3info", true},
                                                  {"VST3s/Dup_Fx_Reverb.vst3info", true},
                                                  {"VST3s/Suite.vst3info", false}};
    EXPECT_EQ(renamed, expected);
}

// Plug-ins whose record files would be one are numbered as the import
// numbers them, and why says so for the numbered one.
TEST_F(Why, ANumberedRecordIsNamedAndToldAsTheImportNumbersIt)
{
    const fs::path suite = bundle(folders.local_root / "Library/Audio/Plug-Ins/VST3/Suite.vst3");
    auto element = [&](const std::string &name, const std::string &category) {
        return "<PLUGIN name=\"" + name + "\" format=\"VST3\" category=\"" + category +
               "\" manufacturer=\"Acme\" file=\"" + suite.string() + "\" uid=\"2\"/>";
    };
    // Dup has two categories, so its records take the words Fx_Delay and Fx. That gives
    // Dup_Fx_Delay, which is also the real name of the third plug-in, and so two plug-ins want one
    // file.
    write_file(folders.prefs / "VST3_Scanned_64.xml", "<KNOWNPLUGINS>" + element("Dup", "Fx|Delay") +
                                                          element("Dup", "Fx") + element("Dup_Fx_Delay", "Fx") +
                                                          "</KNOWNPLUGINS>\n");
    ASSERT_EQ(velk({"startup"}).status, 0);
    const std::vector<std::string> written = list_dir(folders.prefs / "VST3s");
    // The number goes in front of the suffix, and the list is in byte order: the dot sorts before
    // the underscore, and the space before the dot.
    EXPECT_EQ(written, (std::vector<std::string>{"Dup_Fx.vst3info", "Dup_Fx_Delay (2).vst3info",
                                                 "Dup_Fx_Delay.vst3info", "Suite.vst3info"}));
    rapidjson::Document d = parse(velk({"--json", "why", "Suite.vst3"}).out);
    const rapidjson::Value *p = plugin_of(d, suite.string());
    ASSERT_NE(p, nullptr);
    std::map<std::string, std::string> renamed;
    for (const auto &record : member(*p, "records")->GetArray()) {
        // A record that was not renamed has a null here; it is kept as an empty text, so all four
        // records fit into one map of strings.
        const rapidjson::Value *why = member(record, "renamed");
        renamed[text_at(member(record, "file"))] = why->IsString() ? why->GetString() : "";
    }
    // The count is taken before the map is read with operator[], which adds an empty entry for a
    // key that is not there and would change the size.
    ASSERT_EQ(renamed.size(), written.size());
    // The plain file belongs to the plug-in really called Dup_Fx_Delay, so there is nothing to
    // explain, although the Dup that gets the number stands before it in the scanner's file.
    EXPECT_EQ(renamed["VST3s/Dup_Fx_Delay.vst3info"], "");
    EXPECT_NE(renamed["VST3s/Dup_Fx_Delay (2).vst3info"].find("numbered"), std::string::npos);
    EXPECT_NE(renamed["VST3s/Dup_Fx.vst3info"].find("categories"), std::string::npos);
}

// The third bundle has the suffix in the wrong case and would be passed over, but it still counts
// as named Twin: the name leaves the suffix out, and a user asking why it is missing must be told
// about it.
TEST_F(Why, ANameOfSeveralBundlesTellsEach)
{
    bundle(vst / "Twin.vst");
    bundle(user_vst / "Bcme/Twin.vst");
    bundle(vst / "Other/Twin.VST");
    RunResult r = velk({"why", "Twin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 plug-ins are named Twin:"), std::string::npos) << r.out;
    RunResult none = velk({"why", "Nowhere"});
    // A name that matches nothing is an answer and not a failure, so the status stays 0; the
    // output names the folders that were walked.
    EXPECT_EQ(none.status, 0);
    EXPECT_NE(none.out.find("nothing is named Nowhere"), std::string::npos) << none.out;
    EXPECT_NE(none.out.find("walked: " + vst.string()), std::string::npos) << none.out;
    // Names are compared with case, as the records' are; a slip is pointed out.
    RunResult slip = velk({"why", "twin"});
    EXPECT_NE(slip.out.find("nothing is named twin"), std::string::npos) << slip.out;
    EXPECT_NE(slip.out.find("did you mean Twin? (velkhost why Twin)"), std::string::npos) << slip.out;
    // Twim differs from Twin in a letter and not just in case, so the suggestion has to come from
    // likeness. It stands in the JSON as a member of its own.
    rapidjson::Document d = parse(velk({"--json", "why", "Twim"}).out);
    EXPECT_EQ(text_at(member(d, "did_you_mean")), "Twin");
}

// A path with nothing at it is told so, not as a bundle outside the roots or
// as a name; one that the scanner's file names but that has gone since says
// that it is gone.
TEST_F(Why, APathWithNothingAtItIsToldSo)
{
    const fs::path here = bundle(vst / "Here.vst");
    // The path is described to the scanner but no bundle() call makes it, which is how a plug-in
    // deleted since the last scan looks.
    scanner.described(vst / "Gone.vst", "Gone", "Acme", "Effect");
    scanner.write(folders.prefs);
    struct Case {
        const char *where;
        // query is what the user types and absolute what the answer must show. They differ for the
        // relative path, which velkhost resolves against the folder it was started in.
        std::string query, absolute;
    };
    const Case cases[] = {
        {"in a plug-in folder", (vst / "Nope.vst").string(), (vst / "Nope.vst").string()},
        {"outside both roots", (tmp / "elsewhere/Nope.vst").string(), (tmp / "elsewhere/Nope.vst").string()},
        {"relative", "no/such/Nope.vst", (fs::current_path() / "no/such/Nope.vst").string()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        RunResult plain = velk({"why", c.query});
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_NE(plain.out.find("nothing is at " + c.absolute + ": no such file or folder"), std::string::npos)
            << plain.out;
        // These two texts belong to a bundle that lies in the wrong place. Advice to move
        // something that does not exist would mislead, above all in the case outside both roots.
        EXPECT_EQ(plain.out.find("outside both roots"), std::string::npos) << plain.out;
        EXPECT_EQ(plain.out.find("move the bundle"), std::string::npos) << plain.out;
        rapidjson::Document d = parse(velk({"--json", "why", c.query}).out);
        ASSERT_TRUE(d.IsObject() && member(d, "path_exists"));
        // path_exists has three values: false here, true for Here.vst by its path further down,
        // and null when the query is a name and no path was asked about.
        EXPECT_TRUE(member(d, "path_exists")->IsFalse());
        EXPECT_TRUE(member(d, "plugins")->Empty());
    }

    // Nothing is at this path either, but the scanner's file still names it. So it is told as a
    // plug-in that is gone, with a scan as the next step, and not as an unknown path.
    RunResult gone = velk({"why", (vst / "Gone.vst").string()});
    EXPECT_NE(gone.out.find("no such file or folder: the bundle is not there"), std::string::npos) << gone.out;
    EXPECT_NE(gone.out.find("next: velkhost scan   (the scanner forgets a bundle that is gone"), std::string::npos)
        << gone.out;
    rapidjson::Document g = parse(velk({"--json", "why", (vst / "Gone.vst").string()}).out);
    // The lookups are asserted as one condition before the next statement dereferences them, since
    // either could be null.
    ASSERT_TRUE(plugin_of(g, (vst / "Gone.vst").string()) && member(*plugin_of(g, (vst / "Gone.vst").string()), "gone"));
    EXPECT_TRUE(member(*plugin_of(g, (vst / "Gone.vst").string()), "gone")->IsTrue());

    rapidjson::Document h = parse(velk({"--json", "why", here.string()}).out);
    ASSERT_TRUE(member(h, "path_exists") && plugin_of(h, here.string()) && member(*plugin_of(h, here.string()), "gone"));
    EXPECT_TRUE(member(h, "path_exists")->IsTrue());
    EXPECT_TRUE(member(*plugin_of(h, here.string()), "gone")->IsFalse());
    // The same bundle asked for by name: the plug-in exists, yet path_exists is null because the
    // query held no path.
    const rapidjson::Document by_name = parse(velk({"--json", "why", "Here"}).out);
    ASSERT_NE(member(by_name, "path_exists"), nullptr);
    EXPECT_TRUE(member(by_name, "path_exists")->IsNull());
}

// --- After a real scan -----------------------------------------------------------------

const fs::path kFixtures = VELK_LOCK_FIXTURES;

// Real fixture plug-ins probed by the real scanner. The full scan leaves
// complete scanning on, as the module does for every scan that proceeds.
struct WhyAfterAScan : Why {
    // Builds a bundle that can really be loaded, unlike the empty ones of bundle(). The binary is
    // named after the bundle, so MakerA/TestEcho.vst gets TestEcho.so whatever the fixture is
    // called.
    void plugin(const fs::path &bundle, const std::string &fixture)
    {
        const fs::path bin = bundle / "Contents/x86_64-linux";
        fs::create_directories(bin);
        fs::copy_file(kFixtures / ("fixture_" + fixture + ".so"), bin / (bundle.stem().string() + ".so"));
    }
    // Returns void because the ASSERT macros leave the function with a plain return; the message
    // carries the output of the scan.
    void full_scan()
    {
        RunResult r = velk({"--yes", "scan", "full"}, {"VELK_SCAN_JOBS=2", "VELK_SCAN_TIMEOUT=30"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // The document is returned by value and owns its strings. A pointer that plugin_of() takes
    // from a temporary one is good until the end of that full expression, so longer use needs a
    // named document.
    rapidjson::Document why_json(const std::string &query) { return parse(velk({"--json", "why", query}).out); }
    // The commands and notes of a plug-in's next steps, one text each.
    static std::vector<std::string> next_of(const rapidjson::Value &p)
    {
        std::vector<std::string> steps;
        for (const auto &step : member(p, "next")->GetArray()) {
            const rapidjson::Value *command = member(step, "command");
            // Command and note are joined with three spaces, as in "velkhost scan   the scanner
            // probes the new plug-ins". A step that is advice without a command has a null there
            // and gives the note alone.
            steps.push_back((command->IsNull() ? "" : text_at(command) + "   ") + text_at(member(step, "note")));
        }
        return steps;
    }
};

// Two bundles of one name: the scanner names their plug-ins apart, and each
// bundle is told its own record, by its path and by the name they share,
// under complete scanning and under fast scanning, whose walk names both
// TestEcho.vstinfo.
TEST_F(WhyAfterAScan, TwinBundlesEachTellTheirOwnRecord)
{
    const fs::path a = vst / "MakerA/TestEcho.vst", b = vst / "MakerB/TestEcho.vst";
    plugin(a, "TestEcho");
    // Both bundles hold the same library, so nothing but their folders tells them apart.
    plugin(b, "TestEcho");
    full_scan();
    // The scanner leaves the first its plain name and numbers the second, and the records follow.
    // The map is what each bundle must be told in both modes.
    const std::map<fs::path, std::string> own = {{a, "VSTs/TestEcho.vstinfo"}, {b, "VSTs/TestEcho (2).vstinfo"}};
    // Complete scanning comes first because the full scan has left it on. The second round
    // switches to fast scanning and runs a start-up, so that the fast walk has had its chance to
    // write over the records.
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "complete scanning" : "fast scanning");
        if (!complete) {
            ASSERT_EQ(velk({"config", "vstscanmode", "0"}).status, 0);
            ASSERT_EQ(velk({"startup"}).status, 0);
        }
        // The files must be the same two in both rounds. A fast walk that gave both bundles
        // TestEcho.vstinfo would change what is found here or in the juce_id checks below.
        EXPECT_EQ(list_dir(folders.prefs / "VSTs"), (std::vector<std::string>{"TestEcho (2).vstinfo", "TestEcho.vstinfo"}));
        const rapidjson::Document by_name = why_json("TestEcho");
        for (const auto &[path, record] : own) {
            SCOPED_TRACE(path.string());
            const rapidjson::Document by_path = why_json(path.string());
            // Asked by path or by the shared name, the bundle must get the same answer, so both
            // documents go through the same checks.
            for (const rapidjson::Value *p : {plugin_of(by_path, path.string()), plugin_of(by_name, path.string())}) {
                ASSERT_NE(p, nullptr);
                const rapidjson::Value *records = member(*p, "records");
                ASSERT_EQ(records->Size(), 1u) << text_at(member((*records)[1], "file"));
                EXPECT_EQ(text_at(member((*records)[0], "file")), record);
                EXPECT_EQ(text_at(member((*records)[0], "juce_id")), path.string());
                EXPECT_TRUE(member((*records)[0], "shared_with")->Empty());
                // A plug-in with its own record needs nothing more, so there must be no next step
                // and, in the plain lines below, no advice to rename a bundle.
                EXPECT_TRUE(next_of(*p).empty()) << next_of(*p).front();
            }
        }
        RunResult plain = velk({"why", "TestEcho"});
        EXPECT_NE(plain.out.find("2 plug-ins are named TestEcho:"), std::string::npos) << plain.out;
        EXPECT_EQ(plain.out.find("shares that record's name with"), std::string::npos) << plain.out;
        EXPECT_EQ(plain.out.find("rename"), std::string::npos) << plain.out;
    }
}

// The next step leads on: a library that is no plug-in is not sent to a
// start-up that passes it over again; a new bundle is sent to a scan under
// complete scanning, where a start-up writes no record of its own, and to a
// start-up under fast scanning; and each step taken gives the record.
TEST_F(WhyAfterAScan, NextStepsLeadOn)
{
    plugin(vst / "Helper.vst", "Helper");
    full_scan();
    // Kept as a lambda because the advice has to hold at three points: after the full scan, after
    // a scan that brings in another plug-in, and after a start-up under fast scanning.
    auto helper_is_told_what_to_do = [&] {
        const rapidjson::Document d = why_json("Helper");
        const rapidjson::Value *p = plugin_of(d, (vst / "Helper.vst").string());
        ASSERT_NE(p, nullptr);
        // The library loads but holds no plug-in, a state apart from both "blacklisted" and
        // "not-probed".
        EXPECT_EQ(text_at(member(*member(*p, "scanner"), "state")), "passed-over");
        const std::vector<std::string> steps = next_of(*p);
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_NE(steps[0].find("it holds no VST plug-in: remove the bundle"), std::string::npos) << steps[0];
        EXPECT_EQ(steps[0].find("startup"), std::string::npos) << steps[0];
    };
    helper_is_told_what_to_do();

    // Added after the full scan, so the scanner has not seen it yet. The whole list of steps is
    // compared, so a second proposal beside the scan would fail.
    plugin(vst / "TestSynth.vst", "TestSynth");
    rapidjson::Document d = why_json("TestSynth");
    ASSERT_NE(plugin_of(d, (vst / "TestSynth.vst").string()), nullptr);
    EXPECT_EQ(next_of(*plugin_of(d, (vst / "TestSynth.vst").string())),
              std::vector<std::string>{"velkhost scan   the scanner probes the new plug-ins"});
    // The proposed command is carried out, and the record must then exist: the advice is tested by
    // its effect and not just by its wording.
    ASSERT_EQ(velk({"scan"}).status, 0);
    EXPECT_TRUE(fs::exists(folders.prefs / "VSTs/TestSynth.vstinfo"));
    helper_is_told_what_to_do();

    // The mode is switched before the next bundle is added, so that TestEcho is new under fast
    // scanning and the advice changes from a scan to a start-up.
    ASSERT_EQ(velk({"config", "vstscanmode", "0"}).status, 0);
    plugin(vst / "TestEcho.vst", "TestEcho");
    d = why_json("TestEcho");
    ASSERT_NE(plugin_of(d, (vst / "TestEcho.vst").string()), nullptr);
    EXPECT_EQ(next_of(*plugin_of(d, (vst / "TestEcho.vst").string())),
              std::vector<std::string>{"velkhost startup   the fast scan writes its record"});
    ASSERT_EQ(velk({"startup"}).status, 0);
    EXPECT_TRUE(fs::exists(folders.prefs / "VSTs/TestEcho.vstinfo"));
    helper_is_told_what_to_do();
}

// An AudioUnit has no bundle in the plug-in folders: why tells it from the
// scanner's file and says where the start-up takes it from.
TEST_F(Why, AnAudioUnitIsToldWithoutAFolderWalk)
{
    write_file(folders.prefs / "AudioUnit_Scanned_64.xml",
               "<KNOWNPLUGINS><PLUGIN name=\"Delay\" format=\"AudioUnit\" category=\"Effect\" manufacturer=\"Acme\" "
               "file=\"AudioUnit:Effects/aufx,dely,Acme\"/></KNOWNPLUGINS>\n");
    RunResult plain = velk({"why", "Delay"});
    // Where a bundle would show its path, an AudioUnit shows the identifier from the scanner's
    // file, and plugin_of() finds it by that same text.
    EXPECT_NE(plain.out.find("Delay (AudioUnit): AudioUnit:Effects/aufx,dely,Acme"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("from the AudioUnit registry"), std::string::npos) << plain.out;
    // The name was found without looking in the plug-in folders, so the answer must not claim that
    // any were walked.
    EXPECT_EQ(plain.out.find("walked:"), std::string::npos) << plain.out;
    rapidjson::Document d = parse(velk({"--json", "why", "Delay"}).out);
    const rapidjson::Value *p = plugin_of(d, "AudioUnit:Effects/aufx,dely,Acme");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(text_at(member(*p, "format")), "AudioUnit");
    EXPECT_EQ(text_at(member(*member(*p, "scanner"), "state")), "described");
}

// Every text of the JSON is escaped as velkhost's other JSON lines escape
// it: a control character as \uXXXX in lower case, also where JSON has a
// short form (\b); a byte that starts no UTF-8 character as \ufffd in a path
// read from the disk, where the shown bundle carries U+FFFD itself.
TEST_F(Why, TheJsonEscapesTextsAsVelkhostsOtherLines)
{
    // The byte e9 on its own is no valid UTF-8, though a Linux file name may hold it. The hex
    // escape ends at the dot, which is no hex digit.
    const fs::path cafe = bundle(vst / std::string("Caf\xe9.vst"));
    // described() does not escape, so these references stand in the XML and are decoded on
    // reading. The name becomes one with a tab, control characters, quotes and a backslash.
    scanner.described(cafe, "Tab&#9;Bell&#1;&#8;&#31;&quot;q&quot;\\", "Acme", "Effect");
    scanner.write(folders.prefs);
    RunResult json = velk({"--json", "why", std::string("Caf\xe9")});
    ASSERT_EQ(json.status, 0) << json.err;
    // The search below looks at raw text, so this parse makes sure that the line as a whole is
    // still valid JSON.
    EXPECT_TRUE(parse(json.out).IsObject()) << json.out;
    const std::string vst_json = vst.string();
    for (const std::string &part :
         {"\"bundle\":\"" + vst_json + "/Caf\xef\xbf\xbd.vst\"", "\"path\":\"" + vst_json + "/Caf\\ufffd.vst\"",
          std::string("\"name\":\"Tab\\tBell\\u0001\\u0008\\u001f\\\"q\\\"\\\\\"")})
        EXPECT_NE(json.out.find(part), std::string::npos) << part << "\n" << json.out;
}

// --- The blacklist listing ---------------------------------------------------------------

TEST_F(Why, TheBlacklistListingShowsEachReason)
{
    build_tree();
    // The reasons in brackets are meant for a person at a terminal, so the listing runs on a
    // pseudo-terminal here. That also turns each line end into \r\n, as the expected lines have
    // it.
    PtyRun terminal(velkhost_command({"list", "vst", "blacklisted"}));
    ASSERT_TRUE(terminal.started());
    EXPECT_EQ(terminal.finish(60), 0) << terminal.output();
    const std::string &shown = terminal.output();
    for (const char *line : {"plug_vst_blacklisted Broken.vst  (failed to load)\r\n",
                             "plug_vst_blacklisted Crashy.vst  (crashed: signal 11)\r\n",
                             "plug_vst_blacklisted Hollow.vst  (no binary)\r\n",
                             "plug_vst_blacklisted Mute.vst  (no reason kept)\r\n",
                             "plug_vst_blacklisted Skippy.vst  (skipped)\r\n",
                             "plug_vst_blacklisted Slow.vst  (timed out after 30 s)\r\n"})
        EXPECT_NE(shown.find(line), std::string::npos) << line << shown;

    // Into a pipe the line ends right after the name, so a script that reads the listing gets the
    // bare name without a reason.
    RunResult piped = velk({"list", "vst", "blacklisted"});
    EXPECT_NE(piped.out.find("plug_vst_blacklisted Crashy.vst\n"), std::string::npos) << piped.out;

    RunResult json = velk({"--json", "list", "vst", "blacklisted"});
    ASSERT_EQ(json.status, 0);
    std::map<std::string, std::string> reasons;
    size_t start = 0;
    // Takes the output apart line by line, each line being one JSON object. A last piece without a
    // line end would not be read, and its bundle would then be missing from the map.
    for (size_t end = json.out.find('\n'); end != std::string::npos; start = end + 1, end = json.out.find('\n', start)) {
        rapidjson::Document line = parse(json.out.substr(start, end - start));
        ASSERT_TRUE(line.IsObject());
        const rapidjson::Value *reason = member(line, "reason");
        // The member must be on every line, also for Mute.vst, where it is null because no reason
        // was kept.
        ASSERT_NE(reason, nullptr) << json.out;
        reasons[text_at(&(*member(line, "args"))[0])] = reason->IsNull() ? "null" : text_at(member(*reason, "reason"));
        // The signal stays a number in the JSON and does not come as the text of the terminal
        // listing.
        if (!reason->IsNull() && text_at(member(*reason, "reason")) == "crashed") {
            EXPECT_EQ((*member(*reason, "signal")).GetInt(), 11);
        }
    }
    const std::map<std::string, std::string> expected = {{"Broken.vst", "load-failed"}, {"Crashy.vst", "crashed"},
                                                         {"Hollow.vst", "no-binary"},   {"Mute.vst", "null"},
                                                         {"Skippy.vst", "skipped"},     {"Slow.vst", "timed-out"}};
    // The whole map is compared, so a bundle too many, such as Echo or Loud, fails the test as
    // well as one that is missing.
    EXPECT_EQ(reasons, expected);
}

// --- unblacklist -------------------------------------------------------------------------

struct Unblacklist : Why {
    // Nothing is at this path until stand_in_scanner() makes it. The fixture it derives from is
    // built first, so tmp can be used here.
    fs::path app = tmp / "Stand-in.app";
    fs::path args_file = tmp / "scanner-args.txt";

    // A scanner that records its arguments and the preferences folder of
    // its environment, and exits with status.
    void stand_in_scanner(int status)
    {
        const fs::path scanner = app / "Contents/Resources/VelkPlugInScanner";
        // printf repeats its format for each argument, so every argument gets a line of its own
        // and VELK_PREFS from the environment comes last. Calling the function again replaces the
        // script, which changes the status.
        write_file(scanner, "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$VELK_PREFS\" > '" + args_file.string() +
                                "'\nexit " + std::to_string(status) + "\n");
        // write_file() makes the text; the owner's right to execute must be added before the
        // script can be started as a program.
        fs::permissions(scanner, fs::perms::owner_all);
    }
    RunResult unblacklist(const std::string &query) { return velk({"--app", app.string(), "unblacklist", query}); }
};

TEST_F(Unblacklist, RunsTheScannerOnTheOneBundleNamed)
{
    build_tree();
    stand_in_scanner(0);
    const std::string crashy = (vst / "Crashy.vst").string();
    for (const std::string &query : {std::string("Crashy"), std::string("Crashy.vst"), crashy}) {
        SCOPED_TRACE(query);
        // The arguments of the round before must go, or a scanner that did not run this time would
        // pass unnoticed.
        fs::remove(args_file);
        RunResult r = unblacklist(query);
        EXPECT_EQ(r.status, 0) << r.err;
        // Four lines: the preferences folder, the switch and the full bundle path as arguments,
        // then the folder once more from the environment. A bare name must have been turned into
        // its path by then.
        EXPECT_EQ(read_file(args_file),
                  folders.prefs.string() + "\n--unblacklist\n" + crashy + "\n" + folders.prefs.string() + "\n");
        EXPECT_NE(r.out.find("unblacklisted " + crashy + " (VST)"), std::string::npos) << r.out;
        // The result is on the standard output and the hint about the next step on the error
        // output, so each is looked for in its own stream.
        EXPECT_NE(r.err.find("run velkhost scan"), std::string::npos) << r.err;
    }
}

TEST_F(Unblacklist, RefusesAnAmbiguousOrUnknownNameAndTellsAFailedScanner)
{
    // Two blacklisted bundles share a name, one with a note and one without. Both must count, so
    // the notes cannot be the source of the names.
    scanner.blacklist(bundle(vst / "Twin.vst"), R"({"reason":"crashed","signal":6,"at":"2026-12-24T10:00:00Z"})");
    scanner.blacklist(bundle(user_vst / "Twin.vst"), "");
    scanner.write(folders.prefs);
    stand_in_scanner(0);

    // With two matches velkhost must not choose. It refuses with status 1 and prints a command for
    // each, whose full path leaves no doubt.
    RunResult ambiguous = unblacklist("Twin");
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_NE(ambiguous.err.find("names 2 blacklisted bundles"), std::string::npos) << ambiguous.err;
    EXPECT_NE(ambiguous.err.find("velkhost unblacklist " + (vst / "Twin.vst").string()), std::string::npos);
    EXPECT_NE(ambiguous.err.find("velkhost unblacklist " + (user_vst / "Twin.vst").string()), std::string::npos);
    RunResult unknown = unblacklist("Nobody");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("nothing blacklisted is named Nobody"), std::string::npos) << unknown.err;
    // Checked after both refusals: they must come before the scanner is started, not after.
    EXPECT_FALSE(fs::exists(args_file)) << "the scanner ran for a name it was not given";

    // The script is replaced by one that fails. The full path settles the ambiguity, so this run
    // gets as far as the scanner, and its failure becomes status 4.
    stand_in_scanner(1);
    RunResult failed = unblacklist((user_vst / "Twin.vst").string());
    EXPECT_EQ(failed.status, 4);
    EXPECT_NE(failed.err.find("failed (exit status 1)"), std::string::npos) << failed.err;
    // With the application gone there is no scanner to start, which has a status of its own, 3,
    // apart from the 4 of one that ran and failed.
    fs::remove_all(app);
    RunResult missing = unblacklist((user_vst / "Twin.vst").string());
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("could not locate VelkPlugInScanner"), std::string::npos) << missing.err;
}

// unblacklist writes, so it waits for another velkhost as the other writing
// commands do; why reads, so it answers meanwhile.
TEST_F(Unblacklist, TakesThePreferencesLockWhichWhyDoesNot)
{
    build_tree();
    stand_in_scanner(0);
    // The test plays the other velkhost. A flock belongs to the open file and not to the process,
    // so the lock held here stands against the one the child process tries to take.
    int fd = open((folders.prefs / "velkhost.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the test fail at once if the lock is taken, where a plain LOCK_EX would hang.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    // --no-wait turns waiting into status 6, which keeps the test short. The missing arguments
    // file shows that the scanner was not started without the lock.
    RunResult busy = velk({"--no-wait", "--app", app.string(), "unblacklist", "Crashy"});
    EXPECT_EQ(busy.status, 6) << busy.err;
    EXPECT_FALSE(fs::exists(args_file));
    // The lock is still held at this point, so an answer proves that why does not ask for it.
    RunResult why = velk({"--no-wait", "why", "Crashy"});
    EXPECT_EQ(why.status, 0) << why.err;
    EXPECT_NE(why.out.find("blacklisted: crashed"), std::string::npos) << why.out;
    // Closing the descriptor gives the lock up. The same command then succeeds, so it was the lock
    // and nothing else that stopped it before.
    close(fd);
    EXPECT_EQ(velk({"--no-wait", "--app", app.string(), "unblacklist", "Crashy"}).status, 0);
}

// The real scanner takes the bundle off the blacklist and its note out of
// the bookkeeping; why then no longer calls it blacklisted, and the listing
// leaves it out.
TEST_F(Unblacklist, TheRealScannerTakesTheBundleOffItsBlacklist)
{
    build_tree();
    const std::string crashy = (vst / "Crashy.vst").string();
    RunResult r = velk({"unblacklist", "Crashy"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(folders.prefs / "VST_Scanned_64.xml").find(crashy), std::string::npos);
    // The text searched for has the form blacklist() writes. It includes the key "blacklisted", so
    // an entry that stays behind with just its probe time does not fail the test.
    EXPECT_EQ(read_file(folders.prefs / "VelkPlugInScanner_Bookkeeping.json").find(crashy + "\":{\"probeMs\":12,\"blacklisted"),
              std::string::npos);
    // Guards against a scanner that clears the whole list: the other blacklisted bundles must
    // stay.
    EXPECT_NE(read_file(folders.prefs / "VST_Scanned_64.xml").find((vst / "Slow.vst").string()), std::string::npos)
        << "another bundle went too";

    rapidjson::Document d = parse(velk({"--json", "why", "Crashy"}).out);
    const rapidjson::Value *p = plugin_of(d, crashy);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(member(*p, "blacklisted")->IsNull());
    // Without its blacklist entry the bundle is one that the scanner knows nothing about, so the
    // next scan will try it again.
    EXPECT_EQ(text_at(member(*member(*p, "scanner"), "state")), "not-probed");
    RunResult listed = velk({"list", "vst", "blacklisted"});
    EXPECT_EQ(listed.out.find("Crashy.vst"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("Slow.vst"), std::string::npos) << listed.out;
}

// Right after unblacklist, before any scan, the listing and why agree that
// the bundle is off the blacklist, and the rest stays on it: also under
// complete scanning, where no start-up imports the scanner's files before
// the next scan.
TEST_F(WhyAfterAScan, AfterUnblacklistTheListingAndWhyAgree)
{
    plugin(vst / "Unresolved.vst", "Unresolved");
    plugin(vst / "CrashEntry.vst", "CrashEntry");
    full_scan();
    const std::string unresolved = (vst / "Unresolved.vst").string();
    RunResult before = velk({"list", "vst", "blacklisted"});
    EXPECT_NE(before.out.find("plug_vst_blacklisted Unresolved.vst\n"), std::string::npos) << before.out;
    // Both commands must call the bundle blacklisted before the change, or their agreement
    // afterwards would prove nothing.
    EXPECT_TRUE(member(*plugin_of(why_json("Unresolved"), unresolved), "blacklisted")->IsObject());

    RunResult r = velk({"unblacklist", "Unresolved"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Complete scanning is tried first and fast scanning after it. No start-up or scan runs in
    // between, so both answers must come from what unblacklist left behind.
    for (const char *mode : {"1", "0"}) {
        SCOPED_TRACE(std::string("vstscanmode ") + mode);
        ASSERT_EQ(velk({"config", "vstscanmode", mode}).status, 0);
        RunResult listed = velk({"list", "vst", "blacklisted"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out.find("Unresolved.vst"), std::string::npos) << listed.out;
        // The bundle that was not named must stay on the list, in the listing here and in why's
        // answer at the end of the loop.
        EXPECT_NE(listed.out.find("plug_vst_blacklisted CrashEntry.vst\n"), std::string::npos) << listed.out;
        const rapidjson::Document d = why_json("Unresolved");
        const rapidjson::Value *p = plugin_of(d, unresolved);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(member(*p, "blacklisted")->IsNull());
        EXPECT_EQ(text_at(member(*member(*p, "scanner"), "state")), "not-probed");
        EXPECT_TRUE(member(*plugin_of(why_json("CrashEntry"), (vst / "CrashEntry.vst").string()), "blacklisted")
                        ->IsObject());
    }
}

}  // namespace
