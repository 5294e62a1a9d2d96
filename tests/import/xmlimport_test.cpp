// Importing one known-plug-ins file: file names, record contents, the keep
// test, formats, and files that are broken or hostile.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "fixture.h"
#include "infostore/namesindex.h"

namespace imptest {
namespace {

using files_t = std::vector<std::string>;

// The PLUGIN elements of a known-plug-ins file, read as the import reads
// them, and the document they live in.
struct known_elements {
    xmltree_document *document = nullptr;
    linklist *plugins = nullptr;

    known_elements() = default;
    // A copy would hold the same two pointers, and both destructors would then release the same
    // list and document.
    known_elements(const known_elements &) = delete;
    known_elements &operator=(const known_elements &) = delete;
    ~known_elements()
    {
        // The list goes first, while the document that holds its elements still exists.
        if (plugins)
            linklist_chuck(plugins);
        object_free(document);
    }
};

// Returns void because the ASSERT macros need it. A failed one leaves just this function, so
// callers wrap the call in ASSERT_NO_FATAL_FAILURE. Each pointer is stored in known as soon as it
// is made, so the destructor releases the document even when a later step fails.
void read_known_elements(const std::filesystem::path &file, known_elements *known)
{
    known->document = xmltree_document_new(nullptr, nullptr, nullptr);
    ASSERT_NE(known->document, nullptr);
    atom path;
    atom_setsym(&path, gensym(file.c_str()));
    ASSERT_EQ(xmltree_document_read(known->document, gensym(""), 1, &path), 0);
    known->plugins = xmltree_document_getelementsbytagname(known->document, "PLUGIN");
    ASSERT_NE(known->plugins, nullptr);
    linklist_readonly(known->plugins, 1);
}

// One body to import and the files expected in the VST and VST3 folders. The lists are written in
// sorted order, because files() returns them that way.
struct split_case {
    const char *what;
    std::string body;
    files_t vsts, vst3s;
};

// Shared names take a category word only when their categories differ.
TEST_F(ImportTest, SharedNamesSplitByCategoryOnlyWhenCategoriesDiffer)
{
    const split_case cases[] = {
        {"two categories", vst("Foo", "Effect") + vst("Foo", "Synth"),
         {"Foo_Effect.vstinfo", "Foo_Synth.vstinfo"}, {}},
        {"one category twice", vst("Foo", "Effect") + vst("Foo", "Effect"), {"Foo.vstinfo"}, {}},
        {"two of one, one of another", vst("Foo", "Effect") + vst("Foo", "Effect") + vst("Foo", "Synth"),
         {"Foo_Effect.vstinfo", "Foo_Synth.vstinfo"}, {}},
        {"'|' in the categories", vst("Foo", "Fx|Delay") + vst("Foo", "Fx|Reverb"),
         {"Foo_Fx_Delay.vstinfo", "Foo_Fx_Reverb.vstinfo"}, {}},
        {"'|' in a name without category word", vst("A|B", "Fx|Delay"), {"A|B.vstinfo"}, {}},
        {"'|' in a name with category word", vst("A|B", "X") + vst("A|B", "Y"),
         {"A_B_X.vstinfo", "A_B_Y.vstinfo"}, {}},
        {"names differ in case", vst("foo", "Effect") + vst("Foo", "Synth"),
         {"Foo.vstinfo", "foo.vstinfo"}, {}},
        {"a missing category adds no category (the two still get a file each)",
         vst("Foo", "Effect") + plugin({{"name", "Foo"}, {"format", "VST"}}), {"Foo (2).vstinfo", "Foo.vstinfo"}, {}},
        {"an empty category is a category of its own",
         vst("Foo", "Effect") + vst("Foo", ""), {"Foo_.vstinfo", "Foo_Effect.vstinfo"}, {}},
        {"ignored elements still count", vst("Foo", "Effect") + vst("Foo", "Synth", "Acme", "vst"),
         {"Foo_Effect.vstinfo"}, {}},
        {"formats share the count", vst("Foo", "Effect") + vst("Foo", "Synth", "Acme", "VST3"),
         {"Foo_Effect.vstinfo"}, {"Foo_Synth.vst3info"}},
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(info(kInfoVST));
        std::filesystem::remove_all(info(kInfoVST3));
        write_known("VST_Scanned_64.xml", c.body);
        import("VST_Scanned_64.xml", kInfoVST);
        EXPECT_EQ(files(kInfoVST), c.vsts);
        EXPECT_EQ(files(kInfoVST3), c.vst3s);
    }
}

struct clash_case {
    const char *what;
    std::vector<std::string> elements;
    files_t files;   // sorted
};

// Plug-ins whose record files would be the same get one each, by one rule:
// one without a word first, then by identifier, name, category and
// manufacturer; the first keeps the name, the next are numbered. The
// elements reversed give every plug-in the same file.
TEST_F(ImportTest, PluginsThatWouldShareAFileGetOneEachWhateverTheirOrder)
{
    const std::string x300(300, 'x');
    const std::string x247(247, 'x'), x243(243, 'x');
    // Each record file of the VST folder, by the plug-in it describes.
    auto files_by_plugin = [this]() {
        std::map<std::string, std::string> out;
        for (const std::string &file : files(kInfoVST)) {
            std::optional<record> r = get_record(kInfoVST, file);
            EXPECT_TRUE(r) << file;
            if (!r)
                continue;
            std::string key = r->plug_name + " | " + r->category + " | " + r->manu_name + " | " + r->juce_id;
            EXPECT_TRUE(out.emplace(key, file).second) << key << " has two records";
        }
        return out;
    };
    const clash_case cases[] = {
        {"a name equal to another's with its category word",
         {vst("Foo", "Effect"), vst("Foo", "Synth"), vst("Foo_Effect", "Effect")},
         {"Foo_Effect (2).vstinfo", "Foo_Effect.vstinfo", "Foo_Synth.vstinfo"}},
        {"'|' and '_' in the categories", {vst("Foo", "Fx|Delay"), vst("Foo", "Fx_Delay")},
         {"Foo_Fx_Delay (2).vstinfo", "Foo_Fx_Delay.vstinfo"}},
        {"'|' and '_' in the names",
         {vst("A|B", "X"), vst("A|B", "Y"), vst("A_B", "X"), vst("A_B", "Y")},
         {"A_B_X (2).vstinfo", "A_B_X.vstinfo", "A_B_Y (2).vstinfo", "A_B_Y.vstinfo"}},
        {"two long names cut alike", {vst(x300 + "1", "Fx"), vst(x300 + "2", "Fx")},
         {x243 + " (2).vstinfo", x247 + ".vstinfo"}},
        {"an escape and the text it is written as", {vst("a/b", "Fx"), vst("a&amp;#47;b", "Fx")},
         {"a&#47;b (2).vstinfo", "a&#47;b.vstinfo"}},
        {"one name and category, two manufacturers", {vst("Bar", "Fx", "Late"), vst("Bar", "Fx", "Early")},
         {"Bar (2).vstinfo", "Bar.vstinfo"}},
        {"a numbered name that a plug-in has already",
         {vst("Bar", "Fx", "Late"), vst("Bar", "Fx", "Early"), vst("Bar (2)", "Fx")},
         {"Bar (2).vstinfo", "Bar (3).vstinfo", "Bar.vstinfo"}},
        {"one plug-in listed twice", {vst("Foo", "Fx"), vst("Foo", "Fx")}, {"Foo.vstinfo"}},
    };
    for (const clash_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> first;
        for (bool reversed : {false, true}) {
            SCOPED_TRACE(reversed ? "reversed" : "in order");
            std::filesystem::remove_all(info(kInfoVST));
            std::string body;
            for (size_t i = 0; i < c.elements.size(); ++i)
                body += c.elements[reversed ? c.elements.size() - 1 - i : i];
            write_known("VST_Scanned_64.xml", body);
            import("VST_Scanned_64.xml", kInfoVST);
            EXPECT_EQ(files(kInfoVST), c.files);
            std::map<std::string, std::string> by_plugin = files_by_plugin();
            EXPECT_EQ(by_plugin.size(), c.files.size());
            if (!reversed)
                first = by_plugin;
            else
                EXPECT_EQ(by_plugin, first);
        }
    }
}

// A rerun keeps every clashing plug-in's record as it is, and the import of
// a file that no longer holds the clash gives the one left its plain name.
TEST_F(ImportTest, NumberedRecordsAreKeptByTheNextImport)
{
    write_known("VST_Scanned_64.xml", vst("Foo", "Effect") + vst("Foo", "Synth") + vst("Foo_Effect", "Effect"));
    import("VST_Scanned_64.xml", kInfoVST);
    const std::string numbered = testsupport::read_file(info(kInfoVST) / "Foo_Effect (2).vstinfo");
    struct stat before {};
    ASSERT_EQ(stat((info(kInfoVST) / "Foo_Effect (2).vstinfo").c_str(), &before), 0);

    names_left left = import("VST_Scanned_64.xml", kInfoVST);
    EXPECT_TRUE(left.vst.empty());
    struct stat after {};
    ASSERT_EQ(stat((info(kInfoVST) / "Foo_Effect (2).vstinfo").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "written again";
    auto r = get_record(kInfoVST, "Foo_Effect (2).vstinfo");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->plug_name, "Foo");

    write_known("VST_Scanned_64.xml", vst("Foo", "Effect") + vst("Foo", "Synth"));
    left = import("VST_Scanned_64.xml", kInfoVST);
    EXPECT_EQ(left.vst, (files_t{"Foo_Effect (2).vstinfo"}));
    auto plain = get_record(kInfoVST, "Foo_Effect.vstinfo");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->plug_name, "Foo");
}

// A long name gives way to its category word, so that plug-ins of one long
// name keep their own records; the name part is cut between characters.
TEST_F(ImportTest, LongSharedNamesKeepTheirCategoryWord)
{
    // Each letter takes two bytes, so the 150 of them and the leading A| make a name of 302 bytes,
    // well past the 255 a file name may have.
    std::string e_acutes;
    for (int i = 0; i < 150; ++i)
        e_acutes += "\xC3\xA9";
    const std::string name = "A|" + e_acutes;
    write_known("VST_Scanned_64.xml", vst(name, "Fx|Delay") + vst(name, "Fx|Reverb"));
    import("VST_Scanned_64.xml", kInfoVST);

    // 255 bytes less suffix and word leave 238 and 237 bytes for the name part.
    const std::string delay = "A_" + e_acutes.substr(0, 236) + "_Fx_Delay.vstinfo";
    // The leading A_ takes two of the 237 bytes. The 235 left are an odd number and would split a
    // two-byte letter, so one byte is given up: 234 bytes, or 117 letters, remain and the whole
    // file name is 254 bytes long.
    const std::string reverb = "A_" + e_acutes.substr(0, 234) + "_Fx_Reverb.vstinfo";
    EXPECT_EQ(delay.size(), 255u);
    EXPECT_EQ(files(kInfoVST), (files_t{reverb, delay}));   // sorted: the shorter name part first
    auto r = get_record(kInfoVST, reverb);
    ASSERT_TRUE(r);
    // Shortening and the change of '|' touch the file name alone; the record keeps the full 302
    // bytes of the name.
    EXPECT_EQ(r->plug_name, name);
    EXPECT_EQ(r->category, "Fx|Reverb");
}

TEST_F(ImportTest, SplitRecordsKeepTheirOwnNameAndCategory)
{
    write_known("VST_Scanned_64.xml",
                vst("Foo", "Fx|Delay", "First") + vst("Foo", "Fx|Reverb", "Second") +
                    vst("Bar", "Fx", "Early") + vst("Bar", "Fx", "Late"));
    import("VST_Scanned_64.xml", kInfoVST);

    auto delay = get_record(kInfoVST, "Foo_Fx_Delay.vstinfo");
    ASSERT_TRUE(delay);
    EXPECT_EQ(delay->plug_name, "Foo");
    EXPECT_EQ(delay->category, "Fx|Delay");
    EXPECT_EQ(delay->manu_name, "First");
    // One name and category, two plug-ins: a file each, numbered by manufacturer.
    auto bar = get_record(kInfoVST, "Bar.vstinfo");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->manu_name, "Early");
    auto late = get_record(kInfoVST, "Bar (2).vstinfo");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->manu_name, "Late");
}

