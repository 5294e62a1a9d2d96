// The names index must take exactly the entry that a plain search of the
// list takes, the rest kept in order: over real info folders, while the
// writers switch lists, and across contexts made and freed in turn, where a
// new context's lists may sit where a freed one's were.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "entry/vesper_fixture.h"
#include "infostore/infostore.h"
#include "infostore/namesindex.h"

namespace {

using namespace vesper_test;

std::vector<std::string> texts(linklist *list)
{
    std::vector<std::string> out;
    for (long i = 0; i < linklist_getsize(list); ++i)
        out.push_back(string_getptr(static_cast<string_object *>(linklist_getindex(list, i))));
    return out;
}

std::vector<std::string> texts(const names_index *names)
{
    std::vector<std::string> out;
    size_t cursor = 0;
    for (const char *name; (name = names_index_next(names, &cursor));)
        out.push_back(name);
    return out;
}

// The match of a plain search: the item's text equals the name byte for
// byte, case included.
long same_name(void *item, void *name)
{
    const char *text = string_getptr(static_cast<string_object *>(item));
    return text && strcmp(text, static_cast<const char *>(name)) == 0 ? 1 : 0;
}

void plain_take(linklist *list, const std::string &name)
{
    void *found = nullptr;
    long index = linklist_findfirst(list, &found, same_name, const_cast<char *>(name.c_str()));
    if (index >= 0)
        linklist_deleteindex(list, index);
}

void plain_clear(linklist *list)
{
    for (long i = linklist_getsize(list) - 1; i >= 0; --i)
        linklist_deleteindex(list, i);
}

const info_format *const kFormats[] = {&kInfoVST, &kInfoVST3, &kInfoAU};

// A plain list of an info folder: a string object per entry of the format's
// record type, in the order of the host's folder walk.
linklist *plain_list(const info_format &format)
{
    linklist *list = linklist_new();
    path_id prefs = 0, folder = 0;
    if (preferences_path("", 1, &prefs) != 0 || path_createfolder(prefs, format.folder, &folder) != 0)
        return list;
    folder_walk *walk = path_openfolder(folder);
    if (!walk)
        return list;
    char name[NAME_SIZE];
    uint32_t type = 0;
    while (path_foldernextfile(walk, &type, name, 0)) {
        if (type == format.type)
            linklist_append(list, string_new(name));
    }
    path_closefolder(walk);
    return list;
}

names_index *names_of(scan_context *context, size_t format)
{
    names_index *const all[] = {context->vst_names, context->vst3_names, context->au_names};
    return all[format];
}

// Bases that differ by case, by one character at the end, by escapes or by
// bytes outside ASCII; every base is tried with every format's suffix.
std::vector<std::string> name_bases(size_t count)
{
    const char *const forms[] = {"Plug %zu", "plug %zu", "Plug %zu_Fx", "\xc3\x9cn\xc3\xaf %zu", "a&#47;b %zu",
                                 "Plug %zu0"};
    std::vector<std::string> bases;
    for (size_t i = 0; bases.size() < count; ++i) {
        char base[64];
        snprintf(base, sizeof base, forms[i % std::size(forms)], i / std::size(forms));
        bases.push_back(base);
    }
    return bases;
}

class TakeNameTest : public VesperTest {
protected:
    // Writes a random part of the bases as records of every format, and a
    // file of another kind beside them; gives every name looked for later.
    std::vector<std::string> fill_folders(std::mt19937 &random, size_t bases, unsigned percent)
    {
        std::vector<std::string> pool;
        for (const std::string &base : name_bases(bases)) {
            for (const info_format *format : kFormats) {
                std::string name = base + format->suffix;
                pool.push_back(name);
                if (random() % 100 < percent)
                    testsupport::write_file(info(format->folder) / name, "{}");
            }
        }
        for (const info_format *format : kFormats)
            testsupport::write_file(info(format->folder) / "_Blacklisted.json", "[]");
        pool.push_back("Absent.vstinfo");
        pool.push_back("");
        return pool;
    }

