// Dictionary files within a maintenance run: each is read from disk once,
// the process's own writes and deletions keep what the run knows in step,
// and what another process changes is seen once the run has ended. Another
// process is a real one (mv, rm, cp) working on the real files.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"

namespace {

namespace fs = testsupport::fs;
using testsupport::TempDir;

// Every entry but skip's as the getters see it, one line each, in entry order.
std::string describe(dictionary *d, symbol *skip = nullptr)
{
    long count = 0;
    symbol **keys = nullptr;
    if (!d || dictionary_getkeys(d, &count, &keys) != 0)
        return "none";
    std::string out = std::to_string(dictionary_getentrycount(d) - (skip ? 1 : 0)) + " entries\n";
    for (long i = 0; i < count; ++i) {
        symbol *key = keys[i];
        if (key == skip)
            continue;
        out += std::string(key->name) + ":";
        out += " has=" + std::to_string(dictionary_hasentry(d, key));
        const char *text = nullptr;
        if (dictionary_getstring(d, key, &text) == 0)
            out += " string=" + std::string(text);
        long long l = 0;
        if (dictionary_getlong(d, key, &l) == 0)
            out += " long=" + std::to_string(l);
        double f = 0;
        if (dictionary_getfloat(d, key, &f) == 0)
            out += " float=" + std::to_string(f);
        symbol *s = dictionary_getdefsym(d, key, nullptr);
        out += " sym=" + std::string(s ? s->name : "(none)");
        out += " deffloat=" + std::to_string(dictionary_getdeffloat(d, key, -7.5));
        atom a;
        if (dictionary_getatom(d, key, &a) == 0)
            out += " atom=" + std::to_string(atom_gettype(&a));
        long n = 0;
        atom *atoms = nullptr;
        if (dictionary_copyatoms(d, key, &n, &atoms) == 0) {
            out += " atoms=" + std::to_string(n);
            sysmem_freeptr(atoms);
        }
        out += "\n";
    }
    sysmem_freeptr(keys);
    return out;
}

std::string json_of(dictionary *d)
{
    char *json = dictionary_tojson(d);
    std::string text = json ? json : "(no json)";
    sysmem_freeptr(json);
    return text;
}

class HostCoreDictionaryCache : public coretest::HostTest {
protected:
    TempDir dir;
    TempDir side;   // where another process makes its files before moving them in
    path_id folder = 0;

    void SetUp() override
    {
        HostTest::SetUp();
        folder = coretest::folder_id(dir.path());
        ASSERT_NE(folder, 0);
    }

    void TearDown() override
    {
        while (runs_open_ > 0)
            end_run();
    }

    void begin_run()
    {
        dictionary_filecache_begin();
        ++runs_open_;
    }
    void end_run()
    {
        dictionary_filecache_end();
        --runs_open_;
    }

    static std::string record(const std::string &name) { return "{\"plug_name\":\"" + name + "\"}\n"; }

    // The plug_name of the file as a read gives it, or "(unread)".
    std::string plug_name_of(const std::string &file)
    {
        dictionary *d = nullptr;
        if (dictionary_read(file.c_str(), folder, &d) != 0 || !d)
            return "(unread)";
        const char *name = nullptr;
        std::string result = dictionary_getstring(d, gensym("plug_name"), &name) == 0 ? name : "(no name)";
        object_free(d);
        return result;
    }

    void write_record(const std::string &file, const std::string &name)
    {
        dictionary *d = dictionary_new();
        dictionary_appendstring(d, gensym("plug_name"), name.c_str());
        ASSERT_EQ(dictionary_write(d, file.c_str(), folder), 0);
        object_free(d);
    }

    // Another process puts text at file, whole, the way a writer renames
    // its temporary over the target.
    void other_process_replaces(const std::string &file, const std::string &text)
    {
        fs::path made = side / file;
        testsupport::write_file(made, text);
        run_other({testsupport::find_program("mv"), "-f", made.string(), (dir / file).string()});
    }
    void other_process_deletes(const std::string &file)
    {
        run_other({testsupport::find_program("rm"), "-f", (dir / file).string()});
    }
    static void run_other(const std::vector<std::string> &argv)
    {
        ASSERT_FALSE(argv[0].empty()) << "no " << argv[1];
        testsupport::RunResult r = testsupport::run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }

private:
    int runs_open_ = 0;
};

// The run keeps the view it had of each file: what another process changes
// meanwhile, a replacement or a deletion, shows after the run and not in it.
TEST_F(HostCoreDictionaryCache, AnotherProcessesChangesShowOnlyAfterTheRun)
{
    testsupport::write_file(dir / "Kept.vstinfo", record("First"));
    testsupport::write_file(dir / "Gone.vstinfo", record("Here"));

    begin_run();
    EXPECT_EQ(plug_name_of("Kept.vstinfo"), "First");
    EXPECT_EQ(plug_name_of("Gone.vstinfo"), "Here");
    EXPECT_EQ(plug_name_of("Later.vstinfo"), "(unread)");
    other_process_replaces("Kept.vstinfo", record("Second"));
    other_process_deletes("Gone.vstinfo");
    other_process_replaces("Later.vstinfo", record("Made"));
    ASSERT_EQ(testsupport::read_file(dir / "Kept.vstinfo"), record("Second"));
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(plug_name_of("Kept.vstinfo"), "First");
        EXPECT_EQ(plug_name_of("Gone.vstinfo"), "Here");
        EXPECT_EQ(plug_name_of("Later.vstinfo"), "(unread)");
    }
    end_run();

