// Host containers: linked lists, hash tables, atom arrays and string
// objects. Each is a host object whose header is followed by a pointer to its
// C++ contents; the class's free routine deletes them.
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core.h"

namespace {

// The items of a list in order. A deleted item leaves a gap, closed once gaps
// outnumber the items, so that deleting from the middle of a long list does
// not move the rest of it each time; a Fenwick tree over the slots finds the
// slot of the n-th item while there are gaps. A list without gaps (most
// lists: built, read and dropped) keeps neither the tree nor the marks of
// used slots, only its items.
class list_items {
public:
    size_t size() const { return count_; }

    // Fails (bad_alloc) with the list unchanged: room is made first.
    void append(void *item)
    {
        room(slots_, slots_.size() + 1);
        if (!has_gaps()) {
            slots_.push_back(item);
            ++count_;
            return;
        }
        room(used_, slots_.size() + 1);
        room(tree_, slots_.size() + 2);
        slots_.push_back(item);
        used_.push_back(1);
        size_t node = slots_.size();
        long sum = 1;
        for (size_t step = 1; step < (node & -node); step <<= 1)
            sum += tree_[node - step];
        tree_.push_back(sum);
        ++count_;
    }

    void *at(size_t index) const { return slots_[slot_of(index)]; }

    // The item at index leaves the list; gives it. Never fails: without the
    // memory to keep a gap, the rest of the list moves up at once.
    void *remove(size_t index)
    {
        if (!has_gaps() && !track_gaps()) {
            void *item = slots_[index];
            slots_.erase(slots_.begin() + long(index));
            --count_;
            return item;
        }
        size_t slot = slot_of(index);
        void *item = slots_[slot];
        slots_[slot] = nullptr;
        used_[slot] = 0;
        for (size_t node = slot + 1; node < tree_.size(); node += node & -node)
            tree_[node]--;
        --count_;
        if (slots_.size() > 32 && count_ < slots_.size() / 2)
            close_gaps();
        return item;
    }

    // Calls fn(item, index) in list order until it gives true; gives that index or -1.
    template <typename Fn>
    long find(Fn fn) const
    {
        long index = 0;
        for (size_t slot = 0; slot < slots_.size(); ++slot) {
            if (!used(slot))
                continue;
            if (fn(slots_[slot]))
                return index;
            ++index;
        }
        return -1;
    }

    template <typename Fn>
    void for_each(Fn fn) const
    {
        for (size_t slot = 0; slot < slots_.size(); ++slot)
            if (used(slot))
                fn(slots_[slot]);
    }

private:
    // Grows geometrically, as push_back would.
    template <typename V>
    static void room(V &v, size_t wanted)
    {
        if (v.capacity() < wanted)
            v.reserve(wanted < 2 * v.capacity() ? 2 * v.capacity() : wanted);
    }

    bool has_gaps() const { return count_ != slots_.size(); }
    bool used(size_t slot) const { return !has_gaps() || used_[slot]; }

    // Marks every slot used and counts them in the tree, for a list about to
    // get its first gap; false, with nothing kept, when memory runs out.
    bool track_gaps()
    {
        try {
            used_.assign(slots_.size(), 1);
            count_tree();
        } catch (const std::bad_alloc &) {
            std::vector<char>().swap(used_);
            std::vector<long>().swap(tree_);
            return false;
        }
        return true;
    }

    // The tree over used_, built in one pass. Throws bad_alloc.
    void count_tree()
    {
        size_t slots = used_.size();
        tree_.assign(slots + 1, 0);
        for (size_t node = 1; node <= slots; ++node) {
            tree_[node] += used_[node - 1];
            size_t parent = node + (node & -node);
            if (parent <= slots)
                tree_[parent] += tree_[node];
        }
    }

    size_t slot_of(size_t index) const
    {
        if (!has_gaps())
            return index;
        size_t node = 0;
        long rest = long(index) + 1;
        size_t step = 1;
        while (step * 2 < tree_.size())
            step *= 2;
        for (; step; step >>= 1) {
            if (node + step < tree_.size() && tree_[node + step] < rest) {
                node += step;
                rest -= tree_[node];
            }
        }
        return node;   // the node after it holds the item: slot = node (0-based)
    }

    // Never fails: the items only move down, and the marks and the tree go.
    void close_gaps()
    {
        size_t kept = 0;
        for (size_t slot = 0; slot < slots_.size(); ++slot)
            if (used_[slot])
                slots_[kept++] = slots_[slot];
        slots_.resize(kept);
        std::vector<char>().swap(used_);
        std::vector<long>().swap(tree_);
    }

    std::vector<void *> slots_;
    std::vector<char> used_;   // while there are gaps: 1 for a slot that holds an item
    std::vector<long> tree_;   // while there are gaps: 1-based; tree_[0] unused
    size_t count_ = 0;
};

}  // namespace

struct linklist {
    object ob;
    list_items *items;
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
    list_items *items = l->items;
    l->items = nullptr;
    if (!items)
        return;
    if (!l->readonly)
        items->for_each([](void *item) { object_free(item); });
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
        hostcore::make_value_class("linklist", sizeof(linklist), linklist_release),
        hostcore::make_value_class("hashtab", sizeof(hashtab), hashtab_release),
        hostcore::make_value_class("atomarray", sizeof(atomarray), atomarray_release),
        hostcore::make_value_class("string", sizeof(string_object), string_release),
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
        l->items = new (std::nothrow) list_items();
        return l->items != nullptr;
    });
}

long linklist_append(linklist *l, void *item)
{
    if (!l || !l->items)
        return -1;
    try {
        l->items->append(item);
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
    return l->items->at(size_t(index));
}

long linklist_findfirst(linklist *l, void **found, long (*cmp)(void *item, void *arg), void *arg)
{
    if (found)
        *found = nullptr;
    if (!l || !l->items || !cmp)
        return -1;
    void *match = nullptr;
    long index = l->items->find([&](void *item) {
        if (!cmp(item, arg))
            return false;
        match = item;
        return true;
    });
    if (found)
        *found = match;
    return index;
}

// The item leaves the list before it is freed, so a free routine that looks
// at the list never sees it.
host_err linklist_deleteindex(linklist *l, long index)
{
    if (!l || !l->items || index < 0 || size_t(index) >= l->items->size())
        return HOST_ERR_GENERIC;
    void *item = l->items->remove(size_t(index));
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
