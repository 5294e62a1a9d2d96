// Atoms: tagged values.
#include "core.h"

void atom_setlong(atom *a, long long value)
{
    if (!a)
        return;
    a->type = ATOM_LONG;
    a->v.l = value;
}

void atom_setfloat(atom *a, double value)
{
    if (!a)
        return;
    a->type = ATOM_FLOAT;
    a->v.f = value;
}

void atom_setsym(atom *a, symbol *value)
{
    if (!a)
        return;
    a->type = ATOM_SYMBOL;
    a->v.s = value ? value : gensym("");
}

void atom_setobj(atom *a, void *value)
{
    if (!a)
        return;
    a->type = ATOM_OBJECT;
    // Only the pointer is stored; no reference is taken here.
    a->v.o = value;
}

long atom_gettype(const atom *a)
{
    return a ? a->type : ATOM_NONE;
}

// Floats are cut toward zero: 3.9 gives 3 and -3.9 gives -3. Null, symbol and object atoms give 0.
long long atom_getlong(const atom *a)
{
    if (!a)
        return 0;
    if (a->type == ATOM_LONG)
        return a->v.l;
    if (a->type == ATOM_FLOAT) {
        // Out-of-range floats would be undefined to convert; clamp them.
        double f = a->v.f;
        // Only NaN differs from itself; it would pass both range checks below and reach the cast.
        if (!(f == f))
            return 0;
        // The bound is 2^63, one above INT64_MAX, which a double cannot hold exactly; hence >=
        // rather than >.
        if (f >= 9.2233720368547758e18)
            return INT64_MAX;
        if (f <= -9.2233720368547758e18)
            return INT64_MIN;
        return static_cast<long long>(f);
    }
    return 0;
}

double atom_getfloat(const atom *a)
{
    if (!a)
        return 0.0;
    if (a->type == ATOM_FLOAT)
        return a->v.f;
    // Beyond 2^53 the result may round: 9007199254740993 becomes 9007199254740992.
    if (a->type == ATOM_LONG)
        return static_cast<double>(a->v.l);
    return 0.0;
}

symbol *atom_getsym(const atom *a)
{
    if (a && a->type == ATOM_SYMBOL && a->v.s)
        return a->v.s;
    return gensym("");
}

void *atom_getobj(const atom *a)
{
    if (a && a->type == ATOM_OBJECT)
        return a->v.o;
    return nullptr;
}

long atomisdictionary(const atom *a)
{
    void *obj = atom_getobj(a);
    // A null or non-object atom stops at the first test, so is_dictionary never receives null.
    return obj && hostcore::is_dictionary(obj) ? 1 : 0;
}
