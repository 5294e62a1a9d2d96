// Listing the records and blacklist of one format out of the left outlet.
#include <algorithm>

#include "fixture.h"

using namespace objtest;
using testsupport::write_file;

namespace {

using texts = std::vector<std::string>;

// A null category leaves the key out altogether. The texts go into the JSON unescaped, so they
// must hold no quotes or backslashes.
std::string record_json(const char *name, const char *category)
{
    std::string json = std::string("{\"plug_name\": \"") + name + "\", \"manu_name\": \"Acme\"";
    if (category)
        json += std::string(", \"category\": \"") + category + "\"";
    return json + "}";
}

// Holds one object and one log for the whole test. The log keeps growing over several messages,
// and list() cuts out the part that belongs to its own call.
class ListingTest : public ModuleTest {
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        vesper();   // start-up first, so that it deletes none of the records below
        x = new_vstscan();
        log = std::make_unique<outlet_log>(x);
    }
    // Runs before the members are destroyed, so the log is still there if the object sends
    // anything while being freed.
    void TearDown() override { object_free(x); }

    // File name and plug-in name are passed separately, as they differ once a name holds an
    // escaped character.
    void add_record(const char *folder, const char *file, const char *name, const char *category)
    {
        write_file(folders.prefs / folder / file, record_json(name, category));
    }

    // Sends the message with word arguments (a word "#5" is the integer 5).
    std::vector<sent> list(const char *message, const texts &words)
    {
        std::vector<atom> atoms(words.size());
        for (size_t i = 0; i < words.size(); i++) {
            if (words[i][0] == '#')
                atom_setlong(&atoms[i], std::stoll(words[i].substr(1)));
            else
                atom_setsym(&atoms[i], gensym(words[i].c_str()));
        }
        // Everything up to this count came from earlier messages. The new part is read straight
        // after the send, so the listing has to be finished when object_sendmessage returns.
        size_t before = log->all().size();
        object_sendmessage(x, gensym(message), static_cast<long>(atoms.size()),
                           atoms.empty() ? nullptr : atoms.data());
        std::vector<sent> all = log->all();
        return std::vector<sent>(all.begin() + static_cast<long>(before), all.end());
    }

    vstscan *x = nullptr;
    std::unique_ptr<outlet_log> log;
};

// Names with the selector, sorted (the walk order is the host's), then the
// blacklist entries in stored order; checks that all leave the left outlet
// and that no name follows a blacklist entry.
struct listing {
    texts names, blacklist;
};

// Any message that is not a name must carry the blacklist selector, so an unexpected one fails the
// test instead of being skipped.
listing split(const std::vector<sent> &out, const char *name_sel, const char *black_sel)
{
    listing l;
    for (const sent &s : out) {
        EXPECT_EQ(s.outlet, 0);
        EXPECT_EQ(s.args.size(), 1u);
        if (s.selector == name_sel) {
            EXPECT_TRUE(l.blacklist.empty()) << "name " << s.args[0] << " after the blacklist";
            l.names.push_back(s.args[0]);
        } else {
            EXPECT_EQ(s.selector, black_sel);
            l.blacklist.push_back(s.args[0]);
        }
    }
    // Sorted by byte value, so capitals come before small letters; the expected lists have to be
    // written in the same order.
    std::sort(l.names.begin(), l.names.end());
    return l;
}

}  // namespace

