// Classes, objects, attributes, the notify/attach registry and outlets.
//
// Every live object has a record in one registry guarded by a recursive
// mutex. object_notify holds that mutex for the whole dispatch, and
// object_free takes it to mark the object as going away before its free
// routine runs, so a listener freed on one thread is never called by a
// notification on another once object_free has begun, let alone returned.
//
// The host's value objects (dictionaries, lists, strings, ...) are made and
// freed once per record read, and never listen, send or own outlets. They
// are kept in a plain set of pointers instead, which costs no allocation per
// object; one is moved into the registry on the first call that needs a
// record (an attribute set, an attachment, an outlet), so every call behaves
// as it does for any other object.
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "core.h"

struct host_class {
    symbol *name = nullptr;
    method new_fn = nullptr;
    method free_fn = nullptr;
    long size = 0;
    struct entry {
        method fn;
        long kind;   // ARG_GIMME, ARG_CANT or ARG_END (no arguments)
    };
    std::unordered_map<symbol *, entry> methods;
    hostcore::attr_hook attr_hook = nullptr;
    bool value_class = false;   // instances start in the value set
};

struct outlet {
    void *owner;
    size_t position;   // 0 for the first made
};

namespace {

struct object_record {
    host_class *cls = nullptr;
    bool dying = false;                        // object_free has begun
    std::unordered_map<symbol *, long long> attrs;
    std::vector<void *> listeners;             // attach order
    std::vector<void *> listening_to;
    symbol *registered_name = nullptr;
    std::vector<std::unique_ptr<outlet>> outlets;
    host_outlet_fn outlet_fn = nullptr;
    void *outlet_ctx = nullptr;
};

struct registry {
    std::recursive_mutex mutex;
    std::unordered_map<void *, object_record> live;
    std::unordered_map<outlet *, void *> outlets;   // outlet -> owner
    std::unordered_map<symbol *, std::unordered_map<symbol *, host_class *>> classes;
    std::vector<std::unique_ptr<host_class>> all_classes;   // classes live for the process
    unsigned long long next_name = 1;
};

// Never destroyed: other threads may still free or notify during exit.
registry &reg()
{
    static registry *r = new registry;
    return *r;
}

typedef std::lock_guard<std::recursive_mutex> reg_lock;

// The live value objects not yet moved into the registry: an open-addressing
// set of pointers (linear probing, no tombstones), under a lock of its own.
// When both locks are taken, the registry's comes first.
class value_set {
public:
    // False (and obj not entered) only when the table cannot grow.
    bool insert(void *obj)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if ((count_ + 1) * 2 > slots_.size() && !grow())
            return false;
        slots_[probe(obj)] = obj;
        ++count_;
        return true;
    }

    bool contains(void *obj)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return !slots_.empty() && slots_[probe(obj)] == obj;
    }

    // Removes obj; true when it was there, so one caller alone wins it.
    bool take(void *obj)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slots_.empty())
            return false;
        size_t hole = probe(obj);
        if (slots_[hole] != obj)
            return false;
        slots_[hole] = nullptr;
        --count_;
        // Moves back the entries after the hole that could not be found
        // past it any more.
        size_t mask = slots_.size() - 1;
        for (size_t i = (hole + 1) & mask; slots_[i]; i = (i + 1) & mask) {
            size_t home = home_of(slots_[i]);
            bool reachable = hole <= i ? home <= hole || home > i : home <= hole && home > i;
            if (reachable) {
                slots_[hole] = slots_[i];
                slots_[i] = nullptr;
                hole = i;
            }
        }
        return true;
    }

private:
    size_t home_of(void *obj) const
    {
        // Fibonacci hashing of the address; the low bits are alignment.
        uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(obj)) * 0x9E3779B97F4A7C15ull;
        return size_t(key >> shift_);
    }

    // The slot that holds obj, or the empty slot where it would go.
    size_t probe(void *obj) const
    {
        size_t mask = slots_.size() - 1;
        size_t i = home_of(obj);
        while (slots_[i] && slots_[i] != obj)
            i = (i + 1) & mask;
        return i;
    }

    bool grow()
    {
        std::vector<void *> old;
        old.swap(slots_);
        size_t size = old.empty() ? 64 : old.size() * 2;
        try {
            slots_.assign(size, nullptr);
        } catch (const std::bad_alloc &) {
            slots_.swap(old);
            return false;
        }
        shift_ = 64;
        for (size_t s = size; s > 1; s >>= 1)
            --shift_;
        for (void *obj : old)
            if (obj)
                slots_[probe(obj)] = obj;
        return true;
    }

    std::mutex mutex_;
    std::vector<void *> slots_;   // a power of two in size, or empty
    size_t count_ = 0;
    unsigned shift_ = 64;
};

