// Atoms: tagged values.
#pragma once

#include "host/types.h"

extern "C" {
#pragma GCC visibility push(default)

enum atom_type : long {
    ATOM_NONE = 0,
    ATOM_LONG = 1,
    ATOM_FLOAT = 2,
    ATOM_SYMBOL = 3,
    ATOM_OBJECT = 4,
};

struct atom {
    long type;              // an atom_type
    union {
        long long l;
        double f;
        symbol *s;
        void *o;
    } v;
};

void atom_setlong(atom *a, long long value);
void atom_setfloat(atom *a, double value);
void atom_setsym(atom *a, symbol *value);
void atom_setobj(atom *a, void *value);

long atom_gettype(const atom *a);
// Conversions: a float truncates toward zero; a symbol or object gives 0.
long long atom_getlong(const atom *a);
double atom_getfloat(const atom *a);
// A non-symbol atom gives the empty symbol.
symbol *atom_getsym(const atom *a);
// A non-object atom gives none.
void *atom_getobj(const atom *a);
// 1 when the atom holds a dictionary object.
long atomisdictionary(const atom *a);

#pragma GCC visibility pop
}  // extern "C"