TEST_F(ImportTest, RecordHoldsTheElementsAttributes)
{
    // The ampersand is written as an XML entity because plugin() pastes values in unescaped; the
    // record must hold the plain character again. The uid 1a is 1 * 16 + 10 = 26. The attribute
    // named ignored shows that an unknown one does not stop the import.
    write_known("VST_Scanned_64.xml",
                plugin({{"name", "Full"},
                        {"format", "VST"},
                        {"category", "Synth"},
                        {"manufacturer", "Acme &amp; Co"},
                        {"file", "/x/Full.vst"},
                        {"uid", "1a"},
                        {"ignored", "x"}}) +
                    plugin({{"name", "Bare"}, {"format", "VST"}}));
    import("VST_Scanned_64.xml", kInfoVST);

    auto full = get_record(kInfoVST, "Full.vstinfo");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->plug_name, "Full");
    EXPECT_EQ(full->manu_name, "Acme & Co");
    EXPECT_EQ(full->juce_id, "/x/Full.vst");
    EXPECT_EQ(full->category, "Synth");
    EXPECT_EQ(full->plug_id, 26);
    // Missing attributes are taken as empty texts and a zero uid.
    auto bare = get_record(kInfoVST, "Bare.vstinfo");
    ASSERT_TRUE(bare);
    // An empty text here, not the marker get_record gives for an absent key, means that the import
    // writes these keys even when the element has no such attribute.
    EXPECT_EQ(bare->manu_name, "");
    EXPECT_EQ(bare->juce_id, "");
    EXPECT_EQ(bare->category, "");
    EXPECT_EQ(bare->plug_id, 0);
}

