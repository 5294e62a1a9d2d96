/*
 * Exercises the dictionary's C interface: insertion order, replacement, typed reads, copied atoms
 * and ownership of nested values. The fixture's helper turns the key list into plain strings, so
 * order can be compared directly. Reads that return a status give 0 on success and deliver the
 * value through a pointer, while the getdef calls return the value or the given default. A value
 * appended with success belongs to the dictionary, so the tests free only the outermost one.
 */
#include <string>
#include <vector>

#include "core_fixture.h"

namespace {

class HostCoreDictionary : public coretest::HostTest {
protected:
    // The key array belongs to the caller, so the names are copied out before it is freed. EXPECT
    // is used because gtest's ASSERT macros need a function that returns void.
    std::vector<std::string> keys(dictionary *d)
    {
        long count = 0;
        symbol **list = nullptr;
        EXPECT_EQ(dictionary_getkeys(d, &count, &list), 0);
        std::vector<std::string> names;
        for (long i = 0; i < count; ++i)
            names.push_back(list[i]->name);
        sysmem_freeptr(list);
        return names;
    }
};

TEST_F(HostCoreDictionary, AppendReplacesInPlaceAndKeepsOrder)
{
    dictionary *d = dictionary_new();
    dictionary_appendstring(d, gensym("plug_name"), "Delay");
    dictionary_appendlong(d, gensym("plug_id"), 7);
    dictionary_appendstring(d, gensym("manu_name"), "Acme");
    // The key already holds a string. Appending a long replaces value and type but keeps the first
    // position, so the count stays 3.
    dictionary_appendlong(d, gensym("plug_name"), 3);
    EXPECT_EQ(keys(d), (std::vector<std::string>{"plug_name", "plug_id", "manu_name"}));
    EXPECT_EQ(dictionary_getentrycount(d), 3);
    long long value = 0;
    EXPECT_EQ(dictionary_getlong(d, gensym("plug_name"), &value), 0);
    EXPECT_EQ(value, 3);
    const char *text = nullptr;
    EXPECT_NE(dictionary_getstring(d, gensym("plug_name"), &text), 0);
    object_free(d);
}

TEST_F(HostCoreDictionary, ManyEntriesStayFindable)
{
    dictionary *d = dictionary_new();
    for (int i = 0; i < 100; ++i)
        dictionary_appendlong(d, gensym(("k" + std::to_string(i)).c_str()), i);
    // A second append to an existing key among many: the count must stay 100 and k5 must still
    // stand at index 5.
    dictionary_appendlong(d, gensym("k5"), 500);
    EXPECT_EQ(dictionary_getentrycount(d), 100);
    for (int i = 0; i < 100; ++i) {
        long long value = -1;
        ASSERT_EQ(dictionary_getlong(d, gensym(("k" + std::to_string(i)).c_str()), &value), 0);
        EXPECT_EQ(value, i == 5 ? 500 : i);
    }
    EXPECT_EQ(keys(d)[5], "k5");
    object_free(d);
}

TEST_F(HostCoreDictionary, GettersByEntryType)
{
    dictionary *d = dictionary_new();
    symbol *str = gensym("str"), *sym = gensym("sym"), *lng = gensym("lng"), *flt = gensym("flt"),
           *missing = gensym("missing"), *def = gensym("default");
    dictionary_appendstring(d, str, "text");
    dictionary_appendsym(d, sym, gensym("word"));
    dictionary_appendlong(d, lng, 42);
    dictionary_appendfloat(d, flt, 0.5);

    const char *text = nullptr;
    EXPECT_EQ(dictionary_getstring(d, str, &text), 0);
    EXPECT_STREQ(text, "text");
    // A symbol entry can be read as text, but a long is not turned into a string.
    EXPECT_EQ(dictionary_getstring(d, sym, &text), 0);
    EXPECT_STREQ(text, "word");
    EXPECT_NE(dictionary_getstring(d, lng, &text), 0);

    EXPECT_EQ(dictionary_getdefsym(d, str, def), gensym("text"));
    EXPECT_EQ(dictionary_getdefsym(d, sym, def), gensym("word"));
    // The default stands in for an entry of the wrong type as well as for a missing one.
    EXPECT_EQ(dictionary_getdefsym(d, lng, def), def);
    EXPECT_EQ(dictionary_getdefsym(d, missing, def), def);

    EXPECT_DOUBLE_EQ(dictionary_getdeffloat(d, flt, -1.0), 0.5);
    // A long converts to a float, 42 to 42.0, whereas a string entry falls back to the default.
    EXPECT_DOUBLE_EQ(dictionary_getdeffloat(d, lng, -1.0), 42.0);
    EXPECT_DOUBLE_EQ(dictionary_getdeffloat(d, str, -1.0), -1.0);
    EXPECT_DOUBLE_EQ(dictionary_getdeffloat(d, missing, -1.0), -1.0);

    atom a;
    EXPECT_EQ(dictionary_getatom(d, str, &a), 0);
    // A string entry comes out as a symbol atom. Equal texts share one symbol, so comparing
    // pointers is enough.
    EXPECT_EQ(atom_getsym(&a), gensym("text"));
    EXPECT_EQ(dictionary_getatom(d, flt, &a), 0);
    EXPECT_EQ(atom_gettype(&a), ATOM_FLOAT);
    EXPECT_NE(dictionary_getatom(d, missing, &a), 0);
    EXPECT_EQ(dictionary_hasentry(d, sym), 1);
    EXPECT_EQ(dictionary_hasentry(d, missing), 0);
    object_free(d);
}

TEST_F(HostCoreDictionary, CopyAtomsGivesCopiesTheCallerFrees)
{
    dictionary *d = dictionary_new();
    atom a[2];
    atom_setsym(&a[0], gensym("Foo"));
    atom_setlong(&a[1], 9);
    dictionary_appendatomarray(d, gensym("list"), atomarray_new(2, a));
    dictionary_appendstring(d, gensym("one"), "Bar");
    dictionary_appendatomarray(d, gensym("none"), atomarray_new(0, nullptr));

    long count = 0;
    atom *atoms = nullptr;
    ASSERT_EQ(dictionary_copyatoms(d, gensym("list"), &count, &atoms), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(atom_getsym(&atoms[0]), gensym("Foo"));
    EXPECT_EQ(atom_getlong(&atoms[1]), 9);
    // Changes only the copy: the second read must still give 9, not 10.
    atom_setlong(&atoms[1], 10);
    sysmem_freeptr(atoms);
    ASSERT_EQ(dictionary_copyatoms(d, gensym("list"), &count, &atoms), 0);
    EXPECT_EQ(atom_getlong(&atoms[1]), 9);
    sysmem_freeptr(atoms);

    // A single value is copied out as a list of one atom.
    ASSERT_EQ(dictionary_copyatoms(d, gensym("one"), &count, &atoms), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(atom_getsym(&atoms[0]), gensym("Bar"));
    sysmem_freeptr(atoms);

    // An empty array is a success with count 0, unlike a missing key, which is an error.
    ASSERT_EQ(dictionary_copyatoms(d, gensym("none"), &count, &atoms), 0);
    EXPECT_EQ(count, 0);
    sysmem_freeptr(atoms);
    EXPECT_NE(dictionary_copyatoms(d, gensym("missing"), &count, &atoms), 0);
    EXPECT_NE(dictionary_getatom(d, gensym("list"), &a[0]), 0);
    object_free(d);
}

TEST_F(HostCoreDictionary, OwnsNestedValuesAndReleasesReplacedOnes)
{
    dictionary *outer = dictionary_new();
    dictionary *inner = dictionary_new();
    atomarray *arr = atomarray_new(0, nullptr);
    ASSERT_EQ(dictionary_appenddictionary(outer, gensym("inner"), inner), 0);
    ASSERT_EQ(dictionary_appendatomarray(outer, gensym("arr"), arr), 0);
    // A dictionary that owned itself could not be released properly, so this append must fail.
    EXPECT_NE(dictionary_appenddictionary(outer, gensym("self"), outer), 0);
    linklist *not_an_array = linklist_new();
    EXPECT_NE(dictionary_appendatomarray(outer, gensym("bad"), not_an_array), 0);
    // The refused append did not take ownership, so the caller still has to free the list.
    object_free(not_an_array);

    // Replacing an entry frees the nested dictionary it held at once; the array under the other
    // key lives until the outer dictionary is freed.
    dictionary_appendlong(outer, gensym("inner"), 1);
    EXPECT_EQ(object_valid(inner), 0);
    EXPECT_EQ(object_valid(arr), 1);
    object_free(outer);
    EXPECT_EQ(object_valid(arr), 0);
}

}  // namespace
