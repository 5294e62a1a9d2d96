// Dictionaries in memory: ordered entries under symbol keys.
//
// A dictionary either owns its entries or reads them from a shared record
// block (record_block.h), as one read from a file does; the first change
// copies the block's entries into its own, so a shared block never changes.
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "core.h"
#include "record_block.h"

using hostcore::dict_entry;
using hostcore::record_block;
using hostcore::record_value;

namespace {

// Records hold a handful of entries, where a linear search is the fastest;
// an index by key is built once a dictionary grows past this.
constexpr size_t kLinearEntries = 16;
constexpr size_t kFirstEntries = 6;

// index maps a key to its position in entries, not to an address, so it stays right when the
// vector reallocates. Entries are added or replaced but not removed, so positions do not shift. An
// empty index means a linear search.
struct dict_impl {
    std::vector<dict_entry> entries;
    std::unordered_map<symbol *, size_t> index;
};

}  // namespace

// The contents live in the object's own allocation: a record read makes
// many small dictionaries.
struct dictionary {
    // Must stay first: dictionary_release casts the object pointer straight to a dictionary.
    object ob;
    // A usable dictionary has just one of impl and block set. own_entries moves it from block to
    // impl, and nothing here moves it back.
    dict_impl *impl;              // owned entries, in storage
    const record_block *block;    // else the shared entries read from a file
    // Raw bytes: the dict_impl is made here by placement new and ended by an explicit destructor
    // call, so impl must never be deleted.
    alignas(dict_impl) unsigned char storage[sizeof(dict_impl)];
};

