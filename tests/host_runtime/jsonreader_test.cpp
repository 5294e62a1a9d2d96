// The JSON reader class: what becomes of each JSON value, and what is refused.
#include <cstring>
#include <string>

#include "host/embed.h"
#include "host/host.h"
#include "support/testsupport.h"

namespace {

// Feeds JSON texts to the host's reader object and checks which ones are accepted and what typed
// entries they become. Each parse makes a reader, sends it the text as a message, frees it and
// hands the resulting dictionary to the fixture. The fixture keeps only the latest one, so a
// returned dictionary is good until the next successful parse or the end of the test.
class JsonReaderTest : public ::testing::Test {
protected:
    void SetUp() override { host_init(); }
    void TearDown() override { object_free(dict_); }

    // Parses through a reader object as the module does; the dictionary or none.
    dictionary *parse(const std::string &text)
    {
        common_symbols *cs = common_symbols_gettable();
        void *reader = object_new_imp(cs->nobox, cs->jsonreader, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
        EXPECT_NE(reader, nullptr);
        atom result;
        // A known value to start from: on failure the atom must still hold this long, which shows
        // that the reader writes its result only on success.
        atom_setlong(&result, 42);
        // The method's result comes back as a pointer-sized value, so it passes through intptr_t
        // to become an error code.
        long rc = long(intptr_t(object_method_imp(reader, cs->parse, const_cast<char *>(text.c_str()), &result,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)));
        object_free(reader);   // the dictionary outlives its reader
        if (rc != 0) {
            EXPECT_EQ(atom_gettype(&result), ATOM_LONG) << "a failed parse changed the result";
            EXPECT_EQ(atom_getlong(&result), 42);
            return nullptr;
        }
        EXPECT_TRUE(atomisdictionary(&result));
        // The earlier dictionary goes only once a new one has been made; a failed parse has
        // already returned and leaves dict_ as it was.
        object_free(dict_);
        dict_ = static_cast<dictionary *>(atom_getobj(&result));
        return dict_;
    }

    dictionary *dict_ = nullptr;
};

// Gives depth objects, one inside the other: 1 gives {} and 3 gives {"k":{"k":{}}}. The loops
// start at 1 because the innermost {} is itself a level.
std::string nested(int depth)
{
    std::string s;
    for (int i = 1; i < depth; ++i)
        s += "{\"k\":";
    s += "{}";
    for (int i = 1; i < depth; ++i)
        s += "}";
    return s;
}

}  // namespace

TEST_F(JsonReaderTest, AcceptsOneObjectAndRefusesEverythingElse)
{
    // The rows with depths 64 and 65 pin the nesting limit from both sides. White space may
    // surround the object, but anything else after it makes the whole text fail.
    struct json_case {
        std::string text;
        bool ok;
    } cases[] = {
        {"{}", true},
        {" \n{\"a\": 1}\t\n ", true},
        {nested(64), true},
        {nested(65), false},
        {"[{\"a\": 1}]", false},
        {"[]", false},
        {"3", false},
        {"\"text\"", false},
        {"null", false},
        {"true", false},
        {"garbage", false},
        {"", false},
        {"{\"a\": 1} x", false},
        {"{\"a\": 1}{}", false},
        {"{\"a\": {\"b\": [1, {\"c\": 2}]}, x", false},   // stops half-way with containers built
        {"{\"a\": ", false},
        {"{'a': 1}", false},
        {"{\"a\": NaN}", false},
        {"{\"a\": 01}", false},
        {"{\"a\": \"\xff\xfe\"}", false},                  // not UTF-8
        {"{\"a\": \"\\ud800\"}", false},                   // lone surrogate
        {"{\"a\": \"cut\\u0000here\"}", false},            // would be cut short as a symbol
    };
    for (const json_case &c : cases) {
        // Shortens the trace, since the text of depth 64 alone runs to 380 characters.
        SCOPED_TRACE("text: " + c.text.substr(0, 80));
        EXPECT_EQ(parse(c.text) != nullptr, c.ok);
    }
}

TEST_F(JsonReaderTest, TurnsValuesIntoTypedEntries)
{
    // big is the largest signed 64-bit integer and stays a long. huge is beyond that range and
    // becomes a float instead of wrapping to a negative number.
    dictionary *d = parse(R"({"status": "scanning", "count": -5, "big": 9223372036854775807,
        "huge": 18446744073709551615, "progress": 0.25, "whole": 2.0, "yes": true, "no": false,
        "gone": null, "current": "Delay"})");
    ASSERT_NE(d, nullptr);
    // gensym gives one symbol per distinct text, so comparing the pointers compares the strings.
    EXPECT_EQ(dictionary_getdefsym(d, gensym("status"), nullptr), gensym("scanning"));
    atom a;
    ASSERT_EQ(dictionary_getatom(d, gensym("status"), &a), 0);
    EXPECT_EQ(atom_gettype(&a), ATOM_SYMBOL);

