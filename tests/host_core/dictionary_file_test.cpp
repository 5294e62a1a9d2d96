#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"

namespace {

namespace fs = testsupport::fs;
using testsupport::TempDir;

class HostCoreDictionaryFile : public coretest::HostTest {
protected:
    TempDir dir;
    path_id folder = 0;

    void SetUp() override
    {
        HostTest::SetUp();
        folder = coretest::folder_id(dir.path());
        ASSERT_NE(folder, 0);
    }

    dictionary *read_back(const char *name)
    {
        dictionary *d = reinterpret_cast<dictionary *>(1);
        EXPECT_EQ(dictionary_read(name, folder, &d), 0) << testsupport::read_file(dir / name);
        return d;
    }
};

TEST_F(HostCoreDictionaryFile, RoundTripKeepsValuesTypesAndOrder)
{
    const std::string unicode = "Caf\xc3\xa9 \xe2\x80\x9cQuoted\xe2\x80\x9d \"x\" \\ \xf0\x9f\x8e\xb9\t\n";
    dictionary *d = dictionary_new();
    dictionary_appendstring(d, gensym("plug_name"), unicode.c_str());
    dictionary_appendstring(d, gensym("empty"), "");
    dictionary_appendlong(d, gensym("manu_id"), 4294967295LL);
    dictionary_appendlong(d, gensym("big"), 9007199254740993LL);
    dictionary_appendlong(d, gensym("negative"), -5000000000LL);
    dictionary_appendfloat(d, gensym("whole"), 1.0);
    dictionary_appendfloat(d, gensym("fraction"), -0.1);
    dictionary_appendsym(d, gensym("sym"), gensym("word"));
    atom a[3];
    atom_setsym(&a[0], gensym("Foo"));
    atom_setlong(&a[1], 3);
    atom_setfloat(&a[2], 2.5);
    dictionary_appendatomarray(d, gensym("list"), atomarray_new(3, a));
    dictionary *nested = dictionary_new();
    dictionary_appendstring(nested, gensym("inner"), "yes");
    atom_setobj(&a[0], nested);
    dictionary_appendatomarray(d, gensym("objects"), atomarray_new(1, a));
    dictionary *child = dictionary_new();
    dictionary_appendlong(child, gensym("depth"), 2);
    dictionary_appenddictionary(d, gensym("child"), child);

    ASSERT_EQ(dictionary_write(d, "Foo.vstinfo", folder), 0);
    // The file is plain JSON with the float written with a fraction.
    std::string text = testsupport::read_file(dir / "Foo.vstinfo");
    EXPECT_NE(text.find("\"whole\":1.0"), std::string::npos) << text;
    EXPECT_NE(text.find("\"manu_id\":4294967295"), std::string::npos) << text;
    object_free(d);

    dictionary *r = read_back("Foo.vstinfo");
    ASSERT_NE(r, nullptr);
    const char *s = nullptr;
    ASSERT_EQ(dictionary_getstring(r, gensym("plug_name"), &s), 0);
    EXPECT_EQ(std::string(s), unicode);
    ASSERT_EQ(dictionary_getstring(r, gensym("empty"), &s), 0);
    EXPECT_STREQ(s, "");
    long long l = 0;
    for (auto [key, want] : {std::pair<const char *, long long>{"manu_id", 4294967295LL},
                             {"big", 9007199254740993LL},
                             {"negative", -5000000000LL}}) {
        ASSERT_EQ(dictionary_getlong(r, gensym(key), &l), 0) << key;
        EXPECT_EQ(l, want) << key;
    }
    // A float stays a float, even when it is whole.
    double f = 0;
    EXPECT_NE(dictionary_getlong(r, gensym("whole"), &l), 0);
    ASSERT_EQ(dictionary_getfloat(r, gensym("whole"), &f), 0);
    EXPECT_EQ(f, 1.0);
    ASSERT_EQ(dictionary_getfloat(r, gensym("fraction"), &f), 0);
    EXPECT_EQ(f, -0.1);
    EXPECT_EQ(dictionary_getdefsym(r, gensym("sym"), nullptr), gensym("word"));

    long count = 0;
    atom *atoms = nullptr;
    ASSERT_EQ(dictionary_copyatoms(r, gensym("list"), &count, &atoms), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(atom_getsym(&atoms[0]), gensym("Foo"));
    EXPECT_EQ(atom_gettype(&atoms[1]), ATOM_LONG);
    EXPECT_EQ(atom_getlong(&atoms[1]), 3);
    EXPECT_EQ(atom_gettype(&atoms[2]), ATOM_FLOAT);
    EXPECT_EQ(atom_getfloat(&atoms[2]), 2.5);
    sysmem_freeptr(atoms);
    ASSERT_EQ(dictionary_copyatoms(r, gensym("objects"), &count, &atoms), 0);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(atomisdictionary(&atoms[0]), 1);
    auto *inner = static_cast<dictionary *>(atom_getobj(&atoms[0]));
    EXPECT_EQ(dictionary_getdefsym(inner, gensym("inner"), nullptr), gensym("yes"));
    sysmem_freeptr(atoms);
    atom child_atom;
    ASSERT_EQ(dictionary_getatom(r, gensym("child"), &child_atom), 0);
    ASSERT_EQ(atomisdictionary(&child_atom), 1);
    ASSERT_EQ(dictionary_getlong(static_cast<dictionary *>(atom_getobj(&child_atom)), gensym("depth"), &l), 0);
    EXPECT_EQ(l, 2);

    // Entry order survives the trip.
    long nkeys = 0;
    symbol **keys = nullptr;
    ASSERT_EQ(dictionary_getkeys(r, &nkeys, &keys), 0);
    ASSERT_EQ(nkeys, 11);
    EXPECT_EQ(keys[0], gensym("plug_name"));
    EXPECT_EQ(keys[10], gensym("child"));
    sysmem_freeptr(keys);
    object_free(r);
}

TEST_F(HostCoreDictionaryFile, ReadRejectsAnythingButOneWholeObject)
{
    struct row {
        const char *what;
        std::string text;
    };
    const row rows[] = {
        {"empty", ""},
        {"blank", "  \n"},
        {"array", "[{\"a\":1}]"},
        {"string", "\"a\""},
        {"number", "12"},
        {"truncated", "{\"plug_name\":\"Foo\",\"manu_name\":\"Ac"},
        {"truncated after key", "{\"plug_name\":"},
        {"unclosed", "{\"a\":[1,2"},
        {"trailing garbage", "{\"a\":1} x"},
        {"second object", "{\"a\":1}{\"b\":2}"},
        {"NUL then more", std::string("{\"a\":1}\0{", 9)},
        {"invalid UTF-8", "{\"plug_name\":\"\xff\xfe\"}"},
        {"cut UTF-8", "{\"plug_name\":\"\xc3\"}"},
        {"bad escape", "{\"a\":\"\\q\"}"},
        {"unquoted key", "{a:1}"},
        {"null value", "{\"a\":null}"},
        {"too deep", std::string(200, '[') + std::string(200, ']')},
        {"nested too deep", "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        testsupport::write_file(dir / "bad.json", r.text);
        dictionary *d = reinterpret_cast<dictionary *>(1);
        EXPECT_NE(dictionary_read("bad.json", folder, &d), 0);
        EXPECT_EQ(d, nullptr);
    }

    dictionary *d = reinterpret_cast<dictionary *>(1);
    EXPECT_NE(dictionary_read("missing.json", folder, &d), 0);
    EXPECT_EQ(d, nullptr);
    testsupport::make_dirs(dir / "folder.json");
    EXPECT_NE(dictionary_read("folder.json", folder, &d), 0);
    EXPECT_NE(dictionary_read("x.json", path_id(60000), &d), 0);
    EXPECT_EQ(d, nullptr);

    testsupport::write_file(dir / "good.json", " {\"a\" : [\"x\", {\"b\": true}] }\n\n");
    d = read_back("good.json");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dictionary_getentrycount(d), 1);
    object_free(d);
}

// The reader keeps storage from file to file and grows it only for a file
// that fills it: each size around those bounds must come back whole, one
// after the other, and a device that never ends must be refused.
TEST_F(HostCoreDictionaryFile, ReadTakesFilesOfAnySizeWholeAndRefusesDevices)
{
    const size_t sizes[] = {4094, 4095, 4096, 4097, 5000, 70000, 300, 200000, 8191, 10};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string head = "{\"v\":\"";
        const std::string tail = "\"}";
        std::string value(size - head.size() - tail.size(), 'x');
        value.back() = 'z';
        testsupport::write_file(dir / "sized.json", head + value + tail);
        dictionary *d = read_back("sized.json");
        ASSERT_NE(d, nullptr);
        const char *got = nullptr;
        EXPECT_EQ(dictionary_getstring(d, gensym("v"), &got), 0);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), value);
        object_free(d);
    }

    // Neither a device that never ends nor a pipe without a writer may hold
    // the reader: both are refused at once.
    fs::create_symlink("/dev/zero", dir / "zero.json");
    ASSERT_EQ(mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    for (const char *name : {"zero.json", "pipe.json"}) {
        SCOPED_TRACE(name);
        dictionary *d = reinterpret_cast<dictionary *>(1);
        EXPECT_NE(dictionary_read(name, folder, &d), 0);
        EXPECT_EQ(d, nullptr);
    }
}

