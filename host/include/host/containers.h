// Host containers: lists, hash tables, atom arrays, string objects. All are
// host objects, released with object_free.
#pragma once

#include "host/atoms.h"
#include "host/types.h"

extern "C" {
#pragma GCC visibility push(default)

struct linklist;
struct hashtab;
struct atomarray;
struct string_object;

// Ordered list of objects. Freeing the list (object_free) or deleting an item
// frees the item's object, unless the list is read-only.
linklist *linklist_new(void);
long linklist_append(linklist *l, void *item);           // index of the item, -1 on failure
long linklist_getsize(linklist *l);
void *linklist_getindex(linklist *l, long index);        // none when out of range
// cmp(item, arg) gives 1 on a match. Gives the index of the first match and
// sets *found to it, or -1 and none.
long linklist_findfirst(linklist *l, void **found, long (*cmp)(void *item, void *arg), void *arg);
// Removes the item at index and frees it (unless read-only); 0 on success.
host_err linklist_deleteindex(linklist *l, long index);
// With 1 the list never frees its items.
void linklist_readonly(linklist *l, long readonly);
// Frees the list itself, never its items.
void linklist_chuck(linklist *l);

// Symbol to integer table, keys compared by identity.
hashtab *hashtab_new(long slotcount);
host_err hashtab_storelong(hashtab *h, symbol *key, long long value);
// 0 when the key is present (value written), non-zero when absent.
host_err hashtab_lookuplong(hashtab *h, symbol *key, long long *value);
void hashtab_clear(hashtab *h);
long hashtab_getsize(hashtab *h);
void hashtab_chuck(hashtab *h);

// Array of atoms. With flags 1 the array frees the objects its atoms hold.
atomarray *atomarray_new(long count, atom *atoms);
void atomarray_flags(atomarray *a, long flags);
host_err atomarray_appendatom(atomarray *a, atom *value);
// Points *atoms at the array's own atoms (not a copy).
host_err atomarray_getatoms(atomarray *a, long *count, atom **atoms);

string_object *string_new(const char *text);
const char *string_getptr(string_object *s);

#pragma GCC visibility pop
}  // extern "C"