// Never destroyed, as the registry.
value_set &values()
{
    static value_set *v = new value_set;
    return *v;
}

// The record of a live object, or none. Call with the mutex held.
object_record *find_record(void *obj)
{
    auto &live = reg().live;
    auto found = live.find(obj);
    return found == live.end() ? nullptr : &found->second;
}

// As find_record, but a live value object is first moved into the registry.
// Mutex held.
object_record *record_for_use(void *obj)
{
    if (object_record *rec = find_record(obj))
        return rec;
    // Taken first, so that a free on another thread either wins it or,
    // once the record is there, waits for this lock.
    if (!obj || !values().take(obj))
        return nullptr;
    object_record *rec = nullptr;
    try {
        rec = &reg().live[obj];
    } catch (const std::bad_alloc &) {
        values().insert(obj);   // it stays a value object
        return nullptr;
    }
    rec->cls = static_cast<object *>(obj)->cls;
    static_cast<object *>(obj)->host = rec;
    return rec;
}

// The class of a live value object still outside the registry, or none. Mutex held.
host_class *value_class_of(void *obj)
{
    return obj && values().contains(obj) ? static_cast<object *>(obj)->cls : nullptr;
}

void remove_from(std::vector<void *> &list, void *item)
{
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == item) {
            list.erase(it);
            return;
        }
    }
}

// Ends every attachment of obj, as listener and as sender. Mutex held.
void detach_all(void *obj, object_record &rec)
{
    for (void *sender : rec.listening_to) {
        if (object_record *s = find_record(sender))
            remove_from(s->listeners, obj);
    }
    rec.listening_to.clear();
    for (void *listener : rec.listeners) {
        if (object_record *l = find_record(listener))
            remove_from(l->listening_to, obj);
    }
    rec.listeners.clear();
}

// Looks up a method of a live object; none when absent. Mutex held.
const host_class::entry *find_method(void *obj, symbol *name)
{
    object_record *rec = find_record(obj);
    host_class *cls = rec ? rec->cls : value_class_of(obj);
    if (!cls)
        return nullptr;
    auto found = cls->methods.find(name);
    return found == cls->methods.end() ? nullptr : &found->second;
}

// Routines are stored as one generic pointer type and called as what they
// were registered as; going through void(*)(void) says so to the compiler.
template <typename To, typename From>
To fn_cast(From fn)
{
    return reinterpret_cast<To>(reinterpret_cast<void (*)(void)>(fn));
}

typedef void *(*native9)(void *, void *, void *, void *, void *, void *, void *, void *, void *);
typedef void *(*native8)(void *, void *, void *, void *, void *, void *, void *, void *);
typedef void *(*gimme_fn)(void *, symbol *, long, atom *);
typedef void *(*noarg_fn)(void *);
typedef void *(*notify_fn)(void *, symbol *, symbol *, void *, void *);
typedef void (*free_routine)(void *);

void *deliver(outlet *o, symbol *selector, short count, atom *atoms)
{
    if (!o)
        return nullptr;
    host_outlet_fn fn = nullptr;
    void *ctx = nullptr;
    void *owner = nullptr;
    long index = 0;
    {
        reg_lock lock(reg().mutex);
        auto found = reg().outlets.find(o);
        if (found == reg().outlets.end())
            return nullptr;
        owner = found->second;
        object_record *rec = find_record(owner);
        if (!rec)
            return nullptr;
        index = long(rec->outlets.size() - 1 - o->position);
        fn = rec->outlet_fn;
        ctx = rec->outlet_ctx;
    }
    if (fn)
        fn(ctx, owner, index, selector, count > 0 && atoms ? count : 0, atoms);
    return nullptr;
}

}  // namespace

host_class *class_new(const char *name, method new_fn, method free_fn, long size,
                      method menu_fn, long arg_type, ...)
{
    (void)menu_fn;
    (void)arg_type;   // creation arguments reach the creation routine as given
    if (!name || size < 0)
        return nullptr;
    auto cls = std::make_unique<host_class>();
    cls->name = gensym(name);
    cls->new_fn = new_fn;
    cls->free_fn = free_fn;
    cls->size = size;
    reg_lock lock(reg().mutex);
    reg().all_classes.push_back(std::move(cls));
    return reg().all_classes.back().get();
}

host_err class_addmethod(host_class *cls, method fn, const char *name, ...)
{
    if (!cls || !fn || !name)
        return HOST_ERR_GENERIC;
    va_list ap;
    va_start(ap, name);
    int first = va_arg(ap, int);
    // The rest of the list only describes typed arguments, which are all
    // passed natively; read it to its end, but never far.
    for (int code = first, n = 0; code != ARG_END && n < 16; ++n)
        code = va_arg(ap, int);
    va_end(ap);
    long kind = first == ARG_GIMME ? ARG_GIMME : first == ARG_END ? ARG_END : ARG_CANT;
    reg_lock lock(reg().mutex);
    cls->methods[gensym(name)] = host_class::entry{fn, kind};
    return HOST_ERR_NONE;
}