TEST_F(HostCoreDictionaryFile, WriteReplacesTheTargetWholeAndLeavesNoTemporary)
{
    mode_t mask = umask(022);
    umask(mask);

    dictionary *d = dictionary_new();
    dictionary_appendstring(d, gensym("plug_name"), "First");
    ASSERT_EQ(dictionary_write(d, "Rec.vstinfo", folder), 0);
    dictionary_appendstring(d, gensym("plug_name"), "Second");
    ASSERT_EQ(dictionary_write(d, "Rec.vstinfo", folder), 0);
    EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"Rec.vstinfo"});
    struct stat st;
    ASSERT_EQ(stat((dir / "Rec.vstinfo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

    // Values no file can hold make the write fail and leave the old file.
    struct row {
        const char *what;
        void (*spoil)(dictionary *);
    };
    const row rows[] = {
        {"NaN", [](dictionary *x) { dictionary_appendfloat(x, gensym("bad"), NAN); }},
        {"infinity", [](dictionary *x) { dictionary_appendfloat(x, gensym("bad"), INFINITY); }},
        {"invalid UTF-8", [](dictionary *x) { dictionary_appendstring(x, gensym("bad"), "\xff"); }},
        // Long enough to live on the heap, so that a read past its end shows.
        {"ends inside a sequence", [](dictionary *x) {
             dictionary_appendstring(x, gensym("bad"), (std::string(40, 'a') + "\xf0").c_str());
         }},
        {"symbol ends inside a sequence", [](dictionary *x) {
             dictionary_appendsym(x, gensym("bad"), gensym((std::string(40, 'b') + "\xe2\x82").c_str()));
         }},
        {"key ends inside a sequence", [](dictionary *x) {
             dictionary_appendlong(x, gensym((std::string(40, 'k') + "\xf4").c_str()), 1);
         }},
    };
    std::string before = testsupport::read_file(dir / "Rec.vstinfo");
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        dictionary *spoiled = dictionary_new();
        dictionary_appendstring(spoiled, gensym("plug_name"), "Third");
        r.spoil(spoiled);
        EXPECT_NE(dictionary_write(spoiled, "Rec.vstinfo", folder), 0);
        object_free(spoiled);
        EXPECT_EQ(testsupport::read_file(dir / "Rec.vstinfo"), before);
        EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"Rec.vstinfo"});
    }
    EXPECT_NE(dictionary_write(d, "", folder), 0);
    EXPECT_NE(dictionary_write(nullptr, "Rec.vstinfo", folder), 0);
    EXPECT_NE(dictionary_write(d, "Rec.vstinfo", path_id(60000)), 0);
    object_free(d);

    // A file name near the longest the file system allows still works.
    std::string longest(250, 'n');
    d = dictionary_new();
    ASSERT_EQ(dictionary_write(d, longest.c_str(), folder), 0);
    object_free(d);
    EXPECT_EQ(testsupport::list_dir(dir.path()).size(), 2u);
}