    // JSON booleans have no type of their own here: true and false are stored as the longs 1 and
    // 0.
    struct long_entry {
        const char *key;
        long long value;
    } longs[] = {{"count", -5}, {"big", 9223372036854775807LL}, {"yes", 1}, {"no", 0}};
    for (const long_entry &e : longs) {
        SCOPED_TRACE(e.key);
        ASSERT_EQ(dictionary_getatom(d, gensym(e.key), &a), 0);
        EXPECT_EQ(atom_gettype(&a), ATOM_LONG);
        EXPECT_EQ(atom_getlong(&a), e.value);
    }
    ASSERT_EQ(dictionary_getatom(d, gensym("huge"), &a), 0);
    EXPECT_EQ(atom_gettype(&a), ATOM_FLOAT);
    EXPECT_DOUBLE_EQ(atom_getfloat(&a), 18446744073709551615.0);
    ASSERT_EQ(dictionary_getatom(d, gensym("whole"), &a), 0);
    // 2.0 stays a float although its value is whole, so the way the number is written decides the
    // type.
    EXPECT_EQ(atom_gettype(&a), ATOM_FLOAT);
    EXPECT_DOUBLE_EQ(dictionary_getdeffloat(d, gensym("progress"), -1.0), 0.25);
    EXPECT_DOUBLE_EQ(dictionary_getdeffloat(d, gensym("count"), 0.0), -5.0) << "integers read as floats";
    // A null value leaves no entry at all, which is also why "gone" is missing from the key order
    // below.
    EXPECT_EQ(dictionary_hasentry(d, gensym("gone")), 0);

    // Entries keep the order of the text.
    long count = 0;
    symbol **keys = nullptr;
    ASSERT_EQ(dictionary_getkeys(d, &count, &keys), 0);
    std::string order;
    for (long i = 0; i < count; ++i)
        order += std::string(keys[i]->name) + " ";
    // Only the array of keys is the caller's to free; the symbols in it are shared.
    sysmem_freeptr(keys);
    EXPECT_EQ(order, "status count big huge progress whole yes no current ");
}

TEST_F(JsonReaderTest, KeepsNestedObjectsAndArrays)
{
    dictionary *d = parse(R"({"outer": {"inner": {"name": "deep"}},
        "list": [1, "two", 3.5, {"k": "v"}, [4, 5], null, true], "empty": []})");
    ASSERT_NE(d, nullptr);
    atom a;
    ASSERT_EQ(dictionary_getatom(d, gensym("outer"), &a), 0);
    ASSERT_TRUE(atomisdictionary(&a));
    // The pointer is taken out before the atom is reused for "inner" below.
    auto *outer = static_cast<dictionary *>(atom_getobj(&a));
    ASSERT_EQ(dictionary_getatom(outer, gensym("inner"), &a), 0);
    ASSERT_TRUE(atomisdictionary(&a));
    EXPECT_EQ(dictionary_getdefsym(static_cast<dictionary *>(atom_getobj(&a)), gensym("name"), nullptr),
              gensym("deep"));

    long count = 0;
    atom *items = nullptr;
    ASSERT_EQ(dictionary_copyatoms(d, gensym("list"), &count, &items), 0);
    // The text lists seven values. Dropping the null moves the last one, true, to index 5, where
    // it reads as 1.
    ASSERT_EQ(count, 6) << "null leaves no item";
    EXPECT_EQ(atom_getlong(&items[0]), 1);
    EXPECT_EQ(atom_getsym(&items[1]), gensym("two"));
    EXPECT_EQ(atom_gettype(&items[2]), ATOM_FLOAT);
    ASSERT_TRUE(atomisdictionary(&items[3]));
    EXPECT_EQ(dictionary_getdefsym(static_cast<dictionary *>(atom_getobj(&items[3])), gensym("k"), nullptr),
              gensym("v"));
    ASSERT_EQ(atom_gettype(&items[4]), ATOM_OBJECT);
    long inner_count = 0;
    atom *inner = nullptr;
    // These atoms are the array's own storage, unlike the copy in items, so they are not freed.
    ASSERT_EQ(atomarray_getatoms(static_cast<atomarray *>(atom_getobj(&items[4])), &inner_count, &inner), 0);
    ASSERT_EQ(inner_count, 2);
    EXPECT_EQ(atom_getlong(&inner[1]), 5);
    EXPECT_EQ(atom_getlong(&items[5]), 1);
    sysmem_freeptr(items);

    // An empty array still makes an entry, whereas a null does not.
    EXPECT_EQ(dictionary_hasentry(d, gensym("empty")), 1);
}

TEST_F(JsonReaderTest, DecodesUnicodeIntoUtf8Symbols)
{
    dictionary *d = parse("{\"escaped\": \"caf\\u00e9 \\ud83c\\udfb5\", \"raw\": \"日本 é\", "
                          "\"cl\\u00e9\": \"key\"}");
    ASSERT_NE(d, nullptr);
    // The default is an empty symbol, so a missing entry fails the comparison instead of
    // dereferencing null.
    EXPECT_STREQ(dictionary_getdefsym(d, gensym("escaped"), gensym(""))->name, "caf\xc3\xa9 \xf0\x9f\x8e\xb5");
    EXPECT_STREQ(dictionary_getdefsym(d, gensym("raw"), gensym(""))->name, "日本 é");
    EXPECT_EQ(dictionary_getdefsym(d, gensym("clé"), nullptr), gensym("key"));
}

TEST_F(JsonReaderTest, LaterDuplicateKeyWins)
{
    dictionary *d = parse(R"({"a": {"x": 1}, "b": 2, "a": "second"})");
    ASSERT_NE(d, nullptr);
    // Two, not three: the second "a" replaces the first, even though the first held a nested
    // object and the second a string.
    EXPECT_EQ(dictionary_getentrycount(d), 2);
    EXPECT_EQ(dictionary_getdefsym(d, gensym("a"), nullptr), gensym("second"));
}