TEST_F(ImportTest, UidIsHexadecimalInto32SignedBits)
{
    // Reading stops at the first character that is not a hex digit, so 12zz gives 0x12 = 18 and zz
    // gives 0. A leading space counts as such a character, unlike in strtol, so that case gives 0
    // too. The low 32 bits are kept and read as signed: ffffffff is -1, 80000000 is the smallest
    // value, and the nine digits of 100000001 leave 1.
    const std::pair<const char *, long long> cases[] = {
        {"1a", 26},          {"1A", 26},  {"ffffffff", -1}, {"7fffffff", 2147483647},
        {"80000000", -2147483648LL}, {"0", 0}, {"12zz", 18}, {"zz", 0},
        {"", 0},             {" 1a", 0},  {"100000001", 1},
    };
    // The index in the name gives each case a record of its own in a single import: P0 holds 1a,
    // P6 holds 12zz.
    std::string body;
    for (size_t i = 0; i < std::size(cases); ++i)
        body += plugin({{"name", "P" + std::to_string(i)}, {"format", "VST"}, {"uid", cases[i].first}});
    write_known("VST_Scanned_64.xml", body);
    import("VST_Scanned_64.xml", kInfoVST);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first);
        auto r = get_record(kInfoVST, "P" + std::to_string(i) + ".vstinfo");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->plug_id, cases[i].second);
    }
}

