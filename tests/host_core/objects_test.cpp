/*
 * Tests the object system: classes, creation by name, messages, attributes, attachments with
 * notification, and outlets. A small probe class writes a line to a shared log whenever most of
 * its methods run, and the tests compare that log to check which calls were made and in what
 * order. Probes are numbered as they are created, so the expected lines depend on the order in
 * which a test makes them. Tests clear the log after setup when only the later calls matter.
 */
#include <string>
#include <vector>

#include "core_fixture.h"

namespace {

// The object header is the first member, so the address of a probe is also the address of its
// header.
struct probe {
    object ob;
    int id;
};

// What the probe methods saw, in call order.
std::vector<std::string> g_log;
// Set by the fixture before any probe is made; probe_new needs it because it receives only the
// creation arguments, not the class.
host_class *g_probe_class = nullptr;
// Raised before use, so the first probe gets id 1. The ids written into the expected logs count on
// a test starting from 0 here.
int g_next_id = 0;

void *probe_new(void *p1, void *p2)
{
    auto *self = static_cast<probe *>(object_alloc(g_probe_class));
    if (self)
        self->id = ++g_next_id;
    g_log.push_back("new " + std::to_string(reinterpret_cast<long>(p1)) + " " +
                    std::to_string(reinterpret_cast<long>(p2)));
    return self;
}

void probe_free(probe *self)
{
    g_log.push_back("free " + std::to_string(self->id));
}

// Receives the message name and all atoms, so one function could serve several messages. Atoms 3
// and 4 sent to probe 1 as "list" are logged as "list 1 3 4".
void *probe_gimme(probe *self, symbol *message, long count, atom *atoms)
{
    std::string entry = std::string(message->name) + " " + std::to_string(self->id);
    for (long i = 0; i < count; ++i)
        entry += " " + std::to_string(atom_getlong(atoms + i));
    g_log.push_back(entry);
    return nullptr;
}

void *probe_bang(probe *self)
{
    g_log.push_back("bang " + std::to_string(self->id));
    return nullptr;
}

// The pointers carry plain integers, which shows that a native method gets its arguments and
// returns its result unchanged.
void *probe_add(probe *, void *a, void *b)
{
    return reinterpret_cast<void *>(reinterpret_cast<long>(a) + reinterpret_cast<long>(b));
}

// The line starts with the listener's id and names the sender's after "from". The cast requires
// the sender to be a probe.
void *probe_notify(probe *self, symbol *sender_name, symbol *message, void *sender, void *data)
{
    (void)sender_name;
    g_log.push_back("notify " + std::to_string(self->id) + " " + message->name + " from " +
                    std::to_string(static_cast<probe *>(sender)->id) + " " +
                    std::to_string(reinterpret_cast<long>(data)));
    return nullptr;
}

class HostCoreObjects : public coretest::HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        g_probe_class = class_new("probe", method_cast(probe_new), method_cast(probe_free),
                                  sizeof(probe), nullptr, ARG_END);
        // An ASSERT, so that the methods below are not added to a null class.
        ASSERT_NE(g_probe_class, nullptr);
        class_addmethod(g_probe_class, method_cast(probe_gimme), "list", ARG_GIMME, ARG_END);
        class_addmethod(g_probe_class, method_cast(probe_bang), "bang", ARG_END);
        class_addmethod(g_probe_class, method_cast(probe_add), "add", ARG_CANT, ARG_END);
        class_addmethod(g_probe_class, method_cast(probe_notify), "notify", ARG_CANT, ARG_END);
        ASSERT_EQ(class_register(gensym("box"), g_probe_class), 0);
    }

    // Creates through the registered name rather than object_alloc, so that probe_new runs and
    // assigns an id. The unused argument slots are filled with null.
    probe *make()
    {
        return static_cast<probe *>(object_new_imp(gensym("box"), gensym("probe"), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr));
    }
};

