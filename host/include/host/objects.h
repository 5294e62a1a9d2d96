// Object classes, objects, attributes, notifications and outlets.
#pragma once

#include "host/atoms.h"
#include "host/types.h"

extern "C" {
#pragma GCC visibility push(default)

// Every host object begins with this header. Module structures embed it as
// their first member; its contents belong to the host.
struct object {
    host_class *cls;
    void *host;   // host-private bookkeeping
};

struct outlet;

// Argument type codes for class_addmethod.
enum {
    ARG_END = 0,     // end of the type list; a method with only this takes no arguments
    ARG_GIMME = 8,   // handler(self, symbol *message, long count, atom *atoms)
    ARG_CANT = 9,    // native call only: handler(self, p1, ..., p8), pointer-sized arguments
};

// new_fn and free_fn: void *new_fn(void) and void free_fn(object *self).
host_class *class_new(const char *name, method new_fn, method free_fn, long size,
                      method menu_fn, long arg_type, ...);
// Adds a message handler; the variadic list holds type codes ending in ARG_END
// (a single ARG_END for a message without arguments).
host_err class_addmethod(host_class *cls, method fn, const char *name, ...);
// Namespaces: "box" (patch objects) and "nobox" (hidden classes).
host_err class_register(symbol *name_space, host_class *cls);
host_class *class_findbyname(symbol *name_space, symbol *name);

// Allocates a zeroed instance of cls (size bytes), header filled in.
void *object_alloc(host_class *cls);
// Creates an instance of a registered class through its creation routine.
void *object_new_imp(void *name_space, void *class_name, void *p1, void *p2,
                     void *p3, void *p4, void *p5, void *p6, void *p7, void *p8);
// Frees any host object (dictionaries, lists, strings, ... and module
// objects): calls the class's free routine, detaches it from everything it
// listens to, drops calls queued for it. Accepts none.
void object_free(void *obj);
// Calls a method by name with native arguments (ARG_CANT or any method);
// gives what the method gives, none when the object lacks the method.
void *object_method_imp(void *obj, void *message, void *p1, void *p2, void *p3,
                        void *p4, void *p5, void *p6, void *p7, void *p8);
// Sends a message with atom arguments, as a patch does: ARG_GIMME handlers get
// (self, message, count, atoms); handlers without arguments get (self).
// 0 when the object has the method.
host_err object_sendmessage(void *obj, symbol *message, long count, atom *atoms);
// 1 when obj is a live host object (not freed).
long object_valid(void *obj);
symbol *object_classname(void *obj);

// Attributes (host-side storage by name; created on first set).
long long object_attr_getlong(void *obj, symbol *attr);
host_err object_attr_setlong(void *obj, symbol *attr, long long value);
char object_attr_getchar(void *obj, symbol *attr);

// Registers sender under its own name in name_space and makes listener a
// listener of it. Attaching twice is one attachment.
void *object_attach_byptr_register(void *listener, void *sender, symbol *name_space);
host_err object_detach_byptr(void *listener, void *sender);
// Calls, at once and on the calling thread, the "notify" method of every
// listener of sender with (listener, sender name, message, sender, data).
host_err object_notify(void *sender, symbol *message, void *data);

// Outlets: each new outlet goes to the left of those made before it, so the
// last made has index 0.
outlet *outlet_new(void *owner, const char *type);
void *outlet_anything(outlet *o, symbol *selector, short count, atom *atoms);
void *outlet_list(outlet *o, symbol *selector, short count, atom *atoms);

#pragma GCC visibility pop
}  // extern "C"

// A routine of any signature as the generic method that class_new and
// class_addmethod store; the host casts it back to what it was when it calls
// it. Going through void (*)(void) tells the compiler that the cast is meant.
template <typename Fn>
inline method method_cast(Fn *fn)
{
    return reinterpret_cast<method>(reinterpret_cast<void (*)(void)>(fn));
}