TEST_F(ImportTest, FormatsAreMatchedExactly)
{
    // Near misses in case, spelling and a trailing space, and the empty text. Each goes into its
    // plug-in's name below, so one accepted by mistake would appear as a file of its own, such as
    // Xvst.vstinfo.
    const char *ignored[] = {"vst", "AU", "Vst3", "VST ", "audiounit", ""};
    std::string body = vst("V", "Fx") + vst("V3", "Fx", "Acme", "VST3") +
                       plugin({{"name", "A"}, {"format", "AudioUnit"},
                               {"file", "AudioUnit:Effects/aufx,dely,Acme"}}) +
                       plugin({{"name", "NoFormat"}});
    for (const char *format : ignored)
        body += vst(std::string("X") + format, "Fx", "Acme", format);
    write_known("VST_Scanned_64.xml", body);
    import("VST_Scanned_64.xml", kInfoVST);

    // The import was handed the VST list and folder, yet each record lands in the folder of its
    // element's own format.
    EXPECT_EQ(files(kInfoVST), files_t{"V.vstinfo"});
    EXPECT_EQ(files(kInfoVST3), files_t{"V3.vst3info"});
    EXPECT_EQ(files(kInfoAU), files_t{"A.auinfo"});
}

TEST_F(ImportTest, AudioUnitsRefusedByTheIdentifierCheckGetNoRecord)
{
    // The first unit is in the registry and the second is not. The third is in the registry as
    // well, so being listed there is not enough to get a record.
    write_known("AudioUnit_Scanned_64.xml",
                plugin({{"name", "Known"}, {"format", "AudioUnit"}, {"file", "AudioUnit:/aufx,dely,Acme"}}) +
                    plugin({{"name", "Unknown"}, {"format", "AudioUnit"}, {"file", "AudioUnit:/aufx,nope,Acme"}}) +
                    plugin({{"name", "Skipped"}, {"format", "AudioUnit"}, {"file", "AudioUnit:/aufx,dely,cop1"}}));
    // Planted before the import, because a context lists the records it finds when it is made.
    put_record(kInfoAU, "Unknown.auinfo", {"Unknown", "", "AudioUnit:/aufx,nope,Acme", "", 0});
    names_left left = import("AudioUnit_Scanned_64.xml", kInfoAU);

    EXPECT_EQ(files(kInfoAU), (files_t{"Known.auinfo", "Unknown.auinfo"}));
    // The refused element's old record stays on the list, to be deleted as stale.
    EXPECT_EQ(left.au, files_t{"Unknown.auinfo"});
}

// The record in place before the import, and whether its category and uid are expected to outlive
// it.
struct keep_case {
    const char *what;
    record existing;
    bool kept;
};

// The keep test looks at name, manufacturer and file only.
TEST_F(ImportTest, ExistingRecordIsKeptOnNameManufacturerAndFileAlone)
{
    // Each case after the first changes one of the three compared fields and nothing else. The
    // manufacturer acme against Acme shows that the comparison heeds case.
    const keep_case cases[] = {
        {"same three, other category and uid", {"Foo", "Acme", "/x/Foo.vst", "Old", 5}, true},
        {"other name", {"Fooo", "Acme", "/x/Foo.vst", "Old", 5}, false},
        {"other manufacturer", {"Foo", "acme", "/x/Foo.vst", "Old", 5}, false},
        {"other file", {"Foo", "Acme", "/x/Foo2.vst", "Old", 5}, false},
    };
    for (const keep_case &c : cases) {
        SCOPED_TRACE(c.what);
        put_record(kInfoVST, "Foo.vstinfo", c.existing);
        write_known("VST_Scanned_64.xml",
                    plugin({{"name", "Foo"}, {"format", "VST"}, {"category", "New"},
                            {"manufacturer", "Acme"}, {"file", "/x/Foo.vst"}, {"uid", "9"}}));
        names_left left = import("VST_Scanned_64.xml", kInfoVST);
        // Kept or rewritten, the record is claimed by the element and leaves the list, so a
        // clean-up would not delete it in either case.
        EXPECT_TRUE(left.vst.empty());
        auto r = get_record(kInfoVST, "Foo.vstinfo");
        ASSERT_TRUE(r);
        // The element brings New and 9, the old record holds Old and 5, so the pair tells which of
        // the two writers had the last word.
        EXPECT_EQ(r->category, c.kept ? "Old" : "New");
        EXPECT_EQ(r->plug_id, c.kept ? 5 : 9);
    }
}

// Tells whether a file was replaced: a record written anew gets another inode, while one left
// alone keeps its own. The zeroed struct makes the result 0 when stat fails.
ino_t inode_of(const fs::path &file)
{
    struct stat st = {};
    EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
    return st.st_ino;
}