    EXPECT_EQ(plug_name_of("Kept.vstinfo"), "Second");
    EXPECT_EQ(plug_name_of("Gone.vstinfo"), "(unread)");
    EXPECT_EQ(plug_name_of("Later.vstinfo"), "Made");
    // Outside a run every read goes to the file.
    other_process_replaces("Kept.vstinfo", record("Third"));
    EXPECT_EQ(plug_name_of("Kept.vstinfo"), "Third");
}

// A run inside a run changes nothing; the outermost end closes it.
TEST_F(HostCoreDictionaryCache, RunsNestAndTheOutermostEndClosesThem)
{
    testsupport::write_file(dir / "Rec.vstinfo", record("First"));
    begin_run();
    EXPECT_EQ(plug_name_of("Rec.vstinfo"), "First");
    begin_run();
    other_process_replaces("Rec.vstinfo", record("Second"));
    EXPECT_EQ(plug_name_of("Rec.vstinfo"), "First");
    end_run();
    EXPECT_EQ(plug_name_of("Rec.vstinfo"), "First");
    end_run();
    EXPECT_EQ(plug_name_of("Rec.vstinfo"), "Second");
    // An end without a run is ignored, and a new run starts afresh.
    dictionary_filecache_end();
    begin_run();
    EXPECT_EQ(plug_name_of("Rec.vstinfo"), "Second");
    end_run();
}

// What the process itself writes is what the run reads next, without the
// disk (a change by another process after the write does not show), and
// what it deletes is read from the disk again.
TEST_F(HostCoreDictionaryCache, OwnWritesAndDeletionsKeepTheRunInStep)
{
    testsupport::write_file(dir / "Rec.vstinfo", record("Old"));
    begin_run();
    EXPECT_EQ(plug_name_of("Rec.vstinfo"), "Old");
    write_record("Rec.vstinfo", "Written");
    other_process_replaces("Rec.vstinfo", record("Theirs"));
    EXPECT_EQ(plug_name_of("Rec.vstinfo"), "Written");

    // A file that was missing stays missing for the run, until written.
    EXPECT_EQ(plug_name_of("New.vstinfo"), "(unread)");
    other_process_replaces("New.vstinfo", record("Theirs"));
    EXPECT_EQ(plug_name_of("New.vstinfo"), "(unread)");
    write_record("New.vstinfo", "Mine");
    EXPECT_EQ(plug_name_of("New.vstinfo"), "Mine");

    // A deleted file is looked for on the disk again.
    ASSERT_EQ(path_deletefile("Rec.vstinfo", folder), 0);
    EXPECT_EQ(plug_name_of("Rec.vstinfo"), "(unread)");
    other_process_replaces("Rec.vstinfo", record("Back"));
    EXPECT_EQ(plug_name_of("Rec.vstinfo"), "(unread)");   // missing, as the run saw it last
    end_run();
    EXPECT_EQ(plug_name_of("Rec.vstinfo"), "Back");
    EXPECT_EQ(plug_name_of("New.vstinfo"), "Mine");

    // A write that fails leaves the file as it was, and the run reads it again.
    begin_run();
    EXPECT_EQ(plug_name_of("Rec.vstinfo"), "Back");
    dictionary *bad = dictionary_new();
    dictionary_appendstring(bad, gensym("plug_name"), "\xff");
    EXPECT_NE(dictionary_write(bad, "Rec.vstinfo", folder), 0);
    object_free(bad);
    other_process_replaces("Rec.vstinfo", record("After"));
    EXPECT_EQ(plug_name_of("Rec.vstinfo"), "After");
    end_run();
}

