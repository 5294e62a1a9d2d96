// The names list's index must take exactly the entry that a plain search of
// the list takes: the first equal one, the rest kept in order, also when the
// list changes behind the index's back and when writers switch lists.
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "entry/vesper_fixture.h"
#include "infostore/infostore.h"

namespace {

using namespace vesper_test;

// Two lists with the same entries: one narrowed by vesper_takename, the
// other by the plain search. Every entry has an ordinal, so that the lists
// can be compared entry by entry, not only by text.
struct twin_lists {
    linklist *indexed = linklist_new();
    linklist *plain = linklist_new();
    std::map<void *, int> ordinal;
    int next = 0;

    ~twin_lists()
    {
        object_free(indexed);
        object_free(plain);
    }
    void append(const std::string &name)
    {
        string_object *a = string_new(name.c_str());
        string_object *b = string_new(name.c_str());
        linklist_append(indexed, a);
        linklist_append(plain, b);
        ordinal[a] = ordinal[b] = next++;
    }
    std::vector<int> ordinals(linklist *list)
    {
        std::vector<int> out;
        for (long i = 0; i < linklist_getsize(list); ++i)
            out.push_back(ordinal.at(linklist_getindex(list, i)));
        return out;
    }
};

void plain_take(linklist *list, const std::string &name)
{
    void *found = nullptr;
    long index = linklist_findfirst(list, &found, vesper_find_byfilename, const_cast<char *>(name.c_str()));
    if (index >= 0)
        linklist_deleteindex(list, index);
}

class TakeNameTest : public ::testing::Test {
protected:
    void SetUp() override { host_init(); }
};

// Many entries share a few names, names differ only in case, and one is
// never present; some steps change a list directly or switch lists.
TEST_F(TakeNameTest, TakesTheSameEntriesAsThePlainSearch)
{
    const std::vector<std::string> pool = {"Foo.vstinfo", "foo.vstinfo", "Foo_Fx.vstinfo", "Bar.vstinfo",
                                           "a&#47;b.vstinfo", "Ünï.vstinfo", "Foo", ""};
    for (unsigned seed : {1u, 2u, 3u, 42u, 1234u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        twin_lists lists[2];
        for (twin_lists &t : lists)
            for (int i = 0; i < 300; ++i)
                t.append(pool[random() % pool.size()]);
        int current = 0;
        for (int step = 0; step < 1500; ++step) {
            twin_lists &t = lists[current];
            switch (random() % 20) {
            case 0:   // an entry added behind the index's back
                t.append(pool[random() % pool.size()]);
                break;
            case 1:   // an entry removed behind the index's back
                if (long size = linklist_getsize(t.plain)) {
                    long index = long(random() % size);
                    linklist_deleteindex(t.indexed, index);
                    linklist_deleteindex(t.plain, index);
                }
                break;
            case 2:
                current = 1 - current;
                break;
            default: {
                std::string name = random() % 10 == 0 ? "Absent.vstinfo" : pool[random() % pool.size()];
                vesper_takename(t.indexed, name.c_str());
                plain_take(t.plain, name);
            }
            }
            ASSERT_EQ(t.ordinals(t.indexed), t.ordinals(t.plain)) << "step " << step;
        }
    }
}

// Each list keeps its own index while the writers go from one to another and
// back, many times, over names shared by all three; lists are also freed and
// made again between rounds, so a new list may sit where an indexed one was.
TEST_F(TakeNameTest, IndexesKeptPerListMatchThePlainSearchAcrossSwitches)
{
    std::vector<std::string> pool;
    for (int i = 0; i < 40; ++i)
        pool.push_back("Plug " + std::to_string(i % 13) + (i % 3 ? ".vstinfo" : ".vst3info"));
    std::mt19937 random(7);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        twin_lists lists[3];
        for (twin_lists &t : lists)
            for (int i = 0; i < 400; ++i)
                t.append(pool[random() % pool.size()]);
        for (int step = 0; step < 2000; ++step) {
            twin_lists &t = lists[random() % 3];
            std::string name = pool[random() % pool.size()];
            vesper_takename(t.indexed, name.c_str());
            plain_take(t.plain, name);
            ASSERT_EQ(t.ordinals(t.indexed), t.ordinals(t.plain)) << "step " << step;
        }
    }
}

TEST_F(TakeNameTest, NoListAndNoEntryAreNoError)
{
    vesper_takename(nullptr, "Foo.vstinfo");
    twin_lists t;
    t.append("Foo.vstinfo");
    vesper_takename(t.indexed, "Bar.vstinfo");
    vesper_takename(t.indexed, "Foo.vstinfo");
    vesper_takename(t.indexed, "Foo.vstinfo");
    EXPECT_EQ(linklist_getsize(t.indexed), 0);
}

class SharedNamesTest : public VesperTest {};

// Thirty names, each of three vendors' bundles and listed three times with
// the categories Fx, Synth, Fx: the writers take the same file names again and
// again. Stale records beside them differ by case or by their category word.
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
        after_startup.insert({name + ".vstinfo", name + "_Fx.vstinfo", name + "_Synth.vstinfo"});
        after_import.insert({name + "_Fx.vstinfo", name + "_Synth.vstinfo"});
    }
    testsupport::write_file(folders.prefs / "VST_Scanned_64.xml", xml + "</KNOWNPLUGINS>\n");
    load_module();

    startup();
    std::vector<std::string> left = names(records);
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), after_startup);
    // The later of the two Fx plug-ins describes the shared file.
    EXPECT_EQ(read_record(records, "Plug 7_Fx.vstinfo").strings["manu_name"], "Ccme Inc");

    vesper_finishscan_fn(nullptr, nullptr, 0, nullptr);
    left = names(records);
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), after_import);
}

}  // namespace
