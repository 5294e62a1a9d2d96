// Dictionaries in memory: ordered entries under symbol keys.
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "core.h"

using hostcore::dict_entry;

namespace {

// Records hold a handful of entries, where a linear search is the fastest;
// an index by key is built once a dictionary grows past this.
constexpr size_t kLinearEntries = 16;
constexpr size_t kFirstEntries = 6;

struct dict_impl {
    std::vector<dict_entry> entries;
    std::unordered_map<symbol *, size_t> index;
};

}  // namespace

// The contents live in the object's own allocation: a record read makes
// many small dictionaries.
struct dictionary {
    object ob;
    dict_impl *impl;   // in storage, or none once released
    alignas(dict_impl) unsigned char storage[sizeof(dict_impl)];
};

namespace {

void release_value(dict_entry &e)
{
    if (e.kind == hostcore::ENTRY_ATOMARRAY || e.kind == hostcore::ENTRY_DICTIONARY)
        object_free(e.obj);
    e.obj = nullptr;
}

void dictionary_release(object *self)
{
    auto *d = reinterpret_cast<dictionary *>(self);
    dict_impl *impl = d->impl;
    d->impl = nullptr;
    if (!impl)
        return;
    for (dict_entry &e : impl->entries)
        release_value(e);
    impl->~dict_impl();
}

host_class *dictionary_class()
{
    static host_class *cls =
        hostcore::make_value_class("dictionary", sizeof(dictionary), dictionary_release);
    return cls;
}

dict_entry *find_entry(dictionary *d, symbol *key)
{
    if (!d || !d->impl || !key)
        return nullptr;
    dict_impl &impl = *d->impl;
    if (impl.index.empty()) {
        for (dict_entry &e : impl.entries) {
            if (e.key == key)
                return &e;
        }
        return nullptr;
    }
    auto found = impl.index.find(key);
    return found == impl.index.end() ? nullptr : &impl.entries[found->second];
}

// Replaces the value of an entry of the same key in place, or adds one at
// the end. Fails (and d is unchanged) only on a bad argument or no memory.
host_err put(dictionary *d, symbol *key, dict_entry &&value)
{
    if (!d || !d->impl || !key)
        return HOST_ERR_GENERIC;
    value.key = key;
    if (dict_entry *e = find_entry(d, key)) {
        if (e->obj != value.obj)
            release_value(*e);
        *e = std::move(value);
        return HOST_ERR_NONE;
    }
    dict_impl &impl = *d->impl;
    try {
        // Records hold a few entries: room for them at once, not by doubling.
        if (impl.entries.capacity() == 0)
            impl.entries.reserve(kFirstEntries);
        impl.entries.push_back(std::move(value));
    } catch (const std::bad_alloc &) {
        return HOST_ERR_GENERIC;   // unchanged; the caller keeps its value
    }
    try {
        if (!impl.index.empty()) {
            impl.index[key] = impl.entries.size() - 1;
        } else if (impl.entries.size() > kLinearEntries) {
            for (size_t i = 0; i < impl.entries.size(); ++i)
                impl.index[impl.entries[i].key] = i;
        }
    } catch (const std::bad_alloc &) {
        impl.index.clear();   // without an index the linear search stays right
    }
    return HOST_ERR_NONE;
}

// An entry as one atom; arrays have none. Strings become symbols.
bool entry_atom(const dict_entry &e, atom *a)
{
    switch (e.kind) {
    case hostcore::ENTRY_LONG: atom_setlong(a, e.l); return true;
    case hostcore::ENTRY_FLOAT: atom_setfloat(a, e.f); return true;
    case hostcore::ENTRY_SYMBOL: atom_setsym(a, e.s); return true;
    case hostcore::ENTRY_STRING: atom_setsym(a, gensym(e.str.c_str())); return true;
    case hostcore::ENTRY_DICTIONARY: atom_setobj(a, e.obj); return true;
    default: return false;
    }
}

}  // namespace

dictionary *dictionary_new(void)
{
    host_class *cls = dictionary_class();
    auto *d = static_cast<dictionary *>(object_alloc(cls));
    if (!d)
        return nullptr;
    d->impl = new (d->storage) dict_impl();
    return d;
}

host_err dictionary_appendstring(dictionary *d, symbol *key, const char *value)
{
    if (!value)
        value = "";
    return hostcore::dictionary_appendstring_n(d, key, value, strlen(value));
}

host_err dictionary_appendlong(dictionary *d, symbol *key, long long value)
{
    dict_entry e;
    e.kind = hostcore::ENTRY_LONG;
    e.l = value;
    return put(d, key, std::move(e));
}

host_err dictionary_appendfloat(dictionary *d, symbol *key, double value)
{
    dict_entry e;
    e.kind = hostcore::ENTRY_FLOAT;
    e.f = value;
    return put(d, key, std::move(e));
}

host_err dictionary_appendsym(dictionary *d, symbol *key, symbol *value)
{
    dict_entry e;
    e.kind = hostcore::ENTRY_SYMBOL;
    e.s = value ? value : gensym("");
    return put(d, key, std::move(e));
}

// On failure the caller keeps the array.
host_err dictionary_appendatomarray(dictionary *d, symbol *key, void *array)
{
    if (!hostcore::is_atomarray(array))
        return HOST_ERR_GENERIC;
    dict_entry e;
    e.kind = hostcore::ENTRY_ATOMARRAY;
    e.obj = array;
    return put(d, key, std::move(e));
}