// Whatever a file holds, a read in a run (the first from the disk, the
// second from what the run kept) and a read after the run give the same
// entries, values and types. A file that nests nothing gives what it gives
// with one more entry that sends it the long way (a bracket in a string),
// through the builder of nested dictionaries; and a dictionary the process
// wrote reads back in the run as it does from its file.
TEST_F(HostCoreDictionaryCache, ReadsInARunGiveWhatReadsOfTheFileGive)
{
    struct row {
        const char *what;
        std::string text;
    };
    const row files[] = {
        {"record", "{\"plug_name\":\"Delay\",\"manu_name\":\"Acme\",\"juce_id\":\"/p/Delay.vst\","
                   "\"category\":\"Fx|Delay\",\"plug_id\":1870692975}"},
        {"empty", "{}"},
        {"numbers", "{\"a\":0,\"b\":-9223372036854775808,\"c\":9223372036854775807,\"d\":18446744073709551615,"
                    "\"e\":1.5,\"f\":-0.0,\"g\":1e300,\"t\":true,\"n\":false}"},
        {"escapes", "{\"a\":\"x\\u0000y\",\"b\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\",\"c\":\"\\u00e9\\ud83c\\udfb9\","
                    "\"\\u00e9\":\"caf\xc3\xa9\"}"},
        {"a later key replaces the earlier in its place", "{\"a\":1,\"b\":\"x\",\"a\":\"y\",\"b\":2}"},
        {"many keys", [] {
             std::string text = "{";
             for (int i = 0; i < 40; ++i)
                 text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
             return text + ",\"k3\":\"again\"}";
         }()},
        {"long value", "{\"v\":\"" + std::string(70000, 'x') + "\"}"},
        {"nested", "{\"a\":{\"b\":1},\"c\":[1,\"x\",2.5]}"},
    };
    symbol *detour = gensym("detour");
    for (const row &r : files) {
        SCOPED_TRACE(r.what);
        const bool flat = r.text.find_first_of("[", 0) == std::string::npos;
        testsupport::write_file(dir / "r.json", r.text);
        dictionary *from_disk = nullptr;
        ASSERT_EQ(dictionary_read("r.json", folder, &from_disk), 0);
        const std::string want = describe(from_disk), want_json = json_of(from_disk);
        object_free(from_disk);

        if (flat) {
            std::string longer = r.text;
            size_t end = longer.rfind('}');
            longer.insert(end, std::string(longer.size() > 2 ? "," : "") + "\"detour\":\"[\"");
            testsupport::write_file(dir / "long.json", longer);
            dictionary *built = nullptr;
            ASSERT_EQ(dictionary_read("long.json", folder, &built), 0);
            EXPECT_EQ(describe(built, detour), want);
            std::string with_detour = want_json;
            with_detour.insert(with_detour.size() - 1, std::string(want_json.size() > 2 ? "," : "") + "\"detour\":\"[\"");
            EXPECT_EQ(json_of(built), with_detour);
            object_free(built);
        }

        begin_run();
        for (int read = 0; read < 2; ++read) {
            dictionary *d = nullptr;
            ASSERT_EQ(dictionary_read("r.json", folder, &d), 0);
            EXPECT_EQ(describe(d), want) << "read " << read;
            EXPECT_EQ(json_of(d), want_json) << "read " << read;
            object_free(d);
        }
        end_run();
    }

    // Written in a run, read back in the run and after it.
    const std::vector<void (*)(dictionary *)> fills = {
        [](dictionary *d) {
            dictionary_appendstring(d, gensym("plug_name"), "Caf\xc3\xa9");
            dictionary_appendlong(d, gensym("plug_id"), -5000000000LL);
            dictionary_appendsym(d, gensym("kind"), gensym("word"));
        },
        [](dictionary *d) { dictionary_appendstring(d, gensym("zero"), ""); },
        [](dictionary *) {},
        [](dictionary *d) {
            dictionary_appendfloat(d, gensym("f"), 0.1);
            dictionary_appendstring(d, gensym("s"), "x");
        },
        [](dictionary *d) {
            atom one;
            atom_setsym(&one, gensym("Foo"));
            dictionary_appendatomarray(d, gensym("list"), atomarray_new(1, &one));
        },
    };
    for (size_t i = 0; i < fills.size(); ++i) {
        SCOPED_TRACE("written " + std::to_string(i));
        begin_run();
        dictionary *d = dictionary_new();
        fills[i](d);
        ASSERT_EQ(dictionary_write(d, "w.json", folder), 0);
        object_free(d);
        dictionary *in_run = nullptr;
        ASSERT_EQ(dictionary_read("w.json", folder, &in_run), 0);
        const std::string got = describe(in_run), got_json = json_of(in_run);
        object_free(in_run);
        end_run();
        dictionary *after = nullptr;
        ASSERT_EQ(dictionary_read("w.json", folder, &after), 0);
        EXPECT_EQ(got, describe(after));
        EXPECT_EQ(got_json, json_of(after));
        object_free(after);
    }
}