// In the usual layout the fast scan's record agrees with the scanner's element
// in name, manufacturer and file; it lacks only what the scanner adds, and the
// next start-up's import puts that in, once.
TEST_F(ImportTest, FastScanRecordGetsTheCategoryOfTheNextImport)
{
    // The bundle holds nothing but an empty Contents folder, so the name and the manufacturer can
    // come from the path alone: Foo from Foo.vst and Acme from the folder above it.
    testsupport::make_dirs(folders.local_root / "Library/Audio/Plug-Ins/VST/Acme/Foo.vst/Contents");
    ASSERT_EQ(startup(), 0);
    auto fast = get_record(kInfoVST, "Foo.vstinfo");
    ASSERT_TRUE(fast);
    ASSERT_EQ(fast->manu_name, "Acme");
    // The key itself is absent here, which is different from an empty category. A record with an
    // empty one is kept by later imports; this one must be completed.
    ASSERT_EQ(fast->category, "<missing>");
    EXPECT_EQ(velkhost({"list", "vst", "effects"}).out, "");

    // The file is copied from the fast scan's own record, so name, manufacturer and file all
    // agree. By those three the record would be kept; the missing category is what gets it written
    // again.
    write_known("VST_Scanned_64.xml",
                plugin({{"name", "Foo"}, {"format", "VST"}, {"category", "Effect"},
                        {"manufacturer", "Acme"}, {"file", fast->juce_id}, {"uid", "1a"}}));
    ASSERT_EQ(startup(), 0);
    auto imported = get_record(kInfoVST, "Foo.vstinfo");
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->category, "Effect");
    EXPECT_EQ(imported->plug_id, 26);
    EXPECT_EQ(imported->juce_id, fast->juce_id);

    // Now both writers keep it as it is: a rewrite would be a new file.
    const ino_t inode = inode_of(info(kInfoVST) / "Foo.vstinfo");
    // A second process works on the same folders, and the inode taken before it must still be
    // there afterwards.
    testsupport::RunResult listed = velkhost({"list", "vst", "effects"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "plug_vst Foo\n");
    EXPECT_EQ(inode_of(info(kInfoVST) / "Foo.vstinfo"), inode);
}

// Maps each file name to its inode, so that comparing two maps shows a file that was added,
// removed or replaced in one step.
std::map<std::string, ino_t> inodes(const fs::path &folder)
{
    std::map<std::string, ino_t> out;
    for (const std::string &name : testsupport::list_dir(folder))
        out[name] = inode_of(folder / name);
    return out;
}

// File names, and so the scanner's paths, may hold any bytes; the host writes
// no record that holds a text that is not UTF-8. Such names are counted and
// compared as their UTF-8 forms: the two Dup names below become one.
TEST_F(ImportTest, TextsThatAreNotUtf8AreMadeUtf8AndKeptNextTime)
{
    // The UTF-8 form of U+FFFD, the replacement character. Each stray byte in the texts below
    // turns into one of these, so M, FC, ller becomes M, U+FFFD, ller.
    const std::string fffd = "\xEF\xBF\xBD";
    write_known("VST_Scanned_64.xml",
                plugin({{"name", "Caf\xE9"}, {"format", "VST"}, {"category", "Fx\xFF"},
                        {"manufacturer", "M\xFCller"}, {"file", "/x/Caf\xE9.vst"}, {"uid", "1a"}}) +
                    vst("Dup\xE9", "A") + vst("Dup\xE8", "B") +
                    plugin({{"name", "Plain"}, {"format", "VST"}, {"file", "/x/Plain.vst"}}));
    import("VST_Scanned_64.xml", kInfoVST);

    // The two Dup names are the same once converted and their categories are A and B, so both take
    // their category word. Counted by their raw bytes they would be two unshared names and would
    // both claim one file.
    EXPECT_EQ(files(kInfoVST), (files_t{"Caf" + fffd + ".vstinfo", "Dup" + fffd + "_A.vstinfo",
                                        "Dup" + fffd + "_B.vstinfo", "Plain.vstinfo"}));
    auto cafe = get_record(kInfoVST, "Caf" + fffd + ".vstinfo");
    ASSERT_TRUE(cafe);
    EXPECT_EQ(cafe->plug_name, "Caf" + fffd);
    EXPECT_EQ(cafe->manu_name, "M" + fffd + "ller");
    EXPECT_EQ(cafe->juce_id, "/x/Caf" + fffd + ".vst");
    EXPECT_EQ(cafe->category, "Fx" + fffd);
    EXPECT_EQ(cafe->plug_id, 26);
    auto dup = get_record(kInfoVST, "Dup" + fffd + "_B.vstinfo");
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->plug_name, "Dup" + fffd);
    EXPECT_EQ(dup->juce_id, "/Library/Audio/Plug-Ins/VST/Dup" + fffd + ".vst");

    // The next import claims every record and writes none again; an element
    // without a category left an empty one, which counts as one.
    auto before = inodes(info(kInfoVST));
    // The element still has its raw bytes while the record holds the converted ones, so the keep
    // test has to compare converted texts. Otherwise Caf, Dup and their like would be written
    // again on each import.
    names_left left = import("VST_Scanned_64.xml", kInfoVST);
    EXPECT_EQ(left.vst, files_t{});
    EXPECT_EQ(inodes(info(kInfoVST)), before);
}