TEST_F(ListingTest, KeywordsChooseKinds)
{
    // The records cover each kind: one instrument, two effects, one without a category and one
    // that cannot be parsed. The last two belong to neither kind and turn up only where all names
    // are listed.
    add_record("VSTs", "Synthy.vstinfo", "Synthy", "Synth");
    add_record("VSTs", "Delay.vstinfo", "Delay", "Effect|Delay");
    add_record("VSTs", "one&#47;two.vstinfo", "one/two", "Fx");
    add_record("VSTs", "NoCat.vstinfo", "NoCat", nullptr);
    write_file(folders.prefs / "VSTs" / "Broken.vstinfo", "not a dictionary");
    write_file(folders.prefs / "VSTs" / "notes.txt", "x");
    write_file(folders.prefs / "VSTs" / "_Blacklisted.json", R"({"blacklist": ["Zed", "Alpha"]})");

    // These are file names without their suffix, hence the escape in the last one. It sorts after
    // "Synthy" because of its small 'o'.
    const texts all = {"Broken", "Delay", "NoCat", "Synthy", "one&#47;two"};
    const texts instruments = {"Synthy"};
    const texts effects = {"Delay", "one&#47;two"};
    // Deliberately not in alphabetical order, so that a sorted blacklist would fail.
    const texts blacklist = {"Zed", "Alpha"};
    // Without arguments, names and blacklist both come. With arguments, the blacklist comes only
    // when asked for, and asking for it alone drops the names. Words that are unknown, differently
    // capitalised or numbers are passed over; if nothing else is left, all names are listed, but
    // no blacklist. Both kinds together also mean all names, including the two records of neither
    // kind, and a repeated keyword does not repeat the output.
    struct {
        texts args;
        texts names, blacklist;
    } cases[] = {
        {{}, all, blacklist},
        {{"instrument"}, instruments, {}},
        {{"instruments"}, instruments, {}},
        {{"effect"}, effects, {}},
        {{"effects"}, effects, {}},
        {{"effects", "instruments"}, all, {}},
        {{"blacklist"}, {}, blacklist},
        {{"blacklisted"}, {}, blacklist},
        {{"instruments", "blacklisted"}, instruments, blacklist},
        {{"effects", "blacklist", "effects"}, effects, blacklist},
        {{"blacklist", "blacklist"}, {}, blacklist},
        {{"bogus"}, all, {}},
        {{"#5"}, all, {}},
        {{"Instruments"}, all, {}},
        {{"bogus", "instruments", "#1"}, instruments, {}},
    };
    for (const auto &c : cases) {
        listing l = split(list("listvst", c.args), "plug_vst", "plug_vst_blacklisted");
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(l.names, c.names) << label;
        EXPECT_EQ(l.blacklist, c.blacklist) << label;
    }
}

TEST_F(ListingTest, CategoryWordsAnywhereAndCaseSensitive)
{
    // The category is searched for "Synth", "Instrument" or "Generator" at any position, so
    // "Synthesizer" and "MyInstrumentPack" count while "synth" does not. Whatever has a category
    // but none of these words is an effect.
    struct {
        const char *category;
        bool instrument;
    } cases[] = {
        {"Synth", true},          {"Instrument|Synth", true}, {"Fx|Generator", true},
        {"MyInstrumentPack", true}, {"Synthesizer", true},    {"synth", false},
        {"generator|instrument", false}, {"Effect", false},   {"", false},
    };
    texts instruments, effects;
    int n = 0;
    for (const auto &c : cases) {
        std::string name = "P" + std::to_string(n++);
        // The records pile up in one folder, P0 to P4 as instruments and P5 to P8 as effects, and
        // each keyword must then pick out exactly its own group.
        add_record("VST3s", (name + ".vst3info").c_str(), name.c_str(), c.category);
        (c.instrument ? instruments : effects).push_back(name);
    }
    std::sort(instruments.begin(), instruments.end());
    std::sort(effects.begin(), effects.end());
    EXPECT_EQ(split(list("listvst3", {"instruments"}), "plug_vst3", "").names, instruments);
    EXPECT_EQ(split(list("listvst3", {"effects"}), "plug_vst3", "").names, effects);
}