// Names a temporary could take that are already there (files an earlier
// process of the same id left, links planted to elsewhere) are passed over
// and left as they are.
TEST_F(HostCoreDictionaryFile, WriteTakesNoTemporaryNameThatIsThere)
{
    TempDir elsewhere;
    fs::path outside = elsewhere / "outside";
    testsupport::write_file(outside, "untouched");
    const std::string prefix = "Rec.vstinfo." + std::to_string(getpid()) + "-";
    for (int n = 0; n < 60; ++n) {
        fs::path taken = dir / (prefix + std::to_string(n) + ".tmp");
        if (n % 2)
            fs::create_symlink(outside, taken);
        else
            testsupport::write_file(taken, "stale");
    }
    dictionary *d = dictionary_new();
    dictionary_appendstring(d, gensym("plug_name"), "Kept");
    ASSERT_EQ(dictionary_write(d, "Rec.vstinfo", folder), 0);
    object_free(d);

    EXPECT_EQ(testsupport::read_file(outside), "untouched");
    EXPECT_EQ(testsupport::list_dir(dir.path()).size(), 61u);
    d = read_back("Rec.vstinfo");
    ASSERT_NE(d, nullptr);
    const char *name = nullptr;
    EXPECT_EQ(dictionary_getstring(d, gensym("plug_name"), &name), 0);
    EXPECT_STREQ(name, "Kept");
    object_free(d);
}