    // The lists of the same folders as a plain walk gives them.
    static std::vector<linklist *> plain_lists()
    {
        std::vector<linklist *> lists;
        for (const info_format *format : kFormats)
            lists.push_back(plain_list(*format));
        return lists;
    }
};

// Many names across three lists; the writers go from one list to another and
// back, look for names of the other formats and for names already taken, and
// a list may be emptied on the way.
TEST_F(TakeNameTest, TakesTheSameEntriesAsThePlainSearch)
{
    struct size_case {
        size_t bases;
        unsigned percent;
        int steps;
    };
    // Table sizes change at 8 and 9 entries and every power of two above.
    const size_case cases[] = {{0, 100, 20}, {1, 100, 20}, {8, 100, 80}, {9, 100, 80}, {60, 70, 1500},
                               {1200, 80, 6000}};
    for (unsigned seed : {1u, 42u}) {
        for (const size_case &c : cases) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(c.bases) + " bases");
            for (const info_format *format : kFormats)
                fs::remove_all(info(format->folder));
            std::mt19937 random(seed);
            std::vector<std::string> pool = fill_folders(random, c.bases, c.percent);
            scan_context *context = vesper_context_new();
            ASSERT_NE(context, nullptr);
            std::vector<linklist *> plain = plain_lists();
            for (size_t f = 0; f < 3; ++f)
                ASSERT_EQ(texts(names_of(context, f)), texts(plain[f]));
            for (int step = 0; step < c.steps; ++step) {
                size_t f = random() % 3;
                names_index *indexed = names_of(context, f);
                if (random() % 500 == 0) {
                    vesper_keepall(indexed, "VST", "a test", "on purpose");
                    plain_clear(plain[f]);
                } else {
                    const std::string &name = pool[random() % pool.size()];
                    vesper_takename(indexed, name.c_str());
                    plain_take(plain[f], name);
                }
                ASSERT_EQ(names_index_size(indexed), linklist_getsize(plain[f])) << "step " << step;
                if (c.bases < 100 || step % 97 == 0) {
                    ASSERT_EQ(texts(indexed), texts(plain[f])) << "step " << step;
                }
            }
            for (size_t f = 0; f < 3; ++f) {
                EXPECT_EQ(texts(names_of(context, f)), texts(plain[f]));
                object_free(plain[f]);
            }
            vesper_context_cleanup(context, 0);
        }
    }
}

// Runs one after another over folders that change between them, as start-up
// and post-scan imports follow each other: each context is made right after
// the last was freed, so its lists and indexes may reuse the freed memory.
// Each run deletes exactly what the plain search leaves on the lists.
TEST_F(TakeNameTest, ContextsMadeAndFreedInTurnDeleteWhatThePlainSearchLeaves)
{
    std::mt19937 random(7);
    std::vector<std::string> pool = fill_folders(random, 150, 60);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Records come and go between runs: a stale index would name the old ones.
        for (int i = 0; i < 40; ++i) {
            const std::string &name = pool[random() % pool.size()];
            for (const info_format *format : kFormats) {
                if (name.size() > strlen(format->suffix) && name.ends_with(format->suffix))
                    testsupport::write_file(info(format->folder) / name, "{}");
            }
        }
        std::vector<linklist *> plain = plain_lists();
        scan_context *context = vesper_context_new();
        ASSERT_NE(context, nullptr);
        for (size_t f = 0; f < 3; ++f)
            ASSERT_EQ(texts(names_of(context, f)), texts(plain[f]));
        for (int step = 0; step < 400; ++step) {
            size_t f = random() % 3;
            const std::string &name = pool[random() % pool.size()];
            vesper_takename(names_of(context, f), name.c_str());
            plain_take(plain[f], name);
            ASSERT_EQ(texts(names_of(context, f)), texts(plain[f])) << "step " << step;
        }
        // Every third run deletes nothing, as start-up with complete scanning.
        long delete_flag = round % 3 ? 1 : 0;
        std::vector<std::set<std::string>> expected;
        for (size_t f = 0; f < 3; ++f) {
            std::vector<std::string> files = names(info(kFormats[f]->folder));
            std::set<std::string> left(files.begin(), files.end());
            if (delete_flag) {
                for (const std::string &stale : texts(plain[f]))
                    left.erase(stale);
            }
            expected.push_back(left);
            object_free(plain[f]);
        }
        vesper_context_cleanup(context, delete_flag);
        for (size_t f = 0; f < 3; ++f) {
            std::vector<std::string> files = names(info(kFormats[f]->folder));
            EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), expected[f]) << kFormats[f]->folder;
        }
    }
}

// Two contexts over the same folders each own their names: a take from one
// leaves the other's list as it was, also after the first is freed.
TEST_F(TakeNameTest, TwoContextsOverTheSameFoldersTakeIndependently)
{
    for (const char *name : {"Foo.vstinfo", "Bar.vstinfo", "Baz.vstinfo"})
        testsupport::write_file(info("VSTs") / name, "{}");
    scan_context *first = vesper_context_new();
    scan_context *second = vesper_context_new();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    linklist *plain = plain_lists()[0];
    std::vector<std::string> all = texts(plain);
    ASSERT_EQ(all.size(), 3u);

    vesper_takename(first->vst_names, "Bar.vstinfo");
    EXPECT_EQ(texts(second->vst_names), all);
    vesper_takename(second->vst_names, "Foo.vstinfo");
    plain_take(plain, "Foo.vstinfo");
    vesper_context_cleanup(first, 0);

    scan_context *third = vesper_context_new();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(texts(third->vst_names), all);
    vesper_takename(second->vst_names, "Baz.vstinfo");
    plain_take(plain, "Baz.vstinfo");
    EXPECT_EQ(texts(second->vst_names), texts(plain));
    EXPECT_EQ(texts(third->vst_names), all);
    vesper_context_cleanup(second, 0);
    vesper_context_cleanup(third, 0);
    object_free(plain);
}

