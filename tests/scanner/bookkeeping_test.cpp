// The scanner's bookkeeping file and the order of the probes it gives: the
// file as functions (written notes read back, what a reader skips), the
// order as a function, and the real scanner over trees of fixtures, also on
// a kernel without process handles.
#include "scanner_tree.h"

#include "contract/scanner_contract.h"
#include "scanner/scanner.h"

#include <rapidjson/document.h>

#include <sys/syscall.h>

#include <cerrno>
#include <map>
#include <sstream>

using namespace scannertest;
namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

// --- The file as functions ----------------------------------------------------------

TEST(ScannerBookkeeping, WrittenNotesReadBackTheSame)
{
    bookkeeping book;
    const std::pair<std::string, int64_t> notes[] = {
        {"/plain/Foo.vst", 480},
        {"/quote \" and back\\slash/Bar.vst3", 0},
        {"/line\nbreak and tab\t/Baz.vst", 12},
        {"/Caf\xc3\xa9 \xe9\xff/Odd.vst", int64_t(1) << 40},   // UTF-8 and bytes that are none
        {"/never timed/Qux.vst", -1},
    };
    for (const auto &[path, ms] : notes)
        book.bundles[path].probe_ms = ms;
    bookkeeping back;
    ASSERT_TRUE(bookkeeping_parse(bookkeeping_to_json(book), &back));
    ASSERT_EQ(back.bundles.size(), std::size(notes));
    for (const auto &[path, ms] : notes) {
        ASSERT_EQ(back.bundles.count(path), 1u) << path;
        EXPECT_EQ(back.bundles.at(path).probe_ms, ms) << path;
    }
    EXPECT_FALSE(back.dirty);
}

// A reader takes what it knows and skips the rest: notes of kinds it does
// not know (however deep), entries that are no objects, times that are none.
TEST(ScannerBookkeeping, AReaderSkipsWhatItDoesNotKnow)
{
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string text = "{\"/a.vst\": {\"reason\": " + deep + ", \"probeMs\": 12},"
                             " \"/b.vst\": 5, \"/c.vst\": {\"probeMs\": \"slow\"},"
                             " \"/d.vst\": {\"probeMs\": -3}, \"/e.vst\": {\"probeMs\": 1.5},"
                             " \"\": {\"probeMs\": 9}}";
    bookkeeping book;
    ASSERT_TRUE(bookkeeping_parse(text, &book));
    EXPECT_EQ(book.bundles.size(), 4u);   // not b, which is no object, nor the empty path
    EXPECT_EQ(book.bundles["/a.vst"].probe_ms, 12);
    for (const char *untimed : {"/c.vst", "/d.vst", "/e.vst"})
        EXPECT_EQ(book.bundles[untimed].probe_ms, -1) << untimed;

    for (const char *broken : {"", "{\"/a.vst\": {\"probeMs\": 1}", "[{\"/a.vst\": {}}]", "7"}) {
        book.bundles["/stale.vst"].probe_ms = 1;
        EXPECT_FALSE(bookkeeping_parse(broken, &book)) << broken;
        EXPECT_TRUE(book.bundles.empty()) << broken;
    }
}

TEST(ScannerBookkeeping, NotesOfBundlesNoLongerFoundGo)
{
    bookkeeping book;
    for (const char *path : {"/a.vst", "/b.vst", "/c.vst3"})
        book.bundles[path].probe_ms = 1;
    bookkeeping_keep_only(&book, {"/a.vst", "/c.vst3"});
    EXPECT_EQ(book.bundles.size(), 2u);
    EXPECT_EQ(book.bundles.count("/b.vst"), 0u);
    EXPECT_TRUE(book.dirty);
    book.dirty = false;
    bookkeeping_keep_only(&book, {"/a.vst", "/c.vst3"});
    EXPECT_FALSE(book.dirty) << "nothing went, so nothing needs writing";
}

// --- The order as a function ----------------------------------------------------------

struct OrderCase {
    const char *name;
    std::vector<std::pair<const char *, int64_t>> jobs;   // walk order; -1: never timed
    Strings started;
};

void PrintTo(const OrderCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProbeOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ProbeOrder, SlowestFirstAndNewOnesAtTheMedian)
{
    const OrderCase &c = GetParam();
    bookkeeping book;
    std::vector<probe_job> jobs;
    for (const auto &[name, ms] : c.jobs) {
        probe_job job {FORMAT_VST, {std::string("/") + name, name, 0}, jobs.size()};
        jobs.push_back(job);
        if (ms >= 0)
            book.bundles[job.bundle.path].probe_ms = ms;
    }
    order_slowest_first(&jobs, book);
    Strings started;
    for (const probe_job &job : jobs)
        started.push_back(job.bundle.file_name);
    EXPECT_EQ(started, c.started);
}

