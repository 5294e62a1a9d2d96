// Declarations shared between the files of the host's object core (objects,
// defer, containers, dictionaries, embed). Not part of the interface.
#pragma once

#include <string>
#include <vector>

#include "host/host.h"
#include "host/embed.h"

namespace hostcore {

// Makes a host class for the host's own objects: struct size, creation
// routine none (instances come from object_alloc), free routine as given.
host_class *make_host_class(const char *name, long size, void (*free_fn)(object *self));
// The same for a class of plain values (dictionaries, lists, strings, ...):
// instances stay outside the listener registry until a call needs them there,
// which makes them cheap to make and free.
host_class *make_value_class(const char *name, long size, void (*free_fn)(object *self));

// Called after every object_attr_setlong on an instance of cls.
typedef void (*attr_hook)(void *obj, symbol *attr, long long value);
void class_set_attr_hook(host_class *cls, attr_hook hook);

// Makes the main-thread queue (host_init calls it, before any signal
// handler may call host_wake).
void defer_setup();

// Drops every queued main-thread call for obj (object_free calls it).
void defer_drop(void *obj);

// 1 when obj is a live dictionary.
bool is_dictionary(void *obj);
// 1 when obj is a live atom array.
bool is_atomarray(void *obj);

// A dictionary's entries, in order; the file code reads them through this.
enum entry_kind { ENTRY_LONG, ENTRY_FLOAT, ENTRY_SYMBOL, ENTRY_STRING, ENTRY_ATOMARRAY, ENTRY_DICTIONARY };
struct dict_entry {
    symbol *key = nullptr;
    int kind = ENTRY_LONG;
    long long l = 0;
    double f = 0.0;
    symbol *s = nullptr;
    std::string str;
    void *obj = nullptr;   // owned atom array or dictionary
};
const std::vector<dict_entry> *dictionary_entries(dictionary *d);
// A string value of len bytes (it may hold NUL bytes).
host_err dictionary_appendstring_n(dictionary *d, symbol *key, const char *value, size_t len);

}  // namespace hostcore
