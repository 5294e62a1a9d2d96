/*
 * Tests symbols and atoms, the basic values of the host interface. Symbols are interned, so equal
 * texts must give the same pointer even when several threads ask at once. Atoms carry a type and a
 * value, and the tests read each kind through every getter to fix what a mismatched read returns.
 * The last test checks that an atom holding a freed dictionary is no longer taken for one.
 */
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"

namespace {

TEST(HostCoreSymbols, EqualTextsGiveOneSymbolAcrossThreads)
{
    constexpr int kThreads = 4;
    constexpr int kNames = 500;
    // Sized in advance, and each thread writes only to its own row, so the results need no lock.
    std::vector<std::vector<symbol *>> seen(kThreads, std::vector<symbol *>(kNames));
    // Holds the threads back until all are created, so that they start interning at nearly the
    // same time.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            // Each thread walks the names in its own order, so that first
            // interning races between threads.
            for (int i = 0; i < kNames; ++i) {
                // Even threads go from 0 to 499 and odd ones from 499 to 0. Results are stored by
                // name number, so the rows can be compared directly.
                int n = t % 2 ? kNames - 1 - i : i;
                seen[t][n] = gensym(("name" + std::to_string(n)).c_str());
            }
        });
    }
    go.store(true);
    for (auto &th : threads)
        th.join();
    for (int n = 0; n < kNames; ++n) {
        std::string text = "name" + std::to_string(n);
        symbol *s = gensym(text.c_str());
        EXPECT_STREQ(s->name, text.c_str());
        for (int t = 0; t < kThreads; ++t)
            ASSERT_EQ(seen[t][n], s) << text;
    }
    // One name is a prefix of the other, so the whole text must be compared.
    EXPECT_NE(gensym("name1"), gensym("name10"));
}

TEST(HostCoreSymbols, EmptyAndCommonSymbols)
{
    symbol *empty = gensym("");
    EXPECT_STREQ(empty->name, "");
    // Null is accepted and gives the empty symbol.
    EXPECT_EQ(gensym(nullptr), empty);
    common_symbols *c = common_symbols_gettable();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, common_symbols_gettable());
    EXPECT_EQ(c->empty, empty);
    EXPECT_EQ(c->notify, gensym("notify"));
    EXPECT_EQ(c->nobox, gensym("nobox"));
    EXPECT_EQ(c->box, gensym("box"));
    EXPECT_EQ(c->jsonreader, gensym("jsonreader"));
    EXPECT_EQ(c->parse, gensym("parse"));
    EXPECT_EQ(c->write, gensym("write"));
    EXPECT_NE(c->application, empty);
}

TEST(HostCoreAtoms, ConversionsBetweenTypes)
{
    symbol *word = gensym("word");
    int marker = 0;
    atom a;
    struct row {
        const char *what;
        // A plain function pointer: the lambdas cannot capture, so the symbol and the object are
        // passed in.
        void (*set)(atom *, symbol *, void *);
        long type;
        long long as_long;
        double as_float;
        bool is_word;
        bool is_obj;
    };
    // Floats are cut toward zero, -2.75 to -2 rather than -3, and 1e300 is held at INT64_MAX.
    // Symbols and objects read as 0.
    const row rows[] = {
        {"long", [](atom *x, symbol *, void *) { atom_setlong(x, 5000000000LL); }, ATOM_LONG,
         5000000000LL, 5e9, false, false},
        {"float", [](atom *x, symbol *, void *) { atom_setfloat(x, -2.75); }, ATOM_FLOAT, -2, -2.75,
         false, false},
        {"huge float", [](atom *x, symbol *, void *) { atom_setfloat(x, 1e300); }, ATOM_FLOAT,
         INT64_MAX, 1e300, false, false},
        {"symbol", [](atom *x, symbol *s, void *) { atom_setsym(x, s); }, ATOM_SYMBOL, 0, 0.0, true,
         false},
        {"object", [](atom *x, symbol *, void *o) { atom_setobj(x, o); }, ATOM_OBJECT, 0, 0.0, false,
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        r.set(&a, word, &marker);
        EXPECT_EQ(atom_gettype(&a), r.type);
        EXPECT_EQ(atom_getlong(&a), r.as_long);
        EXPECT_DOUBLE_EQ(atom_getfloat(&a), r.as_float);
        // A getter of the wrong kind gives the empty symbol or, for objects, null.
        EXPECT_EQ(atom_getsym(&a), r.is_word ? word : gensym(""));
        EXPECT_EQ(atom_getobj(&a), r.is_obj ? static_cast<void *>(&marker) : nullptr);
        EXPECT_EQ(atomisdictionary(&a), 0);
    }
    // NaN has no integer value, and a bare C++ cast would be undefined, so 0 is the fixed result.
    atom_setfloat(&a, NAN);
    EXPECT_EQ(atom_getlong(&a), 0);
}

TEST(HostCoreAtoms, DictionaryCheckNeedsALiveDictionary)
{
    host_init();
    dictionary *d = dictionary_new();
    linklist *l = linklist_new();
    atom a;
    atom_setobj(&a, d);
    EXPECT_EQ(atomisdictionary(&a), 1);
    atom_setobj(&a, l);
    EXPECT_EQ(atomisdictionary(&a), 0);
    object_free(d);
    object_free(l);
    // The address is the same as in the first check; only the dictionary's death changes the
    // answer.
    atom_setobj(&a, d);
    EXPECT_EQ(atomisdictionary(&a), 0);
}

}  // namespace