// A writer killed at any moment leaves the target either as the old or as
// the new record, never part of one. Temporary files may stay behind, and
// go when the stale ones are removed.
TEST_F(HostCoreDictionaryFile, KilledWriterNeverLeavesATornTarget)
{
    constexpr int kEntries = 3000;
    for (int round = 0; round < 6; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (long n = 0;; ++n) {
                dictionary *d = dictionary_new();
                // Two sizes, so a torn or mixed file cannot pass for a whole one.
                int entries = n % 2 ? kEntries : kEntries / 3;
                for (int i = 0; i < entries; ++i)
                    dictionary_appendlong(d, gensym(("key" + std::to_string(i)).c_str()), n);
                dictionary_write(d, "Big.vstinfo", folder);
                object_free(d);
            }
        }
        // Let the child write for a varying while, first until a target exists.
        for (int i = 0; i < 3000 && !fs::exists(dir / "Big.vstinfo"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(fs::exists(dir / "Big.vstinfo"));

        dictionary *d = read_back("Big.vstinfo");
        ASSERT_NE(d, nullptr) << "round " << round;
        long count = dictionary_getentrycount(d);
        EXPECT_TRUE(count == kEntries || count == kEntries / 3) << count;
        long long first = -1, last = -2;
        dictionary_getlong(d, gensym("key0"), &first);
        dictionary_getlong(d, gensym(("key" + std::to_string(count - 1)).c_str()), &last);
        EXPECT_EQ(first, last);
        object_free(d);
    }
    // What the killed writers left is theirs alone, and goes.
    EXPECT_GE(host_remove_stale_temporaries(dir.path().c_str()), 0);
    EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"Big.vstinfo"});
}