host_err class_register(symbol *name_space, host_class *cls)
{
    if (!name_space || !cls)
        return HOST_ERR_GENERIC;
    reg_lock lock(reg().mutex);
    reg().classes[name_space][cls->name] = cls;
    return HOST_ERR_NONE;
}

host_class *class_findbyname(symbol *name_space, symbol *name)
{
    reg_lock lock(reg().mutex);
    auto ns = reg().classes.find(name_space);
    if (ns == reg().classes.end())
        return nullptr;
    auto found = ns->second.find(name);
    return found == ns->second.end() ? nullptr : found->second;
}

void *object_alloc(host_class *cls)
{
    if (!cls)
        return nullptr;
    size_t size = size_t(cls->size) < sizeof(object) ? sizeof(object) : size_t(cls->size);
    object *obj = static_cast<object *>(calloc(1, size));
    if (!obj)
        return nullptr;
    obj->cls = cls;
    if (cls->value_class) {
        if (!values().insert(obj)) {
            free(obj);
            return nullptr;
        }
        return obj;
    }
    reg_lock lock(reg().mutex);
    object_record &rec = reg().live[obj];
    rec.cls = cls;
    obj->host = &rec;
    return obj;
}

void *object_new_imp(void *name_space, void *class_name, void *p1, void *p2, void *p3,
                     void *p4, void *p5, void *p6, void *p7, void *p8)
{
    host_class *cls = class_findbyname(static_cast<symbol *>(name_space),
                                       static_cast<symbol *>(class_name));
    if (!cls || !cls->new_fn)
        return nullptr;
    return fn_cast<native8>(cls->new_fn)(p1, p2, p3, p4, p5, p6, p7, p8);
}

// An unknown pointer or one already being freed is left alone.
void object_free(void *obj)
{
    if (!obj)
        return;
    // A value object taken from the set is this call's alone: no record, no
    // listener, no outlet; only calls queued for it may remain.
    if (values().take(obj)) {
        host_class *own = static_cast<object *>(obj)->cls;
        if (own && own->free_fn)
            fn_cast<free_routine>(own->free_fn)(obj);
        hostcore::defer_drop(obj);
        free(obj);
        return;
    }
    host_class *cls = nullptr;
    {
        reg_lock lock(reg().mutex);
        object_record *rec = find_record(obj);
        if (!rec || rec->dying)
            return;
        // From here on no notification reaches the object.
        rec->dying = true;
        cls = rec->cls;
    }
    if (cls && cls->free_fn)
        fn_cast<free_routine>(cls->free_fn)(obj);
    {
        reg_lock lock(reg().mutex);
        object_record *rec = find_record(obj);
        if (rec) {
            detach_all(obj, *rec);
            for (auto &o : rec->outlets)
                reg().outlets.erase(o.get());
            reg().live.erase(obj);
        }
        hostcore::defer_drop(obj);
    }
    free(obj);
}

void *object_method_imp(void *obj, void *message, void *p1, void *p2, void *p3, void *p4,
                        void *p5, void *p6, void *p7, void *p8)
{
    method fn = nullptr;
    {
        reg_lock lock(reg().mutex);
        const host_class::entry *m = find_method(obj, static_cast<symbol *>(message));
        if (!m)
            return nullptr;
        fn = m->fn;
    }
    return fn_cast<native9>(fn)(obj, p1, p2, p3, p4, p5, p6, p7, p8);
}

host_err object_sendmessage(void *obj, symbol *message, long count, atom *atoms)
{
    host_class::entry m{};
    {
        reg_lock lock(reg().mutex);
        const host_class::entry *found = find_method(obj, message);
        if (!found || found->kind == ARG_CANT)
            return HOST_ERR_GENERIC;
        m = *found;
    }
    if (m.kind == ARG_GIMME) {
        if (count < 0 || !atoms)
            count = 0;
        fn_cast<gimme_fn>(m.fn)(obj, message, count, count ? atoms : nullptr);
    } else {
        fn_cast<noarg_fn>(m.fn)(obj);
    }
    return HOST_ERR_NONE;
}

long object_valid(void *obj)
{
    if (!obj)
        return 0;
    if (values().contains(obj))
        return 1;
    reg_lock lock(reg().mutex);
    object_record *rec = find_record(obj);
    return rec && !rec->dying ? 1 : 0;
}

symbol *object_classname(void *obj)
{
    reg_lock lock(reg().mutex);
    object_record *rec = find_record(obj);
    host_class *cls = rec ? rec->cls : value_class_of(obj);
    return cls ? cls->name : gensym("");
}