// A dictionary read in a run is the caller's: a change to it reaches
// neither the next read of the file nor the file.
TEST_F(HostCoreDictionaryCache, AChangedReadDictionaryIsItsOwn)
{
    testsupport::write_file(dir / "Rec.vstinfo", "{\"plug_name\":\"Delay\",\"plug_id\":3}");
    begin_run();
    dictionary *first = nullptr;
    ASSERT_EQ(dictionary_read("Rec.vstinfo", folder, &first), 0);
    dictionary *second = nullptr;
    ASSERT_EQ(dictionary_read("Rec.vstinfo", folder, &second), 0);
    dictionary_appendstring(first, gensym("plug_name"), "Changed");
    dictionary_appendlong(first, gensym("extra"), 1);
    object_free(first);

    EXPECT_EQ(plug_name_of("Rec.vstinfo"), "Delay");
    const char *name = nullptr;
    ASSERT_EQ(dictionary_getstring(second, gensym("plug_name"), &name), 0);
    EXPECT_STREQ(name, "Delay");
    EXPECT_EQ(dictionary_getentrycount(second), 2);

    // Written back under another name, it is what the next read there gives.
    dictionary_appendlong(second, gensym("plug_id"), 4);
    ASSERT_EQ(dictionary_write(second, "Copy.vstinfo", folder), 0);
    object_free(second);
    dictionary *copy = nullptr;
    ASSERT_EQ(dictionary_read("Copy.vstinfo", folder, &copy), 0);
    long long id = 0;
    EXPECT_EQ(dictionary_getlong(copy, gensym("plug_id"), &id), 0);
    EXPECT_EQ(id, 4);
    object_free(copy);
    end_run();
    EXPECT_EQ(testsupport::read_file(dir / "Rec.vstinfo"), "{\"plug_name\":\"Delay\",\"plug_id\":3}");
}

// The run keeps a bounded amount: past it, files are read again, and every
// read still gives a whole file, the one the run saw or the one there now.
TEST_F(HostCoreDictionaryCache, PastItsBudgetTheRunReadsFilesAgain)
{
    constexpr int kFiles = 40;   // 40 MiB, more than a run keeps
    const std::string big(1 << 20, 'v');
    auto name_of = [](int i) { return "Big" + std::to_string(i) + ".vstinfo"; };
    for (int i = 0; i < kFiles; ++i)
        testsupport::write_file(dir / name_of(i), record("old" + big));
    begin_run();
    for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(plug_name_of(name_of(i)), "old" + big);
    for (int i = 0; i < kFiles; ++i)
        other_process_replaces(name_of(i), record("new" + big));
    int seen_old = 0, seen_new = 0;
    for (int i = 0; i < kFiles; ++i) {
        std::string name = plug_name_of(name_of(i));
        seen_old += name == "old" + big;
        seen_new += name == "new" + big;
    }
    end_run();
    EXPECT_EQ(seen_old + seen_new, kFiles);
    EXPECT_GT(seen_old, 0);
    EXPECT_GT(seen_new, 0);
}

class HostCoreDictionaryCacheThreads : public HostCoreDictionaryCache {};

// Threads that read the same files during a run, while another thread of
// the process writes them, each get a whole record of one of its versions.
TEST_F(HostCoreDictionaryCacheThreads, ReadersAndAWriterShareTheRunsFiles)
{
    constexpr int kFiles = 20;
    constexpr int kVersions = 30;
    auto name_of = [](int i) { return "Rec" + std::to_string(i) + ".vstinfo"; };
    for (int i = 0; i < kFiles; ++i)
        testsupport::write_file(dir / name_of(i), "{\"plug_name\":\"v0\",\"plug_id\":0}");
    begin_run();
    std::atomic<bool> writing{true};
    std::atomic<long> bad{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            do {
                for (int i = 0; i < kFiles; ++i) {
                    dictionary *d = nullptr;
                    const char *name = nullptr;
                    long long id = -1;
                    if (dictionary_read(name_of(i).c_str(), folder, &d) != 0 ||
                        dictionary_getstring(d, gensym("plug_name"), &name) != 0 ||
                        dictionary_getlong(d, gensym("plug_id"), &id) != 0 || "v" + std::to_string(id) != name)
                        ++bad;
                    ++reads;
                    object_free(d);
                }
            } while (writing);
        });
    }
    for (int v = 1; v <= kVersions; ++v) {
        for (int i = 0; i < kFiles; ++i) {
            dictionary *d = dictionary_new();
            dictionary_appendstring(d, gensym("plug_name"), ("v" + std::to_string(v)).c_str());
            dictionary_appendlong(d, gensym("plug_id"), v);
            EXPECT_EQ(dictionary_write(d, name_of(i).c_str(), folder), 0);
            object_free(d);
        }
    }
    writing = false;
    for (std::thread &t : readers)
        t.join();
    end_run();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(reads.load(), 4 * kFiles);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(plug_name_of(name_of(i)), "v" + std::to_string(kVersions));
}

}  // namespace