// Every write that fails counts once, whatever made it fail; one that
// succeeds counts nothing.
TEST_F(HostCoreDictionaryFile, FailedWritesAreCounted)
{
    dictionary *good = dictionary_new();
    dictionary_appendstring(good, gensym("plug_name"), "Good");
    dictionary *bad = dictionary_new();
    dictionary_appendstring(bad, gensym("plug_name"), "\xff");
    // A folder where the file should go: the rename fails, also for root.
    testsupport::make_dirs(dir / "Taken.vstinfo");

    long before = host_failed_dictionary_writes();
    EXPECT_EQ(dictionary_write(good, "Good.vstinfo", folder), 0);
    EXPECT_EQ(host_failed_dictionary_writes(), before);
    EXPECT_NE(dictionary_write(bad, "Bad.vstinfo", folder), 0);
    EXPECT_NE(dictionary_write(nullptr, "None.vstinfo", folder), 0);
    EXPECT_NE(dictionary_write(good, "", folder), 0);
    EXPECT_NE(dictionary_write(good, "Good.vstinfo", path_id(60000)), 0);
    EXPECT_NE(dictionary_write(good, "Taken.vstinfo", folder), 0);
    EXPECT_EQ(host_failed_dictionary_writes(), before + 5);
    EXPECT_EQ(dictionary_write(good, "Good.vstinfo", folder), 0);
    EXPECT_EQ(host_failed_dictionary_writes(), before + 5);
    object_free(good);
    object_free(bad);
}

// Of the names in an info folder, only a dead writer's temporary files go:
// plain files of exactly the writer's pattern whose process no longer runs.
TEST_F(HostCoreDictionaryFile, StaleTemporariesOfDeadWritersAreRemovedAndNothingElse)
{
    const std::string dead = std::to_string(testsupport::dead_pid());
    ASSERT_NE(kill(std::stoi(dead), 0), 0);
    ASSERT_EQ(errno, ESRCH);
    const std::string live = std::to_string(getpid());
    struct row {
        std::string name;
        bool removed;
    };
    const row files[] = {
        {"Foo.vstinfo." + dead + "-3.tmp", true},
        {"_Blacklisted.json." + dead + "-0.tmp", true},
        {"Bar-1.2.vst3info." + dead + "-12345678901.tmp", true},
        {std::string(200, 'n') + "." + dead + "-7.tmp", true},   // a base cut short
        {"Foo.vstinfo." + live + "-3.tmp", false},
        {"Foo.vstinfo.1-3.tmp", false},            // pid 1 runs (another user's: EPERM)
        {"Foo.vstinfo", false},
        {"_Blacklisted.json", false},
        {"Foo.vstinfo.12x-3.tmp", false},
        {"Foo.vstinfo.tmp", false},
        {"Foo.vstinfo." + dead + "-4.tmp.bak", false},
        {"Foo.vstinfo." + dead + ".tmp", false},
        {"Foo.vstinfo." + dead + "-.tmp", false},
        {"Foo.vstinfo.-4.tmp", false},
        {"Foo.vstinfo." + dead + "-4.TMP", false},
        {"Foo.vstinfo" + dead + "-4.tmp", false},
        {"." + dead + "-4.tmp", false},            // no base
        {"Foo.vstinfo.0" + dead + "-4.tmp", false},
        {"Foo.vstinfo." + dead + "-04.tmp", false},
        {"Foo.vstinfo.+" + dead + "-4.tmp", false},
        {"Foo.vstinfo.0-4.tmp", false},
        {"Foo.vstinfo.99999999999-4.tmp", false},
    };
    for (const row &f : files)
        testsupport::write_file(dir / f.name, "{}");
    // A folder and a link of the pattern stay, and so does the link's target.
    const std::string folder_name = "Sub.vstinfo." + dead + "-5.tmp";
    testsupport::write_file(dir / folder_name / "inside", "x");
    TempDir elsewhere;
    testsupport::write_file(elsewhere / "target", "theirs");
    const std::string link_name = "Link.vstinfo." + dead + "-6.tmp";
    fs::create_symlink(elsewhere / "target", dir / link_name);

    EXPECT_EQ(host_remove_stale_temporaries(dir.path().c_str()), 4);
    for (const row &f : files)
        EXPECT_EQ(fs::exists(dir / f.name), !f.removed) << f.name;
    EXPECT_TRUE(fs::exists(dir / folder_name / "inside"));
    EXPECT_TRUE(fs::is_symlink(dir / link_name));
    EXPECT_EQ(testsupport::read_file(elsewhere / "target"), "theirs");
    EXPECT_EQ(host_remove_stale_temporaries(dir.path().c_str()), 0);
    EXPECT_EQ(host_remove_stale_temporaries((dir / "missing").c_str()), -1);
    EXPECT_EQ(host_remove_stale_temporaries(nullptr), -1);
}