namespace {

// Frees what the entry owns. Strings free themselves and symbols are not owned, so only arrays and
// nested dictionaries need it; clearing obj keeps a second call from freeing twice.
void release_value(dict_entry &e)
{
    if (e.kind == hostcore::ENTRY_ATOMARRAY || e.kind == hostcore::ENTRY_DICTIONARY)
        object_free(e.obj);
    e.obj = nullptr;
}

void dictionary_release(object *self)
{
    auto *d = reinterpret_cast<dictionary *>(self);
    hostcore::record_block_release(d->block);
    d->block = nullptr;
    dict_impl *impl = d->impl;
    // Cleared before the values are freed, so that a nested object's free routine that looks at
    // this dictionary finds it without entries.
    d->impl = nullptr;
    if (!impl)
        return;
    for (dict_entry &e : impl->entries)
        release_value(e);
    // Ends the contents only; their memory is part of the object itself.
    impl->~dict_impl();
}

host_class *dictionary_class()
{
    static host_class *cls =
        hostcore::make_value_class("dictionary", sizeof(dictionary), dictionary_release);
    return cls;
}

// One entry as the getters see it, owned or shared.
struct entry_view {
    // The pointers in a view are borrowed: they hold only until the entry is replaced, the entries
    // grow or the block is released.
    int kind = hostcore::ENTRY_LONG;
    long long l = 0;
    double f = 0.0;
    symbol *s = nullptr;
    const char *text = nullptr;   // a string's, terminated
    void *obj = nullptr;
};

// Keys are compared by address, not by name. The result points into the block and lives as long as
// it.
const record_value *find_shared(const record_block *b, symbol *key)
{
    const record_value *values = b->values();
    for (uint32_t i = 0; i < b->count; ++i) {
        if (values[i].key == key)
            return &values[i];
    }
    return nullptr;
}

// Gives d entries of its own, copied from its block; false (and d reading
// its block still) without memory.
bool own_entries(dictionary *d)
{
    // Without a block the entries are already d's own, so calling this again costs nothing.
    if (!d->block)
        return d->impl != nullptr;
    const record_block *b = d->block;
    // Built in storage while d->impl is still null and the block still set, so a failure halfway
    // leaves d readable as before.
    dict_impl *impl = new (d->storage) dict_impl();
    try {
        impl->entries.reserve(b->count);
        const record_value *values = b->values();
        for (uint32_t i = 0; i < b->count; ++i) {
            const record_value &v = values[i];
            dict_entry e;
            e.key = v.key;
            e.kind = int(v.kind());
            // Blocks hold only longs, floats and strings, so the last branch is text. Assigning by
            // length keeps NUL bytes inside it.
            if (v.kind() == hostcore::ENTRY_LONG)
                e.l = b->long_of(v);
            else if (v.kind() == hostcore::ENTRY_FLOAT)
                e.f = b->float_of(v);
            else
                e.str.assign(b->text_of(v), v.length());
            impl->entries.push_back(std::move(e));
        }
        // The same limit as in put: 16 entries go without an index, 17 get one.
        if (impl->entries.size() > kLinearEntries) {
            for (size_t i = 0; i < impl->entries.size(); ++i)
                impl->index[impl->entries[i].key] = i;
        }
    } catch (const std::bad_alloc &) {
        impl->~dict_impl();
        return false;
    }
    // d is switched over before its reference is dropped. Texts handed out earlier from the block
    // stay valid after this only while another holder keeps the block.
    d->impl = impl;
    d->block = nullptr;
    hostcore::record_block_release(b);
    return true;
}

// Needs d->impl set, so callers go through own_entries or check it first. The entry's address
// holds only until entries grows.
dict_entry *find_owned(dictionary *d, symbol *key)
{
    dict_impl &impl = *d->impl;
    // Empty for a small dictionary, and also for a large one whose index could not be built.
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

// False when d has no entry under key. A large shared block gets entries of
// its own first, for their index.
bool find_view(dictionary *d, symbol *key, entry_view *out)
{
    if (!d || !key)
        return false;
    // A block of 16 entries is searched in place; one of 17 is first copied, and the search goes
    // on below with the index. If the copy fails, b is still d's block and is searched linearly.
    // So a mere lookup can change d, and two threads may not look things up in one dictionary
    // without a lock.
    if (const record_block *b = d->block; b && (b->count <= kLinearEntries || !own_entries(d))) {
        const record_value *v = find_shared(b, key);
        if (!v)
            return false;
        out->kind = int(v->kind());
        if (v->kind() == hostcore::ENTRY_LONG)
            out->l = b->long_of(*v);
        else if (v->kind() == hostcore::ENTRY_FLOAT)
            out->f = b->float_of(*v);
        else
            out->text = b->text_of(*v);
        return true;
    }
    if (!d->impl)
        return false;
    const dict_entry *e = find_owned(d, key);
    if (!e)
        return false;
    out->kind = e->kind;
    out->l = e->l;
    out->f = e->f;
    out->s = e->s;
    // Only strings set text; a symbol's name is reached through s.
    out->text = e->kind == hostcore::ENTRY_STRING ? e->str.c_str() : nullptr;
    out->obj = e->obj;
    return true;
}

// Replaces the value of an entry of the same key in place, or adds one at
// the end. Fails (and d is unchanged) only on a bad argument or no memory.
host_err put(dictionary *d, symbol *key, dict_entry &&value)
{
    if (!d || !key || !own_entries(d))
        return HOST_ERR_GENERIC;
    value.key = key;
    if (dict_entry *e = find_owned(d, key)) {
        // Putting the same array or dictionary under its key again must not free it, since the new
        // value still refers to it. With two plain values both pointers are null and there is
        // nothing to free.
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
        // If growing the vector throws, value has not been moved from yet, so an object in it is
        // still the caller's.
        impl.entries.push_back(std::move(value));
    } catch (const std::bad_alloc &) {
        return HOST_ERR_GENERIC;   // unchanged; the caller keeps its value
    }
    try {
        // An existing index needs just the new position. Otherwise the 17th entry builds it for
        // all of them; up to 16 there is none.
        if (!impl.index.empty()) {
            impl.index[key] = impl.entries.size() - 1;
        } else if (impl.entries.size() > kLinearEntries) {
            for (size_t i = 0; i < impl.entries.size(); ++i)
                impl.index[impl.entries[i].key] = i;
        }
    } catch (const std::bad_alloc &) {
        // A half-filled index would hide entries from find_owned. The new entry is already stored,
        // so the put still succeeds, and the next new key tries to build the index again.
        impl.index.clear();   // without an index the linear search stays right
    }
    return HOST_ERR_NONE;
}

// An entry as one atom; arrays have none. Strings become symbols.
bool entry_atom(const entry_view &e, atom *a)
{
    // A nested dictionary goes into the atom as a plain pointer and stays owned by the dictionary
    // it came from.
    switch (e.kind) {
    case hostcore::ENTRY_LONG: atom_setlong(a, e.l); return true;
    case hostcore::ENTRY_FLOAT: atom_setfloat(a, e.f); return true;
    case hostcore::ENTRY_SYMBOL: atom_setsym(a, e.s); return true;
    case hostcore::ENTRY_STRING: atom_setsym(a, gensym(e.text)); return true;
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
    d->block = nullptr;
    return d;
}

host_err dictionary_appendstring(dictionary *d, symbol *key, const char *value)
{
    if (!value)
        value = "";
    // strlen ends the value at its first NUL; text with NUL bytes inside has to go through
    // dictionary_appendstring_n.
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
    // Never stored as null, so the getters can read e.s->name without a check.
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
    // From a successful put on, d owns the array and frees it when the entry is replaced or d is
    // released.
    return put(d, key, std::move(e));
}

// On failure the caller keeps the nested dictionary.
host_err dictionary_appenddictionary(dictionary *d, symbol *key, void *value)
{
    // A dictionary inside itself would be freed again from its own release.
    if (value == d || !hostcore::is_dictionary(value))
        return HOST_ERR_GENERIC;
    dict_entry e;
    e.kind = hostcore::ENTRY_DICTIONARY;
    e.obj = value;
    return put(d, key, std::move(e));
}

long dictionary_hasentry(dictionary *d, symbol *key)
{
    entry_view e;
    return find_view(d, key, &e) ? 1 : 0;
}

long dictionary_getentrycount(dictionary *d)
{
    if (!d)
        return 0;
    // Counting reads the block's header and does not make d copy its entries.
    if (d->block)
        return long(d->block->count);
    return d->impl ? long(d->impl->entries.size()) : 0;
}

host_err dictionary_getkeys(dictionary *d, long *count, symbol ***keys)
{
    if (!d || (!d->impl && !d->block) || !count || !keys)
        return HOST_ERR_GENERIC;
    size_t n = size_t(dictionary_getentrycount(d));
    // The list belongs to the caller, to be freed with sysmem_freeptr; the symbols in it are the
    // dictionary's own keys, not copies.
    auto **list = static_cast<symbol **>(sysmem_newptr(long(n * sizeof(symbol *))));
    if (!list)
        return HOST_ERR_GENERIC;
    for (size_t i = 0; i < n; ++i)
        list[i] = d->block ? d->block->values()[i].key : d->impl->entries[i].key;
    *count = long(n);
    *keys = list;
    return HOST_ERR_NONE;
}

host_err dictionary_getstring(dictionary *d, symbol *key, const char **value)
{
    entry_view e;
    if (!value || !find_view(d, key, &e))
        return HOST_ERR_GENERIC;
    // The text is borrowed, not copied. On failure *value keeps what it held.
    if (e.kind == hostcore::ENTRY_STRING)
        *value = e.text;
    else if (e.kind == hostcore::ENTRY_SYMBOL)
        *value = e.s->name;
    else
        return HOST_ERR_GENERIC;
    return HOST_ERR_NONE;
}

host_err dictionary_getlong(dictionary *d, symbol *key, long long *value)
{
    entry_view e;
    // Strict about the kind: a float is refused, not rounded, whereas dictionary_getfloat does
    // accept a long.
    if (!value || !find_view(d, key, &e) || e.kind != hostcore::ENTRY_LONG)
        return HOST_ERR_GENERIC;
    *value = e.l;
    return HOST_ERR_NONE;
}

host_err dictionary_getfloat(dictionary *d, symbol *key, double *value)
{
    entry_view e;
    if (!value || !find_view(d, key, &e))
        return HOST_ERR_GENERIC;
    // A long is widened, so 3 reads as 3.0; beyond 2^53 the double may be only the nearest value.
    if (e.kind == hostcore::ENTRY_FLOAT)
        *value = e.f;
    else if (e.kind == hostcore::ENTRY_LONG)
        *value = double(e.l);
    else
        return HOST_ERR_GENERIC;
    return HOST_ERR_NONE;
}

symbol *dictionary_getdefsym(dictionary *d, symbol *key, symbol *def)
{
    // Numbers, arrays and nested dictionaries give def, just as a missing key does.
    entry_view e;
    if (!find_view(d, key, &e))
        return def;
    if (e.kind == hostcore::ENTRY_SYMBOL)
        return e.s;
    if (e.kind == hostcore::ENTRY_STRING)
        return gensym(e.text);
    return def;
}

double dictionary_getdeffloat(dictionary *d, symbol *key, double def)
{
    double value = def;
    return dictionary_getfloat(d, key, &value) == 0 ? value : def;
}

host_err dictionary_copyatoms(dictionary *d, symbol *key, long *count, atom **atoms)
{
    entry_view e;
    if (!count || !atoms || !find_view(d, key, &e))
        return HOST_ERR_GENERIC;
    // An array gives all its atoms, another value exactly one: a long 5 gives a count of 1. The
    // memory is the caller's to free, but objects that the atoms point to are not copied.
    if (e.kind == hostcore::ENTRY_ATOMARRAY) {
        long n = 0;
        atom *source = nullptr;
        if (atomarray_getatoms(static_cast<atomarray *>(e.obj), &n, &source) != 0)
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
    if (!entry_atom(e, one)) {
        sysmem_freeptr(one);
        return HOST_ERR_GENERIC;
    }
    *count = 1;
    *atoms = one;
    return HOST_ERR_NONE;
}

// An array entry fails here, even one that holds a single atom; dictionary_copyatoms reads those.
host_err dictionary_getatom(dictionary *d, symbol *key, atom *value)
{
    entry_view e;
    if (!value || !find_view(d, key, &e))
        return HOST_ERR_GENERIC;
    return entry_atom(e, value) ? HOST_ERR_NONE : HOST_ERR_GENERIC;
}

namespace hostcore {

bool is_dictionary(void *obj)
{
    // Validity is checked first, because cls may be read only from a live object.
    return object_valid(obj) && static_cast<object *>(obj)->cls == dictionary_class();
}

const std::vector<dict_entry> *dictionary_entries(dictionary *d)
{
    // Makes a shared dictionary copy its block first, and gives null when that fails. The vector
    // is d's own, so later puts show in it and may move its entries.
    return d && own_entries(d) ? &d->impl->entries : nullptr;
}

host_err dictionary_appendstring_n(dictionary *d, symbol *key, const char *value, size_t len)
{
    dict_entry e;
    e.kind = ENTRY_STRING;
    try {
        // With a null value, len is ignored and an empty string is stored.
        e.str.assign(value ? value : "", value ? len : 0);
    } catch (const std::bad_alloc &) {
        return HOST_ERR_GENERIC;
    }
    return put(d, key, std::move(e));
}

record_block *record_block_new(uint32_t count, size_t data_bytes, size_t name_room)
{
    // Whole 8s keep the values aligned; a name too long to keep gets none.
    name_room = (name_room + 7) / 8 * 8;
    if (name_room > UINT16_MAX)
        name_room = 0;
    // One allocation holds the header, the values, their data and the name room. A name_room of 13
    // counts as 16; 65530 would round to 65536, too much for the 16-bit field, and becomes 0.
    size_t bytes = sizeof(record_block) + size_t(count) * sizeof(record_value) + data_bytes + name_room;
    // The sizes and the offsets of the values are kept in 32 bits.
    if (bytes > UINT32_MAX)
        return nullptr;
    void *memory = ::operator new(bytes, std::nothrow);
    if (!memory)
        return nullptr;
    auto *b = new (memory) record_block;
    // The caller holds this first reference. Only the header is filled in here: each value has to
    // be set before the block is shared.
    b->refs.store(1, std::memory_order_relaxed);
    b->count = count;
    b->bytes = uint32_t(bytes);
    b->data_bytes = uint32_t(data_bytes);
    b->hash = 0;
    b->folder = 0;
    b->name_room = uint16_t(name_room);
    b->kept = 0;
    b->missing = 0;
    return b;
}

void record_block_retain(const record_block *b)
{
    // Readers see a const block, but its count must still change. Relaxed order is enough, because
    // the caller already holds a reference that keeps the block alive.
    const_cast<record_block *>(b)->refs.fetch_add(1, std::memory_order_relaxed);
}

void record_block_release(const record_block *b)
{
    if (!b)
        return;
    auto *block = const_cast<record_block *>(b);
    // fetch_sub gives the count before the change, so 1 means this was the last reference. The
    // acquire-release order makes every other holder's use of the block finish before it is
    // destroyed.
    if (block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    block->~record_block();
    ::operator delete(block);
}

void record_block_setlong(record_block *b, record_value *v, symbol *key, uint32_t offset, long long value)
{
    v->key = key;
    v->offset = offset;
    v->shape = ENTRY_LONG;
    // offset counts from data(), and the caller must have left 8 bytes there. Like the other
    // setters, this is for a block that nobody else reads yet.
    memcpy(b->data() + offset, &value, sizeof value);
}

void record_block_setfloat(record_block *b, record_value *v, symbol *key, uint32_t offset, double value)
{
    v->key = key;
    v->offset = offset;
    v->shape = ENTRY_FLOAT;
    memcpy(b->data() + offset, &value, sizeof value);
}

void record_block_settext(record_block *b, record_value *v, symbol *key, uint32_t offset, const char *text,
                          uint32_t length)
{
    v->key = key;
    v->offset = offset;
    // The length sits above the kind bits in one number, so it must not exceed kMaxLength.
    v->shape = (length << record_value::kKindBits) | ENTRY_STRING;
    char *out = b->data() + offset;
    memcpy(out, text, length);
    // The terminator is not part of the length: "abc" has length 3 but takes 4 bytes of data.
    out[length] = '\0';
}

dictionary *dictionary_from_block(const record_block *b)
{
    auto *d = static_cast<dictionary *>(object_alloc(dictionary_class()));
    if (!d)
        return nullptr;
    // Takes over the caller's reference without a retain; dictionary_release drops it. When the
    // allocation above fails, the reference stays with the caller.
    d->impl = nullptr;
    d->block = b;
    return d;
}

const record_block *dictionary_shared_block(dictionary *d)
{
    // Adds no reference, so the pointer is good only while d keeps its block; it is null once d
    // has entries of its own.
    return d ? d->block : nullptr;
}

namespace {

// The text of a string or symbol entry; false for an entry of any other kind.
bool entry_text(const dict_entry &e, const char **text, size_t *length)
{
    if (e.kind == ENTRY_STRING) {
        *text = e.str.data();
        *length = e.str.size();
        return true;
    }
    if (e.kind == ENTRY_SYMBOL) {
        *text = e.s->name;
        *length = strlen(e.s->name);
        return true;
    }
    return false;
}

// Counts the integers and the bytes of the texts (each with its zero) of
// entries that a block can hold; false when one is neither an integer nor a
// text of at most kMaxLength bytes.
bool measure_flat(const std::vector<dict_entry> &entries, size_t *numbers, size_t *text_bytes)
{
    for (const dict_entry &e : entries) {
        const char *text = nullptr;
        size_t length = 0;
        if (e.kind == ENTRY_LONG)
            ++*numbers;
        else if (entry_text(e, &text, &length) && length <= record_value::kMaxLength)
            *text_bytes += length + 1;
        else
            return false;
    }
    return true;
}

// The integers first, 8 bytes each, then the texts, in the entries' order.
void fill_block(record_block *b, const std::vector<dict_entry> &entries, size_t numbers)
{
    record_value *values = b->values();
    size_t next_number = 0, next_text = numbers * 8;
    for (size_t i = 0; i < entries.size(); ++i) {
        const dict_entry &e = entries[i];
        const char *text = nullptr;
        size_t length = 0;
        if (e.kind == ENTRY_LONG) {
            record_block_setlong(b, &values[i], e.key, uint32_t(next_number), e.l);
            next_number += 8;
        } else if (entry_text(e, &text, &length)) {
            record_block_settext(b, &values[i], e.key, uint32_t(next_text), text, uint32_t(length));
            next_text += length + 1;
        }
    }
}

}  // namespace

const record_block *dictionary_block_of(dictionary *d, size_t name_room)
{
    if (!d)
        return nullptr;
    if (d->block) {
        record_block_retain(d->block);
        return d->block;
    }
    if (!d->impl)
        return nullptr;
    const std::vector<dict_entry> &entries = d->impl->entries;
    size_t numbers = 0, text_bytes = 0;
    if (!measure_flat(entries, &numbers, &text_bytes))
        return nullptr;
    record_block *b = record_block_new(uint32_t(entries.size()), record_data_bytes(numbers, text_bytes), name_room);
    if (b)
        fill_block(b, entries, numbers);
    return b;
}

}  // namespace hostcore
