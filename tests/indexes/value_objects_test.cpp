// Dictionaries, lists and strings are kept in a set of their own until a call
// needs a full record for one: every call must treat them as it treats any
// other object, and the set must agree with a plain one.
#include <random>
#include <set>
#include <vector>

#include "host/containers.h"
#include "host/dictionaries.h"
#include "host/embed.h"
#include "host/objects.h"
#include "host/symbols.h"
#include "support/testsupport.h"

namespace {

template <typename Fn>
method as_method(Fn fn)
{
    return reinterpret_cast<method>(reinterpret_cast<void (*)(void)>(fn));
}

TEST(ValueObjects, LiveAndFreedAgreeWithAPlainSet)
{
    host_init();
    for (unsigned seed : {3u, 17u, 2024u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::vector<void *> live;
        std::set<void *> freed;   // freed and not handed out again
        auto make = [&](unsigned kind) -> void * {
            switch (kind % 3) {
            case 0: return dictionary_new();
            case 1: return string_new("s");
            default: return linklist_new();
            }
        };
        for (int step = 0; step < 6000; ++step) {
            // Grow to a few thousand, then shrink, so that the set both grows
            // and closes long runs of removed entries.
            bool grow = step < 3000 ? random() % 4 != 0 : random() % 4 == 0;
            if (grow || live.empty()) {
                void *obj = make(unsigned(random()));
                ASSERT_NE(obj, nullptr);
                freed.erase(obj);
                live.push_back(obj);
            } else {
                size_t index = random() % live.size();
                void *obj = live[index];
                live[index] = live.back();
                live.pop_back();
                object_free(obj);
                freed.insert(obj);
            }
            if (step % 500 == 0) {
                for (void *obj : live)
                    ASSERT_EQ(object_valid(obj), 1);
                for (void *obj : freed)
                    ASSERT_EQ(object_valid(obj), 0);
            }
        }
        for (void *obj : live) {
            ASSERT_EQ(object_valid(obj), 1);
            object_free(obj);
            ASSERT_EQ(object_valid(obj), 0);
        }
    }
}

struct listener {
    object ob;
    int calls;
    void *last_sender;
};

void *listener_notify(listener *self, symbol *, symbol *, void *sender, void *)
{
    self->calls++;
    self->last_sender = sender;
    return nullptr;
}

TEST(ValueObjects, ADictionaryTakesAttributesListenersAndOutletsAsAnyObject)
{
    host_init();
    host_class *cls = class_new("valuelistener", nullptr, nullptr, sizeof(listener), nullptr, ARG_END);
    class_addmethod(cls, as_method(listener_notify), "notify", ARG_CANT, ARG_END);
    symbol *size = gensym("size");

    dictionary *d = dictionary_new();
    EXPECT_EQ(object_classname(d), gensym("dictionary"));
    EXPECT_EQ(object_notify(d, gensym("early"), nullptr), 0) << "a live object without listeners";
    EXPECT_EQ(object_attr_getlong(d, size), 0);
    EXPECT_EQ(object_attr_setlong(d, size, 12), 0);
    EXPECT_EQ(object_attr_getlong(d, size), 12);
    EXPECT_EQ(object_valid(d), 1);
    EXPECT_EQ(object_classname(d), gensym("dictionary"));
    EXPECT_EQ(dictionary_appendlong(d, gensym("k"), 4), 0) << "still a dictionary";

    auto *l = static_cast<listener *>(object_alloc(cls));
    string_object *s = string_new("sender");
    ASSERT_EQ(object_attach_byptr_register(l, s, gensym("nobox")), s);
    EXPECT_EQ(object_notify(s, gensym("changed"), nullptr), 0);
    EXPECT_EQ(l->calls, 1);
    EXPECT_EQ(l->last_sender, s);
    EXPECT_EQ(object_detach_byptr(l, s), 0);
    EXPECT_EQ(object_notify(s, gensym("changed"), nullptr), 0);
    EXPECT_EQ(l->calls, 1);

    // Freed while attached: its listener is never called for it again.
    ASSERT_EQ(object_attach_byptr_register(l, d, gensym("nobox")), d);
    object_free(d);
    EXPECT_EQ(object_valid(d), 0);
    EXPECT_NE(object_notify(d, gensym("changed"), nullptr), 0);
    EXPECT_EQ(l->calls, 1);

    linklist *owner = linklist_new();
    EXPECT_NE(outlet_new(owner, nullptr), nullptr);
    object_free(owner);
    EXPECT_EQ(object_valid(owner), 0);
    object_free(s);
    object_free(l);
}

}  // namespace
