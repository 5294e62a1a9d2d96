// Host containers: linked lists, hash tables, atom arrays and string
// objects. Each is a host object whose header is followed by a pointer to its
// C++ contents; the class's free routine deletes them.
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core.h"

struct linklist {
    object ob;
    std::vector<void *> *items;
    long readonly;
};

struct hashtab {
    object ob;
    std::unordered_map<symbol *, long long> *table;
};

struct atomarray {
    object ob;
    std::vector<atom> *atoms;
    long flags;
};

struct string_object {
    object ob;
    std::string *text;
};

namespace {

enum { kAtomarrayFreesObjects = 1 };

void linklist_release(object *self)
{
    auto *l = reinterpret_cast<linklist *>(self);
    std::vector<void *> *items = l->items;
    l->items = nullptr;
    if (!items)
        return;
    if (!l->readonly) {
        for (void *item : *items)
            object_free(item);
    }
    delete items;
}

void hashtab_release(object *self)
{
    auto *h = reinterpret_cast<hashtab *>(self);
    delete h->table;
    h->table = nullptr;
}

void atomarray_release(object *self)
{
    auto *a = reinterpret_cast<atomarray *>(self);
    std::vector<atom> *atoms = a->atoms;
    a->atoms = nullptr;
    if (!atoms)
        return;
    if (a->flags & kAtomarrayFreesObjects) {
        for (const atom &value : *atoms) {
            if (value.type == ATOM_OBJECT)
                object_free(value.v.o);
        }
    }
    delete atoms;
}

void string_release(object *self)
{
    auto *s = reinterpret_cast<string_object *>(self);
    delete s->text;
    s->text = nullptr;
}

struct container_classes {
    host_class *linklist, *hashtab, *atomarray, *string;
};

const container_classes &classes()
{
    static const container_classes c = {
        hostcore::make_host_class("linklist", sizeof(linklist), linklist_release),
        hostcore::make_host_class("hashtab", sizeof(hashtab), hashtab_release),
        hostcore::make_host_class("atomarray", sizeof(atomarray), atomarray_release),
        hostcore::make_host_class("string", sizeof(string_object), string_release),
    };
    return c;
}

// Allocates a host object of cls and gives it contents made by make; none
// (and nothing left behind) when either fails.
template <typename T, typename Make>
T *new_container(host_class *cls, Make make)
{
    T *obj = static_cast<T *>(object_alloc(cls));
    if (!obj)
        return nullptr;
    if (!make(obj)) {
        object_free(obj);
        return nullptr;
    }
    return obj;
}

}  // namespace

// --- linklist ---------------------------------------------------------------

linklist *linklist_new(void)
{
    return new_container<linklist>(classes().linklist, [](linklist *l) {
        l->items = new (std::nothrow) std::vector<void *>();
        return l->items != nullptr;
    });
}