TEST_F(HostCoreObjects, CreationFindsTheClassAndPassesArguments)
{
    EXPECT_EQ(class_findbyname(gensym("box"), gensym("probe")), g_probe_class);
    EXPECT_EQ(class_findbyname(gensym("nobox"), gensym("probe")), nullptr);
    // The right class name in the wrong namespace gives null. The log checked below holds a single
    // line, so this attempt must not have reached probe_new either.
    EXPECT_EQ(object_new_imp(gensym("nobox"), gensym("probe"), nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);

    void *obj = object_new_imp(gensym("box"), gensym("probe"), reinterpret_cast<void *>(7),
                               reinterpret_cast<void *>(9), nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(g_log, std::vector<std::string>{"new 7 9"});
    EXPECT_EQ(object_valid(obj), 1);
    EXPECT_EQ(object_classname(obj), gensym("probe"));
    object_free(obj);
    EXPECT_EQ(g_log.back(), "free 1");
    // The pointer is only asked about after the free, not read through; a freed object must be
    // reported as invalid.
    EXPECT_EQ(object_valid(obj), 0);
    object_free(nullptr);
}

TEST_F(HostCoreObjects, MessagesReachGimmeNoArgumentAndNativeMethods)
{
    probe *p = make();
    atom args[2];
    atom_setlong(&args[0], 3);
    atom_setlong(&args[1], 4);
    g_log.clear();
    EXPECT_EQ(object_sendmessage(p, gensym("list"), 2, args), 0);
    // The bang method takes no arguments: the two atoms are dropped and the message still
    // succeeds.
    EXPECT_EQ(object_sendmessage(p, gensym("bang"), 2, args), 0);
    EXPECT_EQ(object_sendmessage(p, gensym("list"), 0, nullptr), 0);
    // An unknown message returns an error and leaves no line in the log.
    EXPECT_NE(object_sendmessage(p, gensym("missing"), 0, nullptr), 0);
    EXPECT_EQ(g_log, (std::vector<std::string>{"list 1 3 4", "bang 1", "list 1"}));

    void *sum = object_method_imp(p, gensym("add"), reinterpret_cast<void *>(20),
                                  reinterpret_cast<void *>(22), nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr);
    // 20 + 22 come back as the pointer value 42. An unknown method returns null instead.
    EXPECT_EQ(reinterpret_cast<long>(sum), 42);
    EXPECT_EQ(object_method_imp(p, gensym("missing"), nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr),
              nullptr);
    object_free(p);
    // A freed object has no methods left.
    EXPECT_EQ(object_method_imp(p, gensym("add"), nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr),
              nullptr);
}

TEST_F(HostCoreObjects, AttributesAreKeptPerObject)
{
    probe *a = make();
    probe *b = make();
    symbol *mode = gensym("mode");
    // The class declares no such attribute, and one that was never set reads as 0.
    EXPECT_EQ(object_attr_getlong(a, mode), 0);
    // The value needs more than 32 bits; cut to 32 it would read back as 705032705. Its low byte
    // is 1, which is what the char getter must return.
    EXPECT_EQ(object_attr_setlong(a, mode, 5000000001LL), 0);
    EXPECT_EQ(object_attr_setlong(b, mode, 2), 0);
    EXPECT_EQ(object_attr_getlong(a, mode), 5000000001LL);
    EXPECT_EQ(object_attr_getlong(b, mode), 2);
    EXPECT_EQ(object_attr_getchar(a, mode), char(5000000001LL & 0xFF));
    EXPECT_EQ(object_attr_getchar(b, mode), 2);
    object_free(a);
    object_free(b);
    EXPECT_NE(object_attr_setlong(a, mode, 1), 0);
}

TEST_F(HostCoreObjects, NotifyCallsListenersInAttachOrderOnce)
{
    probe *sender = make();
    probe *first = make();
    probe *second = make();
    probe *third = make();
    // The ids are sender 1, first 2, second 3 and third 4. Attaching second, first, second, third
    // must notify 3, 2, 4: the repeated attach succeeds but neither adds a call nor moves the
    // listener.
    EXPECT_EQ(object_attach_byptr_register(second, sender, gensym("nobox")), sender);
    EXPECT_EQ(object_attach_byptr_register(first, sender, gensym("nobox")), sender);
    EXPECT_EQ(object_attach_byptr_register(second, sender, gensym("nobox")), sender);
    EXPECT_EQ(object_attach_byptr_register(third, sender, gensym("nobox")), sender);
    g_log.clear();
    EXPECT_EQ(object_notify(sender, gensym("changed"), reinterpret_cast<void *>(5)), 0);
    EXPECT_EQ(g_log, (std::vector<std::string>{"notify 3 changed from 1 5",
                                               "notify 2 changed from 1 5",
                                               "notify 4 changed from 1 5"}));

    EXPECT_EQ(object_detach_byptr(first, sender), 0);
    // One detach is enough even for a listener attached twice elsewhere in the order, and
    // detaching again is an error.
    EXPECT_NE(object_detach_byptr(first, sender), 0);
    // Freeing a listener also ends its attachment, so only second, with id 3, hears the next
    // message.
    object_free(third);
    g_log.clear();
    object_notify(sender, gensym("again"), nullptr);
    EXPECT_EQ(g_log, (std::vector<std::string>{"notify 3 again from 1 0"}));

    // Freeing the sender ends its attachments; the listener stays usable.
    object_free(sender);
    EXPECT_NE(object_notify(sender, gensym("gone"), nullptr), 0);
    EXPECT_EQ(object_valid(second), 1);
    object_free(first);
    object_free(second);
}

// A listener that frees itself and a later listener while it is notified:
// the dispatch goes on with the rest and never calls the freed one.
probe *g_victim = nullptr;
void *probe_notify_and_free(probe *self, symbol *, symbol *, void *, void *)
{
    // Logged before the free, so this line comes ahead of the victim's own "free" line.
    g_log.push_back("freeing " + std::to_string(self->id));
    object_free(g_victim);
    return nullptr;
}

TEST_F(HostCoreObjects, ListenerFreedDuringDispatchIsNotCalled)
{
    // This class has no constructor, so the object is allocated directly and its id set by hand.
    // It uses the probe struct because the notify method reads that id.
    host_class *cls = class_new("freer", nullptr, nullptr, sizeof(probe), nullptr, ARG_END);
    class_addmethod(cls, method_cast(probe_notify_and_free), "notify", ARG_CANT, ARG_END);
    probe *sender = make();
    auto *freer = static_cast<probe *>(object_alloc(cls));
    freer->id = 100;
    g_victim = make();
    probe *last = make();
    // The order matters: the freer must come before the victim so that the victim dies before its
    // turn, and the last listener shows that dispatch continues past the gap.
    object_attach_byptr_register(freer, sender, gensym("nobox"));
    object_attach_byptr_register(g_victim, sender, gensym("nobox"));
    object_attach_byptr_register(last, sender, gensym("nobox"));
    g_log.clear();
    object_notify(sender, gensym("m"), nullptr);
    // The sender is 1, the victim 2 and the last probe 3. No "notify 2" may appear.
    EXPECT_EQ(g_log, (std::vector<std::string>{"freeing 100", "free 2", "notify 3 m from 1 0"}));
    object_free(freer);
    object_free(last);
    object_free(sender);
}

TEST_F(HostCoreObjects, OutletsCountFromTheRightmostMadeLast)
{
    probe *p = make();
    outlet *made_first = outlet_new(p, nullptr);
    outlet *made_second = outlet_new(p, nullptr);
    struct sent {
        void *owner;
        long index;
        symbol *selector;
        long count;
        long long first;
    };
    std::vector<sent> out;
    // Nothing is delivered (and nothing breaks) before a listener is set.
    outlet_list(made_first, nullptr, 0, nullptr);
    // The lambda captures nothing so that it can convert to a C function pointer; the vector
    // reaches it through the context argument instead. A message without atoms would record -1 as
    // its first value.
    host_object_set_outlet_listener(
        p,
        [](void *ctx, void *owner, long index, symbol *selector, long count, const atom *atoms) {
            static_cast<std::vector<sent> *>(ctx)->push_back(
                {owner, index, selector, count, count ? atom_getlong(atoms) : -1});
        },
        &out);
    atom a;
    atom_setlong(&a, 11);
    outlet_list(made_first, nullptr, 1, &a);
    outlet_anything(made_second, gensym("plug_vst"), 1, &a);
    // Two entries, not three: the list sent before the listener was set is not kept for later
    // delivery.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].owner, p);
    // The outlet made first has index 1 and the one made last index 0. A plain list arrives with a
    // null selector, while outlet_anything passes its own.
    EXPECT_EQ(out[0].index, 1);
    EXPECT_EQ(out[0].selector, nullptr);
    EXPECT_EQ(out[0].first, 11);
    EXPECT_EQ(out[1].index, 0);
    EXPECT_EQ(out[1].selector, gensym("plug_vst"));
    EXPECT_EQ(out[1].count, 1);
    object_free(p);
}

}  // namespace