long long object_attr_getlong(void *obj, symbol *attr)
{
    reg_lock lock(reg().mutex);
    object_record *rec = find_record(obj);
    if (!rec)
        return 0;
    auto found = rec->attrs.find(attr);
    return found == rec->attrs.end() ? 0 : found->second;
}

host_err object_attr_setlong(void *obj, symbol *attr, long long value)
{
    hostcore::attr_hook hook = nullptr;
    {
        reg_lock lock(reg().mutex);
        object_record *rec = attr ? record_for_use(obj) : nullptr;
        if (!rec)
            return HOST_ERR_GENERIC;
        rec->attrs[attr] = value;
        hook = rec->cls ? rec->cls->attr_hook : nullptr;
    }
    if (hook)
        hook(obj, attr, value);
    return HOST_ERR_NONE;
}

char object_attr_getchar(void *obj, symbol *attr)
{
    return static_cast<char>(object_attr_getlong(obj, attr));
}

void *object_attach_byptr_register(void *listener, void *sender, symbol *name_space)
{
    (void)name_space;   // the generated name is unique in every namespace
    reg_lock lock(reg().mutex);
    // Records of a live map never move, so the first stays valid while the
    // second is made.
    object_record *l = record_for_use(listener);
    object_record *s = l ? record_for_use(sender) : nullptr;
    if (!l || !s || l->dying || s->dying)
        return nullptr;
    if (!s->registered_name) {
        char name[64];
        snprintf(name, sizeof name, "u%llu", reg().next_name++);
        s->registered_name = gensym(name);
    }
    for (void *existing : s->listeners) {
        if (existing == listener)
            return sender;
    }
    s->listeners.push_back(listener);
    l->listening_to.push_back(sender);
    return sender;
}

host_err object_detach_byptr(void *listener, void *sender)
{
    reg_lock lock(reg().mutex);
    object_record *l = find_record(listener);
    object_record *s = find_record(sender);
    if (!l || !s)
        return HOST_ERR_GENERIC;
    size_t before = s->listeners.size();
    remove_from(s->listeners, listener);
    remove_from(l->listening_to, sender);
    return s->listeners.size() < before ? HOST_ERR_NONE : HOST_ERR_GENERIC;
}

// The mutex stays held across the calls, so that object_free on another
// thread waits for the dispatch and is never overtaken by it.
host_err object_notify(void *sender, symbol *message, void *data)
{
    symbol *notify = common_symbols_gettable()->notify;
    reg_lock lock(reg().mutex);
    object_record *s = find_record(sender);
    if (!s)
        return value_class_of(sender) ? HOST_ERR_NONE : HOST_ERR_GENERIC;   // no listeners yet
    symbol *sender_name = s->registered_name ? s->registered_name : gensym("");
    // A listener may attach, detach or free objects from its notify method.
    std::vector<void *> listeners = s->listeners;
    for (void *listener : listeners) {
        object_record *l = find_record(listener);
        if (!l || l->dying)
            continue;
        const host_class::entry *m = find_method(listener, notify);
        if (m)
            fn_cast<notify_fn>(m->fn)(listener, sender_name, message, sender, data);
    }
    return HOST_ERR_NONE;
}

outlet *outlet_new(void *owner, const char *type)
{
    (void)type;
    reg_lock lock(reg().mutex);
    object_record *rec = record_for_use(owner);
    if (!rec)
        return nullptr;
    auto o = std::make_unique<outlet>(outlet{owner, rec->outlets.size()});
    outlet *result = o.get();
    rec->outlets.push_back(std::move(o));
    reg().outlets[result] = owner;
    return result;
}

void *outlet_anything(outlet *o, symbol *selector, short count, atom *atoms)
{
    return deliver(o, selector, count, atoms);
}

void *outlet_list(outlet *o, symbol *selector, short count, atom *atoms)
{
    return deliver(o, selector, count, atoms);
}

void host_object_set_outlet_listener(void *obj, host_outlet_fn fn, void *ctx)
{
    reg_lock lock(reg().mutex);
    object_record *rec = record_for_use(obj);
    if (!rec)
        return;
    rec->outlet_fn = fn;
    rec->outlet_ctx = ctx;
}

namespace hostcore {

host_class *make_host_class(const char *name, long size, void (*free_fn)(object *self))
{
    return class_new(name, nullptr, fn_cast<method>(free_fn), size, nullptr, ARG_END);
}

host_class *make_value_class(const char *name, long size, void (*free_fn)(object *self))
{
    host_class *cls = make_host_class(name, size, free_fn);
    if (cls)
        cls->value_class = true;
    return cls;
}

void class_set_attr_hook(host_class *cls, attr_hook hook)
{
    if (!cls)
        return;
    reg_lock lock(reg().mutex);
    cls->attr_hook = hook;
}

}  // namespace hostcore