INSTANTIATE_TEST_SUITE_P(
    Scanner, ProbeOrder,
    ::testing::Values(
        OrderCase{"no_times", {{"a", -1}, {"b", -1}, {"c", -1}}, {"a", "b", "c"}},
        OrderCase{"all_timed", {{"a", 10}, {"b", 500}, {"c", 50}}, {"b", "c", "a"}},
        OrderCase{"ties_keep_the_walk_order", {{"a", 7}, {"b", 9}, {"c", 7}, {"d", 9}}, {"b", "d", "a", "c"}},
        // Known 10, 50, 100, 300, 500: the new ones count as 100, after the
        // known one of 100 that comes before them in the walk.
        OrderCase{"new_ones_in_between",
                  {{"a", 10}, {"b", 500}, {"c", 100}, {"d", -1}, {"e", 300}, {"f", 50}, {"g", -1}},
                  {"b", "e", "c", "d", "g", "f", "a"}},
        OrderCase{"one_time_known", {{"a", -1}, {"b", 40}, {"c", -1}}, {"a", "b", "c"}}),
    [](const auto &info) { return std::string(info.param.name); });

// --- The real scanner -------------------------------------------------------------------

// Six healthy plug-ins A to F that take a little while, and two that fail at
// once, in walk order CrashEntry, ExitInOpen before them; one probe at a
// time, so that the probe log shows the order in which they started.
struct OrderTree {
    OrderTree()
    {
        for (const char *name : {"A", "B", "C", "D", "E", "F"})
            bundle[name] = tree.add_vst(name, fixture("Slow")).string();
        for (const char *name : {"CrashEntry", "ExitInOpen"})
            bundle[name] = tree.add_vst(name, fixture(name)).string();
    }
    testsupport::RunResult scan()
    {
        return tree.scan({"--full"}, {"VELK_SCAN_JOBS=1", "VELK_TEST_SLOW_MS=" + std::to_string(kSlowMs)});
    }
    // The healthy ones in the order in which their probes started.
    Strings started()
    {
        Strings order;
        std::istringstream log(testsupport::read_file(tree.probe_log));
        for (std::string line; std::getline(log, line);) {
            if (line.size() == 1)
                order.push_back(line);
        }
        fs::remove(tree.probe_log);
        return order;
    }
    fs::path file() const { return tree.folders.prefs / kScannerBookkeepingFile; }
    void write_times(const std::map<std::string, int64_t> &times, const std::string &more = "")
    {
        std::string text = "{" + more;
        for (const auto &[name, ms] : times)
            text += (text.size() > 1 ? ",\n" : "\n") + std::string("\"") + bundle.at(name) +
                    "\": {\"probeMs\": " + std::to_string(ms) + "}";
        testsupport::write_file(file(), text + "\n}\n");
    }
    bookkeeping read_book() const
    {
        bookkeeping book;
        EXPECT_TRUE(bookkeeping_parse(testsupport::read_file(file()), &book));
        return book;
    }

    static constexpr int kSlowMs = 20;
    ScanTree tree;
    std::map<std::string, std::string> bundle;   // by name, its path
};

TEST(ScannerOrder, TheSlowestKnownStartFirstAndNewOnesInBetween)
{
    OrderTree t;
    ASSERT_EQ(t.scan().status, 0);
    EXPECT_EQ(t.started(), (Strings{"A", "B", "C", "D", "E", "F"})) << "no times yet: the walk's order";
    // Every bundle probed is noted, no faster than it can be.
    bookkeeping book = t.read_book();
    EXPECT_EQ(book.bundles.size(), t.bundle.size());
    for (const auto &[name, path] : t.bundle) {
        ASSERT_EQ(book.bundles.count(path), 1u) << name;
        EXPECT_GE(book.bundles[path].probe_ms, name.size() == 1 ? OrderTree::kSlowMs : 0) << name;
    }

    // E is new; known 1, 10, 50, 100, 300, 500, 900 make it a 100, after F's
    // 100 in the walk. A bundle that is gone, with a note of a kind this
    // scanner does not know, is forgotten.
    t.write_times({{"A", 10}, {"B", 500}, {"C", 50}, {"D", 300}, {"F", 100}, {"CrashEntry", 1}, {"ExitInOpen", 900}},
                  "\"/gone/Gone.vst\": {\"probeMs\": 7, \"reason\": \"later\"}");
    ASSERT_EQ(t.scan().status, 0);
    EXPECT_EQ(t.started(), (Strings{"B", "D", "E", "F", "C", "A"}));
    book = t.read_book();
    EXPECT_EQ(book.bundles.count("/gone/Gone.vst"), 0u);
    EXPECT_EQ(book.bundles.size(), t.bundle.size());
}