TEST_F(ImportTest, UnreadableOrIncompleteRecordIsWrittenAnew)
{
    // Written straight to disk, since the host's dictionary calls would not produce a text that
    // cannot be parsed.
    testsupport::write_file(info(kInfoVST) / "Broken.vstinfo", "{not json");
    dictionary *partial = dictionary_new();
    // Name and manufacturer agree with the element, whose missing attributes read as empty. The
    // record still lacks the file and category keys, and so it must not be kept.
    dictionary_appendstring(partial, ps_plug_name, "Partial");
    dictionary_appendstring(partial, ps_manu_name, "");
    ASSERT_EQ(dictionary_write(partial, "Partial.vstinfo", folder_id(kInfoVST)), 0);
    object_free(partial);
    write_known("VST_Scanned_64.xml",
                plugin({{"name", "Broken"}, {"format", "VST"}, {"category", "New"}}) +
                    plugin({{"name", "Partial"}, {"format", "VST"}, {"category", "New"}}));
    import("VST_Scanned_64.xml", kInfoVST);

    for (const char *file : {"Broken.vstinfo", "Partial.vstinfo"}) {
        SCOPED_TRACE(file);
        auto r = get_record(kInfoVST, file);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->category, "New");
    }
}

// Its record goes by its own format, while its name is looked for on the list
// of the file being imported: an old VST3 record of that name stays on the
// VST3 list and the run's clean-up deletes it.
TEST_F(ImportTest, Vst3ElementInTheVstFileLeavesItsOldRecordToTheCleanUp)
{
    // The names on the context's lists are those found when it is made, so this record is listed
    // and the one for New, written later, is not.
    put_record(kInfoVST3, "Old.vst3info", {"Old", "Acme", "/x/Old.vst3", "Fx", 1});
    write_known("VST_Scanned_64.xml",
                vst("Old", "Fx", "Acme", "VST3") + vst("New", "Fx", "Acme", "VST3"));

    scan_context *context = vesper_context_new();
    ASSERT_NE(context, nullptr);
    path_id preferences = 0;
    ASSERT_EQ(preferences_path("", 1, &preferences), 0);
    // Called directly rather than through the import helper, which ends with a clean-up that
    // deletes nothing; this test needs the context alive for a clean-up that does delete.
    vesper_scanxml("VST_Scanned_64.xml", preferences, context->vst_names, context->vst_folder);
    EXPECT_EQ(files(kInfoVST3), (files_t{"New.vst3info", "Old.vst3info"}));
    // Just Old.vst3info is listed. Its element looked for the name on the VST list, so nothing
    // took it off this one.
    ASSERT_EQ(names_index_size(context->vst3_names), 1);
    vesper_context_cleanup(context, 1);

    // The record written in this run was never on a list and survives.
    EXPECT_EQ(files(kInfoVST3), files_t{"New.vst3info"});
}

struct broken_case {
    const char *what;
    // A std::string and not a character pointer, because the binary case starts with a zero byte.
    // Its length of 5 is passed explicitly, since a text built from the pointer alone would end at
    // once.
    std::string text;
};

// Nothing is imported, no other format is touched, and the blacklist file is
// gone, since it is deleted before the file is read.
TEST_F(ImportTest, MissingOrMalformedFileImportsNothing)
{
    // The truncated text breaks off inside the format value of its one plug-in, and the PLUGINLIST
    // case holds a complete VST plug-in under the wrong root. The last case leaves out name and
    // format in turn and then gives an empty name; none of its three elements may get a record.
    const broken_case cases[] = {
        {"empty file", ""},
        {"not XML", "this is not XML at all\n"},
        {"binary", std::string("\x00\xff\xfe<\x01", 5)},
        {"truncated", "<?xml version=\"1.0\"?><KNOWNPLUGINS><PLUGIN name=\"A\" format=\"VS"},
        {"no KNOWNPLUGINS", "<PLUGINLIST><PLUGIN name=\"A\" format=\"VST\"/></PLUGINLIST>"},
        {"empty KNOWNPLUGINS", "<KNOWNPLUGINS/>"},
        {"attributes missing", "<KNOWNPLUGINS><PLUGIN/><PLUGIN format=\"VST\"/>"
                               "<PLUGIN name=\"\" format=\"VST\"/></KNOWNPLUGINS>"},
    };
    const record old = {"Old", "Acme", "/x/Old.vst", "Fx", 1};
    for (const broken_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The records and the blacklist file are put back in each round, so that each case starts
        // from the same state; the import deletes the blacklist file every time.
        put_record(kInfoVST, "Old.vstinfo", old);
        put_record(kInfoVST3, "Other.vst3info", old);
        put_record(kInfoAU, "Other.auinfo", old);
        testsupport::write_file(info(kInfoVST) / "_Blacklisted.json", "{\"blacklist\": [\"x\"]}");
        // The text goes in as it is, because write_known would wrap it in the very root element
        // that some of these cases leave out or break.
        write_raw("VST_Scanned_64.xml", c.text);

        names_left left = import("VST_Scanned_64.xml", kInfoVST);
        // No element claimed anything, so the old records stay on all three lists. A clean-up that
        // deletes would therefore remove them, while this import leaves them on disk.
        EXPECT_EQ(left.vst, files_t{"Old.vstinfo"});
        EXPECT_EQ(left.vst3, files_t{"Other.vst3info"});
        EXPECT_EQ(left.au, files_t{"Other.auinfo"});
        EXPECT_EQ(files(kInfoVST), files_t{"Old.vstinfo"});
        EXPECT_EQ(files(kInfoVST3), files_t{"Other.vst3info"});
        EXPECT_EQ(files(kInfoAU), files_t{"Other.auinfo"});
        auto kept = get_record(kInfoVST, "Old.vstinfo");
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->category, "Fx");
    }
    std::filesystem::remove(prefs() / "VST_Scanned_64.xml");
    // Planted again because the last round deleted it. That it is gone below shows that its
    // deletion does not depend on the XML file being there.
    testsupport::write_file(info(kInfoVST) / "_Blacklisted.json", "{\"blacklist\": [\"x\"]}");
    names_left left = import("VST_Scanned_64.xml", kInfoVST);
    EXPECT_EQ(left.vst, files_t{"Old.vstinfo"});
    EXPECT_EQ(files(kInfoVST), files_t{"Old.vstinfo"});
}

