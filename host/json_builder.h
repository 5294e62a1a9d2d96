// One JSON object into a host dictionary, built straight from the parser's
// events: the builder behind both the JSON reader (the pipe's status lines)
// and dictionary_read (records), each with its own rules.
//
// Every container is handed to its parent the moment it is made, so the
// root alone owns the whole tree: the builder holds the root until release,
// and frees whatever was built when the parse stops half-way.
#pragma once

#include <rapidjson/reader.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core.h"

namespace hostcore {

// What the texts become, and who owns them.
enum class json_texts {
    // Every text is a symbol (the intern table's); one holding U+0000 is
    // refused, as a symbol would cut it short.
    symbols,
    // A value in an object is a string of any bytes, the dictionary's own; a
    // text in an array is a symbol, up to a U+0000.
    strings,
};

struct json_rules {
    size_t max_depth;            // objects and arrays, the outer object included
    bool null_leaves_no_entry;   // else a null refuses the whole text
    json_texts texts;
    // Refuses what dictionary_write would not write back: a text that an
    // escape made no UTF-8 (a lone surrogate, \udc00), and a number too large
    // for a double.
    bool only_writable;
};

template <json_rules kRules>
class json_builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, json_builder<kRules>> {
public:
    json_builder() = default;
    ~json_builder() { object_free(root_); }
    json_builder(const json_builder &) = delete;
    json_builder &operator=(const json_builder &) = delete;

    // Hands the dictionary over; none when no object was begun.
    dictionary *release()
    {
        dictionary *d = root_;
        root_ = nullptr;
        return d;
    }

    bool Null() { return kRules.null_leaves_no_entry && count_ > 0; }
    bool Bool(bool b) { return add_long(b ? 1 : 0); }
    bool Int(int i) { return add_long(i); }
    bool Uint(unsigned u) { return add_long(u); }
    bool Int64(int64_t i) { return add_long(i); }
    bool Uint64(uint64_t u)
    {
        if (u > uint64_t(INT64_MAX))
            return add_float(double(u));
        return add_long(int64_t(u));
    }
    // A number too large for a double comes out infinite.
    bool Double(double f) { return (!kRules.only_writable || std::isfinite(f)) && add_float(f); }

    bool String(const char *text, rapidjson::SizeType length, bool)
    {
        if (count_ == 0 || !text_allowed(text, length))
            return false;
        frame &top = frames_[count_ - 1];
        if (kRules.texts == json_texts::strings && top.d)
            return dictionary_appendstring_n(top.d, top.key, text, length) == 0;
        // The parser terminates every text, so the symbol's text is the
        // text up to its first U+0000, and symbols refuse one with any.
        if (kRules.texts == json_texts::symbols && std::memchr(text, '\0', length))
            return false;
        atom a;
        atom_setsym(&a, gensym(text));
        return add_atom(top, a);
    }

    // A key is a symbol's text: one holding U+0000 would be cut into
    // another key.
    bool Key(const char *text, rapidjson::SizeType length, bool)
    {
        if (count_ == 0 || !frames_[count_ - 1].d || std::memchr(text, '\0', length) ||
            !text_allowed(text, length))
            return false;
        frames_[count_ - 1].key = gensym(text);
        return true;
    }

    bool StartObject()
    {
        if (count_ >= kRules.max_depth)
            return false;
        dictionary *d = dictionary_new();
        if (!d)
            return false;
        if (count_ == 0) {
            root_ = d;
        } else if (!attach(d, true)) {
            return false;
        }
        frames_[count_++] = frame{d, nullptr, nullptr};
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return end_frame(); }

    bool StartArray()
    {
        // The outer value must be an object: an array is only ever a value in it.
        if (count_ == 0 || count_ >= kRules.max_depth)
            return false;
        atomarray *a = atomarray_new(0, nullptr);
        if (!a)
            return false;
        atomarray_flags(a, 1);   // the array frees the dictionaries and arrays in it
        if (!attach(a, false))
            return false;
        frames_[count_++] = frame{nullptr, a, nullptr};
        return true;
    }
    bool EndArray(rapidjson::SizeType) { return end_frame(); }

private:
    struct frame {
        dictionary *d;   // exactly one of d and a is set
        atomarray *a;
        symbol *key;     // the key of d's next value
    };

    // Only an escape can still make a text that is no UTF-8 once the text as
    // a whole is: a lone surrogate, which comes out as a sequence led by 0xED.
    static bool text_allowed(const char *text, size_t length)
    {
        return !kRules.only_writable || !std::memchr(text, 0xED, length) || host_utf8_valid(text, length);
    }

    bool end_frame()
    {
        if (count_ == 0)
            return false;
        --count_;
        return true;
    }

    // Gives a new container to the one on top, which owns it from then on;
    // on failure the container is freed.
    bool attach(void *child, bool is_dictionary)
    {
        frame &top = frames_[count_ - 1];
        host_err err;
        if (top.d) {
            err = is_dictionary ? dictionary_appenddictionary(top.d, top.key, child)
                                : dictionary_appendatomarray(top.d, top.key, child);
        } else {
            atom a;
            atom_setobj(&a, child);
            err = atomarray_appendatom(top.a, &a);
        }
        if (err != HOST_ERR_NONE)
            object_free(child);
        return err == HOST_ERR_NONE;
    }

    bool add_long(long long value)
    {
        atom a;
        atom_setlong(&a, value);
        return count_ > 0 && add_atom(frames_[count_ - 1], a);
    }
    bool add_float(double value)
    {
        atom a;
        atom_setfloat(&a, value);
        return count_ > 0 && add_atom(frames_[count_ - 1], a);
    }
    static bool add_atom(frame &top, atom &a)
    {
        if (top.a)
            return atomarray_appendatom(top.a, &a) == 0;
        switch (a.type) {
        case ATOM_LONG: return dictionary_appendlong(top.d, top.key, a.v.l) == 0;
        case ATOM_FLOAT: return dictionary_appendfloat(top.d, top.key, a.v.f) == 0;
        case ATOM_SYMBOL: return dictionary_appendsym(top.d, top.key, a.v.s) == 0;
        default: return false;
        }
    }

    dictionary *root_ = nullptr;
    // A fixed stack: the frames are few, and a vector would cost an
    // allocation per parse.
    frame frames_[kRules.max_depth];
    size_t count_ = 0;
};

}  // namespace hostcore