// Whatever order the probes start and end in, the known-plug-ins file lists
// what they found in the walk's order, its blacklist too (which the import
// writes in the file's order).
TEST(ScannerOrder, TheListsKeepTheWalkOrderWhateverTheProbeOrder)
{
    OrderTree t;
    ASSERT_EQ(t.scan().status, 0);
    KnownFile walked = t.tree.known("VST_Scanned_64.xml");
    ASSERT_EQ(walked.blacklist, (Strings{t.bundle["CrashEntry"], t.bundle["ExitInOpen"]}));
    t.started();

    t.write_times({{"A", 900}, {"B", 800}, {"C", 700}, {"D", 600}, {"E", 500}, {"F", 400}, {"CrashEntry", 1}, {"ExitInOpen", 2}});
    ASSERT_EQ(t.scan().status, 0);
    ASSERT_EQ(t.started(), (Strings{"A", "B", "C", "D", "E", "F"}));
    t.write_times({{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}, {"E", 5}, {"F", 6}, {"CrashEntry", 7}, {"ExitInOpen", 8}});
    ASSERT_EQ(t.scan().status, 0);
    ASSERT_EQ(t.started(), (Strings{"F", "E", "D", "C", "B", "A"}));
    KnownFile reversed = t.tree.known("VST_Scanned_64.xml");
    EXPECT_EQ(reversed.blacklist, walked.blacklist);
    Strings names_walked, names_reversed;
    for (const Attrs &a : walked.plugins)
        names_walked.push_back(a.at("name"));
    for (const Attrs &a : reversed.plugins)
        names_reversed.push_back(a.at("name"));
    EXPECT_EQ(names_reversed, names_walked);
    EXPECT_EQ(names_walked, (Strings{"A", "B", "C", "D", "E", "F"}));
}

// The notes only speed a scan up: without them, or with a file that is
// none, the scan runs in walk order all the same and leaves a good file; a
// file that cannot be written is said once and costs nothing else.
TEST(ScannerOrder, AMissingOrBrokenBookkeepingFileMeansNoTimes)
{
    struct Case {
        const char *name;
        std::string text;   // none: no file
        bool folder = false;
    };
    const Case cases[] = {
        {"missing", ""},
        {"not_json", "{\"/x.vst\": {\"probeMs\": "},
        {"an_array", "[{\"probeMs\": 1}]"},
        {"a_folder_in_its_place", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OrderTree t;
        if (c.folder)
            fs::create_directories(t.file());
        else if (!c.text.empty())
            testsupport::write_file(t.file(), c.text);
        testsupport::RunResult result = t.scan();
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(t.started(), (Strings{"A", "B", "C", "D", "E", "F"}));
        EXPECT_EQ(t.tree.known("VST_Scanned_64.xml").names(),
                  (std::set<std::string>{"A", "B", "C", "D", "E", "F"}));
        const std::string cannot_write = "VelkPlugInScanner: cannot write " + t.file().string();
        if (c.folder) {
            EXPECT_TRUE(fs::is_directory(t.file()));
            size_t at = result.err.find(cannot_write);
            EXPECT_NE(at, std::string::npos) << result.err;
            EXPECT_EQ(result.err.find(cannot_write, at + 1), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.err.find(cannot_write), std::string::npos) << result.err;
            EXPECT_EQ(t.read_book().bundles.size(), t.bundle.size());
        }
    }
}

// Where the kernel gives no process handles, the scheduler's step finds the
// probes' ends: the scan comes out the same.
TEST(ScannerProbe, ProbesAreCollectedWithoutProcessHandles)
{
    OrderTree t;
    if (!testsupport::refuse_system_call(SYS_pidfd_open, ENOSYS))
        GTEST_SKIP() << "no system call filter here";
    testsupport::RunResult result =
        t.tree.scan({"--full"}, {"VELK_SCAN_JOBS=3", "VELK_TEST_SLOW_MS=" + std::to_string(OrderTree::kSlowMs)});
    ASSERT_EQ(result.status, 0) << result.err;
    KnownFile vst = t.tree.known("VST_Scanned_64.xml");
    EXPECT_EQ(vst.names(), (std::set<std::string>{"A", "B", "C", "D", "E", "F"}));
    EXPECT_EQ(vst.blacklist, (Strings{t.bundle["CrashEntry"], t.bundle["ExitInOpen"]}));
    EXPECT_EQ(t.read_book().bundles.size(), t.bundle.size());
}

}  // namespace