// A record is listed only when both folder and suffix belong to the message: Stray has the wrong
// folder for listvst and the wrong suffix for listvst3, so it appears in neither.
TEST_F(ListingTest, EachMessageReadsItsOwnFolderAndType)
{
    add_record("VSTs", "V.vstinfo", "V", "Fx");
    add_record("VST3s", "V3.vst3info", "V3", "Fx");
    add_record("VST3s", "Stray.vstinfo", "Stray", "Fx");   // a VST record in the wrong folder
    add_record("AudioUnits", "A&#58;B.auinfo", "A:B", "Synth");
    write_file(folders.prefs / "AudioUnits" / "_Blacklisted.json", R"({"blacklist": ["Dead AU"]})");

    listing vst = split(list("listvst", {}), "plug_vst", "plug_vst_blacklisted");
    EXPECT_EQ(vst.names, texts{"V"});
    // Only the AudioUnits folder has a blacklist, so an entry here would have been read from
    // another format's folder.
    EXPECT_TRUE(vst.blacklist.empty());
    listing vst3 = split(list("listvst3", {}), "plug_vst3", "plug_vst3_blacklisted");
    EXPECT_EQ(vst3.names, texts{"V3"});
    listing au = split(list("listau", {"instruments", "blacklisted"}), "plug_au", "plug_au_blacklisted");
    // The name sent is the file's, with its escape, and not the "A:B" stored as plug_name.
    EXPECT_EQ(au.names, texts{"A&#58;B"});
    EXPECT_EQ(au.blacklist, texts{"Dead AU"});
}

TEST_F(ListingTest, BlacklistFileWithoutEntriesSendsNothing)
{
    add_record("VSTs", "Keep.vstinfo", "Keep", "Fx");
    // The case without a file must stay first: each later one overwrites the same file, and
    // nothing removes it in between.
    const char *files[] = {
        nullptr,                        // no blacklist file
        R"({"blacklist": []})",
        R"({"other": ["x"]})",
        "[not json",
    };
    for (const char *content : files) {
        if (content)
            write_file(folders.prefs / "VSTs" / "_Blacklisted.json", content);
        listing l = split(list("listvst", {}), "plug_vst", "plug_vst_blacklisted");
        // The record must still be listed even when the blacklist beside it cannot be parsed.
        EXPECT_EQ(l.names, texts{"Keep"}) << (content ? content : "none");
        EXPECT_TRUE(l.blacklist.empty()) << (content ? content : "none");
    }
}

TEST_F(ListingTest, EmptyFolderStillSendsBlacklist)
{
    // The blacklist file is the only one in the folder and must not be taken for a record itself.
    write_file(folders.prefs / "VST3s" / "_Blacklisted.json", R"({"blacklist": ["Only"]})");
    listing l = split(list("listvst3", {}), "plug_vst3", "plug_vst3_blacklisted");
    EXPECT_TRUE(l.names.empty());
    EXPECT_EQ(l.blacklist, texts{"Only"});
}

// Without the fixture's start-up: the listing must run it first, so the
// stale record is gone and the bundle's record is there when it lists.
class ListingBeforeStartupTest : public ModuleTest {};

TEST_F(ListingBeforeStartupTest, RunsStartupFirst)
{
    // The bundle has no record yet and the record below has no bundle, so start-up has one to
    // write and one to delete.
    testsupport::make_dirs(folders.user_root / "Library/Audio/Plug-Ins/VST/Fresh.vst");
    write_file(folders.prefs / "VSTs" / "Stale.vstinfo", record_json("Stale", "Fx"));
    // If start-up had already run, the rest of the test would prove nothing about the message.
    ASSERT_EQ(g_done.load(), 0);

    vstscan *x = new_vstscan();
    // Attached before the message is sent, since only what is sent from here on is recorded.
    outlet_log log(x);
    object_sendmessage(x, gensym("listvst"), 0, nullptr);
    EXPECT_EQ(g_done.load(), 1);
    listing l = split(log.all(), "plug_vst", "plug_vst_blacklisted");
    EXPECT_EQ(l.names, texts{"Fresh"});
    EXPECT_FALSE(std::filesystem::exists(folders.prefs / "VSTs" / "Stale.vstinfo"));
    object_free(x);
}