// On failure the caller keeps the nested dictionary.
host_err dictionary_appenddictionary(dictionary *d, symbol *key, void *value)
{
    if (value == d || !hostcore::is_dictionary(value))
        return HOST_ERR_GENERIC;
    dict_entry e;
    e.kind = hostcore::ENTRY_DICTIONARY;
    e.obj = value;
    return put(d, key, std::move(e));
}

long dictionary_hasentry(dictionary *d, symbol *key)
{
    return find_entry(d, key) ? 1 : 0;
}

long dictionary_getentrycount(dictionary *d)
{
    return d && d->impl ? long(d->impl->entries.size()) : 0;
}

host_err dictionary_getkeys(dictionary *d, long *count, symbol ***keys)
{
    if (!d || !d->impl || !count || !keys)
        return HOST_ERR_GENERIC;
    const auto &entries = d->impl->entries;
    auto **list = static_cast<symbol **>(sysmem_newptr(long(entries.size() * sizeof(symbol *))));
    if (!list)
        return HOST_ERR_GENERIC;
    for (size_t i = 0; i < entries.size(); ++i)
        list[i] = entries[i].key;
    *count = long(entries.size());
    *keys = list;
    return HOST_ERR_NONE;
}

host_err dictionary_getstring(dictionary *d, symbol *key, const char **value)
{
    const dict_entry *e = find_entry(d, key);
    if (!e || !value)
        return HOST_ERR_GENERIC;
    if (e->kind == hostcore::ENTRY_STRING)
        *value = e->str.c_str();
    else if (e->kind == hostcore::ENTRY_SYMBOL)
        *value = e->s->name;
    else
        return HOST_ERR_GENERIC;
    return HOST_ERR_NONE;
}

host_err dictionary_getlong(dictionary *d, symbol *key, long long *value)
{
    const dict_entry *e = find_entry(d, key);
    if (!e || !value || e->kind != hostcore::ENTRY_LONG)
        return HOST_ERR_GENERIC;
    *value = e->l;
    return HOST_ERR_NONE;
}

host_err dictionary_getfloat(dictionary *d, symbol *key, double *value)
{
    const dict_entry *e = find_entry(d, key);
    if (!e || !value)
        return HOST_ERR_GENERIC;
    if (e->kind == hostcore::ENTRY_FLOAT)
        *value = e->f;
    else if (e->kind == hostcore::ENTRY_LONG)
        *value = double(e->l);
    else
        return HOST_ERR_GENERIC;
    return HOST_ERR_NONE;
}

symbol *dictionary_getdefsym(dictionary *d, symbol *key, symbol *def)
{
    const dict_entry *e = find_entry(d, key);
    if (!e)
        return def;
    if (e->kind == hostcore::ENTRY_SYMBOL)
        return e->s;
    if (e->kind == hostcore::ENTRY_STRING)
        return gensym(e->str.c_str());
    return def;
}

double dictionary_getdeffloat(dictionary *d, symbol *key, double def)
{
    double value = def;
    return dictionary_getfloat(d, key, &value) == 0 ? value : def;
}

host_err dictionary_copyatoms(dictionary *d, symbol *key, long *count, atom **atoms)
{
    const dict_entry *e = find_entry(d, key);
    if (!e || !count || !atoms)
        return HOST_ERR_GENERIC;
    if (e->kind == hostcore::ENTRY_ATOMARRAY) {
        long n = 0;
        atom *source = nullptr;
        if (atomarray_getatoms(static_cast<atomarray *>(e->obj), &n, &source) != 0)
            return HOST_ERR_GENERIC;
        auto *copy = static_cast<atom *>(sysmem_newptr(long(size_t(n) * sizeof(atom))));
        if (!copy)
            return HOST_ERR_GENERIC;
        for (long i = 0; i < n; ++i)
            copy[i] = source[i];
        *count = n;
        *atoms = copy;
        return HOST_ERR_NONE;
    }
    auto *one = static_cast<atom *>(sysmem_newptr(sizeof(atom)));
    if (!one)
        return HOST_ERR_GENERIC;
    if (!entry_atom(*e, one)) {
        sysmem_freeptr(one);
        return HOST_ERR_GENERIC;
    }
    *count = 1;
    *atoms = one;
    return HOST_ERR_NONE;
}

host_err dictionary_getatom(dictionary *d, symbol *key, atom *value)
{
    const dict_entry *e = find_entry(d, key);
    if (!e || !value)
        return HOST_ERR_GENERIC;
    return entry_atom(*e, value) ? HOST_ERR_NONE : HOST_ERR_GENERIC;
}

namespace hostcore {

bool is_dictionary(void *obj)
{
    return object_valid(obj) && static_cast<object *>(obj)->cls == dictionary_class();
}

const std::vector<dict_entry> *dictionary_entries(dictionary *d)
{
    return d && d->impl ? &d->impl->entries : nullptr;
}

host_err dictionary_appendstring_n(dictionary *d, symbol *key, const char *value, size_t len)
{
    dict_entry e;
    e.kind = ENTRY_STRING;
    try {
        e.str.assign(value ? value : "", value ? len : 0);
    } catch (const std::bad_alloc &) {
        return HOST_ERR_GENERIC;
    }
    return put(d, key, std::move(e));
}

}  // namespace hostcore
