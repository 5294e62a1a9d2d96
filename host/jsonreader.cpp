// The JSON reader class: one JSON object of text into a host dictionary,
// built straight from the parser's events.
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/atoms.h"
#include "host/containers.h"
#include "host/dictionaries.h"
#include "host/objects.h"
#include "host/symbols.h"
#include "internal.h"

namespace {

constexpr size_t kMaxDepth = 64;   // objects and arrays, the outer object included

struct jsonreader_object {
    object ob;
};

host_class *s_jsonreader_class = nullptr;

// Builds the dictionary as the events come. Every container is handed to its
// parent the moment it is made, so the root alone owns the whole tree and one
// object_free releases whatever was built when the parse stops half-way.
class dictionary_builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, dictionary_builder> {
public:
    dictionary_builder() = default;
    ~dictionary_builder() { object_free(root_); }
    dictionary_builder(const dictionary_builder &) = delete;
    dictionary_builder &operator=(const dictionary_builder &) = delete;

    // Hands the finished dictionary over; none when the parse did not end well.
    dictionary *release()
    {
        dictionary *d = root_;
        root_ = nullptr;
        return d;
    }

    bool Null() { return has_place(); }   // a null value leaves no entry
    bool Bool(bool b) { return add_long(b ? 1 : 0); }
    bool Int(int i) { return add_long(i); }
    bool Uint(unsigned u) { return add_long((long long)u); }
    bool Int64(int64_t i) { return add_long(i); }
    bool Uint64(uint64_t u)
    {
        if (u > uint64_t(INT64_MAX))
            return add_float(double(u));
        return add_long((long long)u);
    }
    bool Double(double d) { return add_float(d); }
    bool String(const char *text, rapidjson::SizeType length, bool)
    {
        symbol *s = intern(text, length);
        if (!s)
            return false;
        atom a;
        atom_setsym(&a, s);
        return add_atom(a);
    }
    bool Key(const char *text, rapidjson::SizeType length, bool)
    {
        key_ = intern(text, length);
        return key_ != nullptr;
    }
    bool StartObject()
    {
        if (frames_.size() >= kMaxDepth)
            return false;
        dictionary *d = dictionary_new();
        if (!d)
            return false;
        if (!root_) {
            root_ = d;
        } else if (!adopt(d)) {
            return false;
        }
        frames_.push_back({d, nullptr});
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return end_frame(); }
    bool StartArray()
    {
        // The outer value must be an object.
        if (!root_ || frames_.size() >= kMaxDepth)
            return false;
        atomarray *a = atomarray_new(0, nullptr);
        if (!a)
            return false;
        atomarray_flags(a, 1);   // the array frees the dictionaries and arrays in it
        if (!adopt(a))
            return false;
        frames_.push_back({nullptr, a});
        return true;
    }
    bool EndArray(rapidjson::SizeType) { return end_frame(); }

private:
    struct frame {
        dictionary *dict;   // exactly one of the two is set
        atomarray *array;
    };

    // Texts with a NUL inside cannot become symbols faithfully: cutting them
    // would make a different key or value, so the text is refused.
    static symbol *intern(const char *text, rapidjson::SizeType length)
    {
        if (std::memchr(text, '\0', length))
            return nullptr;
        return gensym(text);
    }

    bool has_place() const { return !frames_.empty(); }

    bool end_frame()
    {
        if (frames_.empty())
            return false;
        frames_.pop_back();
        key_ = nullptr;
        return true;
    }

    // Gives a new container to the current frame, which owns it from then on.
    bool adopt(dictionary *d)
    {
        frame &f = frames_.back();
        if (f.array) {
            atom a;
            atom_setobj(&a, d);
            if (atomarray_appendatom(f.array, &a) != 0) {
                object_free(d);
                return false;
            }
            return true;
        }
        return key_ && dictionary_appenddictionary(f.dict, key_, d) == 0;
    }
    bool adopt(atomarray *arr)
    {
        frame &f = frames_.back();
        if (f.array) {
            atom a;
            atom_setobj(&a, arr);
            if (atomarray_appendatom(f.array, &a) != 0) {
                object_free(arr);
                return false;
            }
            return true;
        }
        return key_ && dictionary_appendatomarray(f.dict, key_, arr) == 0;
    }

    bool add_long(long long value)
    {
        atom a;
        atom_setlong(&a, value);
        return add_atom(a);
    }
    bool add_float(double value)
    {
        atom a;
        atom_setfloat(&a, value);
        return add_atom(a);
    }
    bool add_atom(atom &a)
    {
        if (frames_.empty())
            return false;   // a bare value at the top
        frame &f = frames_.back();
        if (f.array)
            return atomarray_appendatom(f.array, &a) == 0;
        if (!key_)
            return false;
        switch (a.type) {
        case ATOM_LONG:
            return dictionary_appendlong(f.dict, key_, a.v.l) == 0;
        case ATOM_FLOAT:
            return dictionary_appendfloat(f.dict, key_, a.v.f) == 0;
        case ATOM_SYMBOL:
            return dictionary_appendsym(f.dict, key_, a.v.s) == 0;
        default:
            return false;
        }
    }

    dictionary *root_ = nullptr;
    std::vector<frame> frames_;
    symbol *key_ = nullptr;
};

// Leaves *result as it was when the text is not one well-formed JSON object.
dictionary *parse_object(const char *text)
{
    if (!text)
        return nullptr;
    dictionary_builder builder;
    rapidjson::Reader reader;
    // A stream that stays at the end: the encoding check reads the rest of a
    // character after its lead byte, and at the end of a string stream that
    // would read past the terminator.
    rapidjson::MemoryStream stream(text, std::strlen(text));
    // Iterative: deep nesting is refused by the builder, never by the stack.
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
    if (reader.Parse<kFlags>(stream, builder).IsError())
        return nullptr;
    return builder.release();
}

void *jsonreader_new(void *, void *, void *, void *, void *, void *, void *, void *)
{
    return object_alloc(s_jsonreader_class);
}

void *jsonreader_parse(void *, void *text, void *result, void *, void *, void *, void *, void *, void *)
{
    atom *out = static_cast<atom *>(result);
    if (!out)
        return reinterpret_cast<void *>(intptr_t(HOST_ERR_GENERIC));
    dictionary *d = parse_object(static_cast<const char *>(text));
    if (!d)
        return reinterpret_cast<void *>(intptr_t(HOST_ERR_GENERIC));
    atom_setobj(out, d);
    return reinterpret_cast<void *>(intptr_t(HOST_ERR_NONE));
}

}  // namespace

namespace hostimpl {

void register_jsonreader_class()
{
    if (s_jsonreader_class)
        return;
    common_symbols *cs = common_symbols_gettable();
    s_jsonreader_class = class_new(cs->jsonreader->name, method_cast(jsonreader_new), nullptr,
                                   long(sizeof(jsonreader_object)), nullptr, ARG_END);
    class_addmethod(s_jsonreader_class, method_cast(jsonreader_parse), cs->parse->name, ARG_CANT,
                    ARG_END);
    class_register(cs->nobox, s_jsonreader_class);
}

}  // namespace hostimpl