// Walks the whole tree and skips just the folders themselves, so a file written at any depth is
// found.
static void collect_files(const fs::path &folder, std::vector<fs::path> &out)
{
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory())
            out.push_back(entry.path());
}

// Escaping, and the host refusing names with '/', keep every record inside its
// info folder, whatever the name holds.
TEST_F(ImportTest, HostileNamesStayInsideTheInfoFolder)
{
    const std::string long_name(10000, 'x');
    // Whole steps of three bytes are added until 10000 is reached: 3334 of them, 10002 bytes.
    std::string climbing;
    while (climbing.size() < 10000)
        climbing += "../";
    // The character references put control characters 1 and 31 into a name. The one for character
    // zero could end a name right at Victim.vstinfo; the suffix is still added, so the result is
    // Victim.vstinfo.vstinfo and not the planted record.
    const std::string names[] = {"../../../escape", "a/b", "..", "c&#1;d&#31;e",
                                 "..\\..\\win", "Victim.vstinfo&#0;"};
    std::string body;
    for (const std::string &name : names)
        body += vst(name, "Fx");
    body += plugin({{"name", long_name}, {"format", "VST"}, {"category", "Fx"}});
    // One name with two categories, so both elements take a category word. The words Fx and Other
    // must survive the shortening, or the two would end up in one file.
    body += plugin({{"name", climbing + "Victim"}, {"format", "VST"}, {"category", "Fx"}});
    body += plugin({{"name", climbing + "Victim"}, {"format", "VST"}, {"category", "Other"}});
    write_known("VST_Scanned_64.xml", body);
    const record victim = {"Victim", "Acme", "/x/Victim.vst", "Untouched", 7};
    put_record(kInfoVST, "Victim.vstinfo", victim);
    // Compared byte for byte after the import, so even a rewrite with the same fields in another
    // layout would be noticed.
    const std::string victim_bytes = testsupport::read_file(info(kInfoVST) / "Victim.vstinfo");

    import("VST_Scanned_64.xml", kInfoVST);

    std::vector<fs::path> all;
    // The walk starts at the temporary root and not at the info folder, so that a file which
    // climbed out by a few levels is seen too.
    collect_files(root.path(), all);
    for (const fs::path &file : all) {
        SCOPED_TRACE(file.string());
        if (file.parent_path() == info(kInfoVST)) {
            EXPECT_LE(file.filename().string().size(), 255u);
            EXPECT_TRUE(file.filename().string().ends_with(".vstinfo"));
        } else {
            // Outside the VST info folder, the two files the test set-up wrote are the ones
            // allowed.
            EXPECT_TRUE(file == prefs() / "VST_Scanned_64.xml" || file == root / "registry.json");
        }
    }
    EXPECT_EQ(testsupport::read_file(info(kInfoVST) / "Victim.vstinfo"), victim_bytes);
    // Each slash becomes its numeric character reference in the file name, while the record keeps
    // the name with real slashes.
    auto escaped = get_record(kInfoVST, "..&#47;..&#47;..&#47;escape.vstinfo");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->plug_name, "../../../escape");
    // The literal is split because a hex escape takes in all hex digits that follow it, and d and
    // e are hex digits.
    auto controls = get_record(kInfoVST, "c\x01" "d\x1f" "e.vstinfo");
    ASSERT_TRUE(controls);
    EXPECT_EQ(controls->plug_name, "c\x01" "d\x1f" "e");
    // Names past the file system's limit are shortened, suffix kept; the two
    // climbing names keep their category words apart.
    char climbing_fx[NAME_SIZE], climbing_other[NAME_SIZE];
    // Expected names come from the function that builds record file names, so the check is that
    // the import gives the same two names and that they differ.
    vesper_recordfilename_word((climbing + "Victim").c_str(), "Fx", true, ".vstinfo", climbing_fx);
    vesper_recordfilename_word((climbing + "Victim").c_str(), "Other", true, ".vstinfo", climbing_other);
    // The name of 10000 letters is cut to 247, which with the 8 bytes of the suffix makes 255. The
    // name of two dots gives three dots and vstinfo.
    files_t expected = {"..&#47;..&#47;..&#47;escape.vstinfo", "..&#92;..&#92;win.vstinfo",
                              "...vstinfo", climbing_fx, climbing_other, "Victim.vstinfo",
                              "Victim.vstinfo.vstinfo", "a&#47;b.vstinfo", "c\x01" "d\x1f" "e.vstinfo",
                              std::string(247, 'x') + ".vstinfo"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(kInfoVST), expected);
}

