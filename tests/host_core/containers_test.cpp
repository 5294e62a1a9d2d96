/*
 * Checks who owns what in the host's containers: linked lists, hash tables, atom arrays and
 * strings. The tests keep their own pointers to the items put in, then ask object_valid whether
 * freeing the container freed them too. Items that outlive their container are freed by the test
 * itself.
 */
#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"

namespace {

class HostCoreContainers : public coretest::HostTest {
protected:
    // A list holding three strings "a", "b", "c".
    linklist *abc(std::vector<string_object *> *items)
    {
        // The caller owns the returned list and receives the item pointers in insertion order, so
        // items[i] is the entry at index i.
        linklist *l = linklist_new();
        for (const char *text : {"a", "b", "c"}) {
            string_object *s = string_new(text);
            items->push_back(s);
            // Appending returns the new entry's index: after the third push_back, items holds 3
            // and the result must be 2.
            EXPECT_EQ(linklist_append(l, s), long(items->size() - 1));
        }
        return l;
    }
};

// Match callback for linklist_findfirst: nonzero ends the search at this item.
long same_text(void *item, void *arg)
{
    return strcmp(string_getptr(static_cast<string_object *>(item)), static_cast<const char *>(arg)) == 0;
}

TEST_F(HostCoreContainers, LinklistOwnsItsItemsUnlessReadonly)
{
    struct row {
        const char *what;
        bool readonly;
        bool chuck;
        bool items_survive;
    };
    // Only a plain free takes the items along; a read-only list or a chucked one leaves them
    // alive, though the list itself is gone in all three cases.
    const row rows[] = {
        {"free", false, false, false},
        {"free read-only", true, false, true},
        {"chuck", false, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<string_object *> items;
        linklist *l = abc(&items);
        if (r.readonly)
            linklist_readonly(l, 1);
        if (r.chuck)
            linklist_chuck(l);
        else
            object_free(l);
        EXPECT_EQ(object_valid(l), 0);
        for (string_object *s : items) {
            EXPECT_EQ(object_valid(s), r.items_survive ? 1 : 0);
            object_free(s);   // a freed one is ignored
        }
    }
}

TEST_F(HostCoreContainers, LinklistFindAndDelete)
{
    std::vector<string_object *> items;
    linklist *l = abc(&items);
    void *found = nullptr;
    EXPECT_EQ(linklist_findfirst(l, &found, same_text, const_cast<char *>("b")), 1);
    EXPECT_EQ(found, items[1]);
    // A search without a match returns -1 and also resets found, which still held "b" from the
    // search before.
    EXPECT_EQ(linklist_findfirst(l, &found, same_text, const_cast<char *>("z")), -1);
    EXPECT_EQ(found, nullptr);

    // Deleting "b" frees it and closes the gap, so "c" moves from index 2 to index 1 and index 2
    // is now out of range.
    EXPECT_EQ(linklist_deleteindex(l, 1), 0);
    EXPECT_EQ(object_valid(items[1]), 0);
    EXPECT_EQ(linklist_getsize(l), 2);
    EXPECT_EQ(linklist_getindex(l, 1), items[2]);
    EXPECT_NE(linklist_deleteindex(l, 2), 0);
    EXPECT_EQ(linklist_getindex(l, 2), nullptr);
    EXPECT_EQ(linklist_getindex(l, -1), nullptr);

    // While read-only, deleting an index removes the entry but leaves its object alive, so the
    // test frees "a" by hand. Ownership is then switched back on, and freeing the list takes "c"
    // with it.
    linklist_readonly(l, 1);
    EXPECT_EQ(linklist_deleteindex(l, 0), 0);
    EXPECT_EQ(object_valid(items[0]), 1);
    object_free(items[0]);
    linklist_readonly(l, 0);
    object_free(l);
    EXPECT_EQ(object_valid(items[2]), 0);
}

TEST_F(HostCoreContainers, HashtabStoresAndLooksUpByIdentity)
{
    hashtab *h = hashtab_new(0);
    // A marker value: a failed lookup must leave the output untouched.
    long long value = -7;
    EXPECT_NE(hashtab_lookuplong(h, gensym("absent"), &value), 0);
    EXPECT_EQ(value, -7);
    EXPECT_EQ(hashtab_storelong(h, gensym("Delay"), 1), 0);
    // Storing under the same symbol replaces the value, while "delay" is a different symbol, so
    // three stores leave two entries. The value 6000000000 does not fit in 32 bits and must come
    // back whole.
    EXPECT_EQ(hashtab_storelong(h, gensym("Delay"), 2), 0);
    EXPECT_EQ(hashtab_storelong(h, gensym("delay"), 6000000000LL), 0);
    EXPECT_EQ(hashtab_getsize(h), 2);
    EXPECT_EQ(hashtab_lookuplong(h, gensym("Delay"), &value), 0);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(hashtab_lookuplong(h, gensym("delay"), &value), 0);
    EXPECT_EQ(value, 6000000000LL);
    hashtab_clear(h);
    EXPECT_EQ(hashtab_getsize(h), 0);
    EXPECT_NE(hashtab_lookuplong(h, gensym("Delay"), &value), 0);
    hashtab_chuck(h);
    EXPECT_EQ(object_valid(h), 0);
}

TEST_F(HostCoreContainers, AtomarrayFreesHeldObjectsOnlyWhenAsked)
{
    // With flag 0 the held object outlives the array; with flag 1 it is freed along with it.
    for (long flags : {0L, 1L}) {
        SCOPED_TRACE(flags);
        string_object *held = string_new("held");
        atom a[2];
        atom_setlong(&a[0], 4);
        atom_setobj(&a[1], held);
        atomarray *arr = atomarray_new(2, a);
        atomarray_flags(arr, flags);
        // Reuses the caller's a[0] after the array was built. The array's first atom must still
        // read 4, which shows that it holds its own copy.
        atom_setsym(&a[0], gensym("tail"));
        EXPECT_EQ(atomarray_appendatom(arr, &a[0]), 0);
        long count = 0;
        atom *atoms = nullptr;
        ASSERT_EQ(atomarray_getatoms(arr, &count, &atoms), 0);
        ASSERT_EQ(count, 3);
        EXPECT_EQ(atom_getlong(&atoms[0]), 4);
        EXPECT_EQ(atom_getobj(&atoms[1]), held);
        EXPECT_EQ(atom_getsym(&atoms[2]), gensym("tail"));
        object_free(arr);
        EXPECT_EQ(object_valid(held), flags ? 0 : 1);
        object_free(held);
    }
    atomarray *empty = atomarray_new(0, nullptr);
    // Starts at -1 so that the 0 below proves the call wrote the count.
    long count = -1;
    atom *atoms = nullptr;
    EXPECT_EQ(atomarray_getatoms(empty, &count, &atoms), 0);
    EXPECT_EQ(count, 0);
    object_free(empty);
}

TEST_F(HostCoreContainers, StringKeepsItsOwnCopy)
{
    char text[] = "Acme Delay";
    string_object *s = string_new(text);
    // Changes the caller's buffer after construction; the string object must not follow.
    text[0] = 'X';
    EXPECT_STREQ(string_getptr(s), "Acme Delay");
    EXPECT_EQ(object_classname(s), gensym("string"));
    object_free(s);
    // A null text gives an empty string, not a null pointer.
    string_object *empty = string_new(nullptr);
    EXPECT_STREQ(string_getptr(empty), "");
    object_free(empty);
}

}  // namespace