// Records and the pipe's status lines go through one builder with rules of
// their own: a record holds nothing that could not be written back, keeps
// strings as strings and may nest 128 deep; a status line passes over a
// null, makes every text a symbol and nests 64 deep.
TEST_F(HostCoreDictionaryFile, RecordsAndStatusLinesKeepTheirOwnRules)
{
    auto nested = [](int depth) {
        std::string text;
        for (int i = 1; i < depth; ++i)
            text += "{\"k\":";
        text += "{}" + std::string(size_t(depth - 1), '}');
        return text;
    };
    struct row {
        const char *what;
        std::string text;
        const char *record;   // its JSON text once read, or none when refused
        bool status_line;     // taken as a status line
    };
    const row rows[] = {
        {"null", "{\"a\":null,\"b\":1}", nullptr, true},
        {"64 deep", nested(64), "", true},
        {"65 deep", nested(65), "", false},
        {"128 deep", nested(128), "", false},
        {"129 deep", nested(129), nullptr, false},
        {"lone low surrogate", "{\"a\":\"\\udc00\"}", nullptr, true},
        {"lone low surrogate in a key", "{\"\\udc00\":1}", nullptr, true},
        {"too large for a double", "{\"a\":9.9e308}", nullptr, true},
        {"zero in a value", "{\"a\":\"x\\u0000y\"}", "{\"a\":\"x\\u0000y\"}", false},
        {"zero in an array", "{\"a\":[\"x\\u0000y\"]}", "{\"a\":[\"x\"]}", false},
        {"zero in a key", "{\"a\\u0000b\":1}", nullptr, false},
    };
    common_symbols *cs = common_symbols_gettable();
    void *reader = object_new_imp(cs->nobox, cs->jsonreader, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr);
    ASSERT_NE(reader, nullptr);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        testsupport::write_file(dir / "r.json", r.text);
        dictionary *d = nullptr;
        EXPECT_EQ(dictionary_read("r.json", folder, &d) == 0, r.record != nullptr);
        if (d && r.record && *r.record) {
            char *json = dictionary_tojson(d);
            EXPECT_STREQ(json, r.record);
            sysmem_freeptr(json);
        }
        object_free(d);

        atom result;
        atom_setlong(&result, 0);
        long rc = long(intptr_t(object_method_imp(reader, cs->parse, const_cast<char *>(r.text.c_str()), &result,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)));
        EXPECT_EQ(rc == 0, r.status_line);
        if (rc == 0)
            object_free(atom_getobj(&result));
    }
    object_free(reader);
}

TEST_F(HostCoreDictionaryFile, ToJsonGivesTheFileText)
{
    dictionary *d = dictionary_new();
    dictionary_appendstring(d, gensym("b"), "x\"y");
    dictionary_appendlong(d, gensym("a"), -1);
    dictionary_appendfloat(d, gensym("f"), 2.0);
    char *json = dictionary_tojson(d);
    ASSERT_NE(json, nullptr);
    EXPECT_STREQ(json, "{\"b\":\"x\\\"y\",\"a\":-1,\"f\":2.0}");
    sysmem_freeptr(json);
    object_free(d);
}

}  // namespace
