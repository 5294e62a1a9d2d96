// The benchmark's floors are taken from a run's log of file operations: the
// replay repeats it, iolog_once keeps the least work that gives the same
// files. A wrong selection makes every ratio of the table wrong without a
// sign, so its rules are checked here case by case, and the log reader on
// a real file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iolog.h"
#include "support/testsupport.h"

using namespace testsupport;

namespace {

std::vector<io_op> ops_of(const std::vector<std::pair<io_kind, const char *>> &list)
{
    std::vector<io_op> ops;
    for (const auto &[kind, path] : list)
        ops.push_back({kind, path});
    return ops;
}

// One string holds kind, path and order, so a single comparison checks all three. No operations
// give an empty string, which is how a case states that nothing is left.
std::string text_of(const std::vector<io_op> &ops)
{
    // Indexed by the numeric value of io_kind, so the order here must follow that of the
    // enumerators; otherwise the texts name the wrong operation.
    static const char *const kNames[] = {"L", "R+", "R-", "W", "D"};
    std::string text;
    for (const io_op &op : ops)
        text += std::string(text.empty() ? "" : " ") + kNames[op.kind] + " " + op.path;
    return text;
}

// The first operation on a path tells what was on disk before the run. R- means the record was
// absent, so a later delete cancels its write and nothing remains; R+ or D means it was there, so
// the delete is real work and stays. Of several writes the last one keeps its place: in the second
// case W /p/a comes after L /v, although the run first wrote it before.
TEST(BenchLogOnce, KeepsTheLeastWorkThatGivesTheSameFiles)
{
    const struct {
        const char *name;
        std::vector<std::pair<io_kind, const char *>> run;
        const char *once;
    } cases[] = {
        {"each folder listed once and each record read once, in the order first met",
         {{IO_LIST, "/v"}, {IO_READ, "/p/a"}, {IO_LIST, "/w"}, {IO_READ, "/p/b"}, {IO_LIST, "/v"}, {IO_READ, "/p/a"}},
         "L /v R+ /p/a L /w R+ /p/b"},
        {"a record the run made is written once, where its last write stands, and never read back",
         {{IO_READ_FAILED, "/p/a"}, {IO_WRITE, "/p/a"}, {IO_READ, "/p/a"}, {IO_LIST, "/v"}, {IO_WRITE, "/p/a"}},
         "L /v W /p/a"},
        {"a record the run found and rewrote is read once and written once",
         {{IO_READ, "/p/a"}, {IO_WRITE, "/p/a"}, {IO_READ, "/p/a"}},
         "R+ /p/a W /p/a"},
        {"a file written before anything else is written (it may have been there or not)",
         {{IO_WRITE, "/p/_Blacklisted.json"}},
         "W /p/_Blacklisted.json"},
        {"a record found and deleted is read and deleted",
         {{IO_READ, "/p/a"}, {IO_DELETE, "/p/a"}},
         "R+ /p/a D /p/a"},
        {"a record deleted unread was there: it is deleted",
         {{IO_DELETE, "/p/a"}},
         "D /p/a"},
        {"a record made and deleted by the run costs nothing",
         {{IO_READ_FAILED, "/p/a"}, {IO_WRITE, "/p/a"}, {IO_READ, "/p/a"}, {IO_DELETE, "/p/a"}},
         ""},
        {"a record deleted and made again ends on disk: written, not deleted",
         {{IO_READ, "/p/a"}, {IO_DELETE, "/p/a"}, {IO_WRITE, "/p/a"}},
         "R+ /p/a W /p/a"},
        {"a record written, deleted, written again: one write, at the last",
         {{IO_WRITE, "/p/a"}, {IO_DELETE, "/p/a"}, {IO_READ, "/p/b"}, {IO_WRITE, "/p/a"}},
         "R+ /p/b W /p/a"},
        {"reads of absent files are never part of it",
         {{IO_READ_FAILED, "/p/a"}, {IO_READ_FAILED, "/p/a"}, {IO_READ_FAILED, "/p/b"}},
         ""},
        {"a known-plug-ins file parsed twice is parsed once",
         {{IO_READ, "/p/VST_Scanned_64.xml"}, {IO_READ, "/p/a"}, {IO_READ, "/p/VST_Scanned_64.xml"}},
         "R+ /p/VST_Scanned_64.xml R+ /p/a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text_of(iolog_once(ops_of(c.run))), c.once) << c.name;
}

TEST(BenchLogOnce, CountsWhatTheSelectionHolds)
{
    // A cold start-up in small: two records made, one read back, a
    // blacklist file, the known-plug-ins file parsed.
    std::vector<io_op> run = ops_of({{IO_LIST, "/v"},
                                     {IO_READ_FAILED, "/p/a"},
                                     {IO_WRITE, "/p/a"},
                                     {IO_READ_FAILED, "/p/b"},
                                     {IO_WRITE, "/p/b"},
                                     {IO_READ, "/p/VST_Scanned_64.xml"},
                                     {IO_READ, "/p/a"},
                                     {IO_WRITE, "/p/a"},
                                     {IO_WRITE, "/p/_Blacklisted.json"}});
    // The read of VST_Scanned_64.xml counts as a parse and not as a read, which leaves only /p/a
    // in reads. The four writes are /p/a twice, /p/b and the blacklist.
    io_counts all = iolog_count(run);
    EXPECT_EQ(all.lists, 1);
    EXPECT_EQ(all.reads, 1);
    EXPECT_EQ(all.failed_reads, 2);
    EXPECT_EQ(all.parses, 1);
    EXPECT_EQ(all.writes, 4);
    // The two writes of /p/a become one, which takes 4 to 3. Its read goes as well, because the
    // run made that record itself, while the parse stays: nothing in the run wrote that file.
    io_counts once = iolog_count(iolog_once(run));
    EXPECT_EQ(once.lists, 1);
    EXPECT_EQ(once.reads, 0);
    EXPECT_EQ(once.failed_reads, 0);
    EXPECT_EQ(once.parses, 1);
    EXPECT_EQ(once.writes, 3);
    EXPECT_EQ(once.deletes, 0);
}

TEST(BenchLogRead, ReadsTheLinesOfTheCountingLibraryAndPassesOverOthers)
{
    TempDir dir;
    std::string log = (dir.path() / "run.iolog").string();
    // The path is the rest of the line after the tag and a space, so blanks, colons and bars in it
    // must survive. The last line begins like a tag but has no space after it, and must not be
    // read as R+.
    write_file(log, "L /v/Acme Audio\n"
                    "R+ /p/VSTs/Name: with | bytes.vstinfo\n"
                    "a line of another form\n"
                    "R- /p/VSTs/absent.vstinfo\n"
                    "W /p/VSTs/_Blacklisted.json\n"
                    "D /p/VSTs/old.vstinfo\n"
                    "R+x not a tag\n");
    std::vector<io_op> ops;
    ASSERT_TRUE(iolog_read(log, &ops));
    EXPECT_EQ(text_of(ops), "L /v/Acme Audio R+ /p/VSTs/Name: with | bytes.vstinfo R- /p/VSTs/absent.vstinfo "
                            "W /p/VSTs/_Blacklisted.json D /p/VSTs/old.vstinfo");
    // A missing log must be told apart from an empty one: the call returns false and leaves the
    // vector empty.
    std::vector<io_op> none;
    EXPECT_FALSE(iolog_read((dir.path() / "missing.iolog").string(), &none));
    EXPECT_TRUE(none.empty());
}

}  // namespace