TEST_F(TakeNameTest, NoListAndNoEntryAreNoError)
{
    testsupport::write_file(info("VSTs") / "Foo.vstinfo", "{}");
    vesper_takename(nullptr, "Foo.vstinfo");
    scan_context *context = vesper_context_new();
    ASSERT_NE(context, nullptr);
    vesper_takename(context->vst_names, nullptr);
    vesper_takename(context->vst_names, "Bar.vstinfo");
    vesper_takename(context->vst_names, "foo.vstinfo");
    EXPECT_EQ(names_index_size(context->vst_names), 1);
    vesper_takename(context->vst_names, "Foo.vstinfo");
    vesper_takename(context->vst_names, "Foo.vstinfo");
    EXPECT_EQ(names_index_size(context->vst_names), 0);
    vesper_context_cleanup(context, 1);
    EXPECT_EQ(names(info("VSTs")), std::vector<std::string>{"Foo.vstinfo"});
}

// A folder names each file once, but a walk of a folder that changes under it
// may meet a name twice: the list then holds it once, where it came first, so
// that one take claims the record.
TEST(NamesIndex, LeavesALaterEqualEntryOffTheList)
{
    names_index *names = names_index_new();
    ASSERT_NE(names, nullptr);
    for (const char *name : {"A.vstinfo", "B.vstinfo", "A.vstinfo", "C.vstinfo", "B.vstinfo", "D.vstinfo"})
        EXPECT_TRUE(names_index_add(names, name));
    EXPECT_EQ(texts(names), (std::vector<std::string>{"A.vstinfo", "B.vstinfo", "C.vstinfo", "D.vstinfo"}));
    EXPECT_TRUE(names_index_take(names, "B.vstinfo"));
    EXPECT_FALSE(names_index_take(names, "B.vstinfo"));
    EXPECT_TRUE(names_index_take(names, "A.vstinfo"));
    EXPECT_EQ(texts(names), (std::vector<std::string>{"C.vstinfo", "D.vstinfo"}));
    // A name taken off stays off, even when the walk meets it again.
    EXPECT_TRUE(names_index_add(names, "A.vstinfo"));
    EXPECT_EQ(texts(names), (std::vector<std::string>{"C.vstinfo", "D.vstinfo"}));
    names_index_clear(names);
    EXPECT_EQ(names_index_size(names), 0);
    EXPECT_FALSE(names_index_take(names, "C.vstinfo"));
    names_index_free(names);
    names_index_free(nullptr);
}

class SharedNamesTest : public VesperTest {};

// Thirty names, each of three vendors' bundles and listed three times with
// the categories Fx, Synth, Fx: the writers take the same file names again and
// again, the second Fx numbered. Stale records beside them differ by case or by their category word.
TEST_F(SharedNamesTest, StartupAndPostScanImportKeepExactlyTheClaimedRecords)
{
    const std::vector<std::string> vendors = {"Acme", "Bcme", "Ccme"};
    const std::vector<std::string> categories = {"Fx", "Synth", "Fx"};
    std::string xml = "<KNOWNPLUGINS>\n";
    std::set<std::string> after_startup, after_import;
    fs::path records = info("VSTs");
    for (int k = 0; k < 30; ++k) {
        std::string name = "Plug " + std::to_string(k);
        for (size_t v = 0; v < vendors.size(); ++v) {
            fs::path bundle = local("VST") / vendors[v] / (name + ".vst");
            make_bundle(bundle);
            xml += "<PLUGIN name=\"" + name + "\" format=\"VST\" category=\"" + categories[v] +
                   "\" manufacturer=\"" + vendors[v] + " Inc\" file=\"" + bundle.string() + "\" uid=\"" +
                   std::to_string(k) + "\"/>\n";
        }
        write_record(records, name + ".vstinfo", {{"plug_name", name}});
        write_record(records, name + "_Fx.vstinfo", {{"plug_name", name}});
        write_record(records, name + "_Gone.vstinfo", {{"plug_name", name}});
        write_record(records, "plug " + std::to_string(k) + ".vstinfo", {{"plug_name", name}});
        after_startup.insert({name + ".vstinfo", name + "_Fx.vstinfo", name + "_Fx (2).vstinfo",
                              name + "_Synth.vstinfo"});
        after_import.insert({name + "_Fx.vstinfo", name + "_Fx (2).vstinfo", name + "_Synth.vstinfo"});
    }
    testsupport::write_file(folders.prefs / "VST_Scanned_64.xml", xml + "</KNOWNPLUGINS>\n");
    load_module();

    startup();
    std::vector<std::string> left = names(records);
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), after_startup);
    // The two Fx plug-ins get a file each, in the order of their bundles' paths.
    EXPECT_EQ(read_record(records, "Plug 7_Fx.vstinfo").strings["manu_name"], "Acme Inc");
    EXPECT_EQ(read_record(records, "Plug 7_Fx (2).vstinfo").strings["manu_name"], "Ccme Inc");

    vesper_finishscan_fn(nullptr, nullptr, 0, nullptr);
    left = names(records);
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), after_import);
}

}  // namespace