// The counts are the exported functions' as well as the import's.
TEST_F(ImportTest, NameAndCategoryCountsOverElements)
{
    // Foo has three elements in two categories. Bar has two elements, one without a category,
    // which adds to its name count but not to its category count. The last element has no name and
    // is not counted at all, so the table ends up with two entries.
    write_known("VST_Scanned_64.xml",
                vst("Foo", "Effect") + vst("Foo", "Effect") + vst("Foo", "Synth") + vst("Bar", "Fx") +
                    plugin({{"name", "Bar"}}) + plugin({{"format", "VST"}}));
    known_elements known;
    ASSERT_NO_FATAL_FAILURE(read_known_elements(prefs() / "VST_Scanned_64.xml", &known));
    linklist *plugins = known.plugins;

    hashtab *counts = vesper_xml_getnamecounts(plugins);
    ASSERT_NE(counts, nullptr);
    long long foo = 0, bar = 0, none = 0;
    EXPECT_EQ(hashtab_lookuplong(counts, gensym("Foo"), &foo), 0);
    EXPECT_EQ(hashtab_lookuplong(counts, gensym("Bar"), &bar), 0);
    // A result other than 0 means that the name has no entry, which keeps a name never seen apart
    // from a count.
    EXPECT_NE(hashtab_lookuplong(counts, gensym("Baz"), &none), 0);
    EXPECT_EQ(foo, 3);
    EXPECT_EQ(bar, 2);
    EXPECT_EQ(hashtab_getsize(counts), 2);
    hashtab_chuck(counts);

    EXPECT_EQ(vesper_xml_getcatcountforname(plugins, "Foo"), 2);
    EXPECT_EQ(vesper_xml_getcatcountforname(plugins, "Bar"), 1);
    // Names are compared with their case, and an unknown name has zero categories.
    EXPECT_EQ(vesper_xml_getcatcountforname(plugins, "foo"), 0);
}

// Over a file of many names, the import splits exactly the names that a
// plain count of the elements calls shared by two or more categories,
// whatever the order in which names and categories first come; the exported
// counts (a symbol table per count) say the same of every name.
TEST_F(ImportTest, RecordNamesFollowTheExportedCountsOverAManyNamedFile)
{
    const char *const categories[] = {"Fx", "Synth", "Fx|Delay", "", nullptr};
    std::mt19937 random(5);
    std::vector<std::pair<std::string, const char *>> elements;
    for (int i = 0; i < 3000; ++i)
        elements.emplace_back("Plug " + std::to_string(random() % 1200),
                              categories[random() % std::size(categories)]);
    // Each name is one bundle, so that its elements differ by category alone.
    std::string body;
    for (const auto &[name, category] : elements) {
        if (category)
            body += vst(name, category);
        else
            body += plugin({{"name", name}, {"format", "VST"}, {"manufacturer", "Acme"},
                            {"file", "/Library/Audio/Plug-Ins/VST/" + name + ".vst"}, {"uid", "1a"}});
    }
    write_known("VST_Scanned_64.xml", body);

    // The plain counts: elements per name, distinct categories per name.
    std::map<std::string, long long> name_counts;
    std::map<std::string, std::set<std::string>> categories_of;
    for (const auto &[name, category] : elements) {
        name_counts[name]++;
        if (category)
            categories_of[name].insert(category);
    }
    {
        known_elements known;
        ASSERT_NO_FATAL_FAILURE(read_known_elements(prefs() / "VST_Scanned_64.xml", &known));
        hashtab *counts = vesper_xml_getnamecounts(known.plugins);
        ASSERT_NE(counts, nullptr);
        EXPECT_EQ(hashtab_getsize(counts), long(name_counts.size()));
        for (const auto &[name, count] : name_counts) {
            long long exported = 0;
            EXPECT_EQ(hashtab_lookuplong(counts, gensym(name.c_str()), &exported), 0) << name;
            EXPECT_EQ(exported, count) << name;
            EXPECT_EQ(vesper_xml_getcatcountforname(known.plugins, name.c_str()),
                      long(categories_of[name].size()))
                << name;
        }
        hashtab_chuck(counts);
    }

    // The distinct categories (none as empty) behind each file name: the
    // second and later take " (2)", " (3)", ...
    std::map<std::string, std::set<std::string>> plugins_of;
    for (const auto &[name, category] : elements) {
        std::string base = name;
        if (name_counts[name] >= 2 && categories_of[name].size() >= 2) {
            std::string word = category ? category : "";
            std::replace(word.begin(), word.end(), '|', '_');
            base += "_" + word;
        }
        plugins_of[base].insert(category ? category : "");
    }
    std::set<std::string> expected;
    for (const auto &[base, plugins] : plugins_of) {
        expected.insert(base + ".vstinfo");
        for (size_t n = 2; n <= plugins.size(); ++n)
            expected.insert(base + " (" + std::to_string(n) + ").vstinfo");
    }

    import("VST_Scanned_64.xml", kInfoVST);
    EXPECT_EQ(files(kInfoVST), files_t(expected.begin(), expected.end()));
}

}  // namespace
}  // namespace imptest