long linklist_append(linklist *l, void *item)
{
    if (!l || !l->items)
        return -1;
    try {
        l->items->push_back(item);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return long(l->items->size() - 1);
}

long linklist_getsize(linklist *l)
{
    return l && l->items ? long(l->items->size()) : 0;
}

void *linklist_getindex(linklist *l, long index)
{
    if (!l || !l->items || index < 0 || size_t(index) >= l->items->size())
        return nullptr;
    return (*l->items)[size_t(index)];
}

long linklist_findfirst(linklist *l, void **found, long (*cmp)(void *item, void *arg), void *arg)
{
    if (found)
        *found = nullptr;
    if (!l || !l->items || !cmp)
        return -1;
    for (size_t i = 0; i < l->items->size(); ++i) {
        void *item = (*l->items)[i];
        if (cmp(item, arg)) {
            if (found)
                *found = item;
            return long(i);
        }
    }
    return -1;
}

// The item leaves the list before it is freed, so a free routine that looks
// at the list never sees it.
host_err linklist_deleteindex(linklist *l, long index)
{
    if (!l || !l->items || index < 0 || size_t(index) >= l->items->size())
        return HOST_ERR_GENERIC;
    void *item = (*l->items)[size_t(index)];
    l->items->erase(l->items->begin() + index);
    if (!l->readonly)
        object_free(item);
    return HOST_ERR_NONE;
}

void linklist_readonly(linklist *l, long readonly)
{
    if (l)
        l->readonly = readonly ? 1 : 0;
}

void linklist_chuck(linklist *l)
{
    if (!l)
        return;
    l->readonly = 1;
    object_free(l);
}

// --- hashtab ----------------------------------------------------------------

hashtab *hashtab_new(long slotcount)
{
    return new_container<hashtab>(classes().hashtab, [slotcount](hashtab *h) {
        h->table = new (std::nothrow) std::unordered_map<symbol *, long long>();
        if (!h->table)
            return false;
        if (slotcount > 0 && slotcount < 1 << 20)
            h->table->reserve(size_t(slotcount));
        return true;
    });
}

host_err hashtab_storelong(hashtab *h, symbol *key, long long value)
{
    if (!h || !h->table || !key)
        return HOST_ERR_GENERIC;
    try {
        (*h->table)[key] = value;
    } catch (const std::bad_alloc &) {
        return HOST_ERR_GENERIC;
    }
    return HOST_ERR_NONE;
}

host_err hashtab_lookuplong(hashtab *h, symbol *key, long long *value)
{
    if (!h || !h->table)
        return HOST_ERR_GENERIC;
    auto found = h->table->find(key);
    if (found == h->table->end())
        return HOST_ERR_GENERIC;
    if (value)
        *value = found->second;
    return HOST_ERR_NONE;
}

void hashtab_clear(hashtab *h)
{
    if (h && h->table)
        h->table->clear();
}

long hashtab_getsize(hashtab *h)
{
    return h && h->table ? long(h->table->size()) : 0;
}

void hashtab_chuck(hashtab *h)
{
    object_free(h);
}

// --- atomarray --------------------------------------------------------------

atomarray *atomarray_new(long count, atom *atoms)
{
    return new_container<atomarray>(classes().atomarray, [count, atoms](atomarray *a) {
        a->atoms = new (std::nothrow) std::vector<atom>();
        if (!a->atoms)
            return false;
        if (count > 0 && atoms) {
            try {
                a->atoms->assign(atoms, atoms + count);
            } catch (const std::bad_alloc &) {
                return false;
            }
        }
        return true;
    });
}

void atomarray_flags(atomarray *a, long flags)
{
    if (a)
        a->flags = flags;
}

host_err atomarray_appendatom(atomarray *a, atom *value)
{
    if (!a || !a->atoms || !value)
        return HOST_ERR_GENERIC;
    try {
        a->atoms->push_back(*value);
    } catch (const std::bad_alloc &) {
        return HOST_ERR_GENERIC;
    }
    return HOST_ERR_NONE;
}

long atomarray_getsize(atomarray *a)
{
    return a && a->atoms ? long(a->atoms->size()) : 0;
}

host_err atomarray_getatoms(atomarray *a, long *count, atom **atoms)
{
    if (!a || !a->atoms || !count || !atoms)
        return HOST_ERR_GENERIC;
    *count = long(a->atoms->size());
    *atoms = a->atoms->empty() ? nullptr : a->atoms->data();
    return HOST_ERR_NONE;
}

// --- string -----------------------------------------------------------------

string_object *string_new(const char *text)
{
    return new_container<string_object>(classes().string, [text](string_object *s) {
        s->text = new (std::nothrow) std::string(text ? text : "");
        return s->text != nullptr;
    });
}

const char *string_getptr(string_object *s)
{
    return s && s->text ? s->text->c_str() : "";
}

namespace hostcore {

bool is_atomarray(void *obj)
{
    return object_valid(obj) && static_cast<object *>(obj)->cls == classes().atomarray;
}

}  // namespace hostcore
