// One JSON object into a host dictionary, built straight from the parser's
// events: the builder behind both the JSON reader (the pipe's status lines)
// and dictionary_read (records), each with its own rules.
//
// Every container is handed to its parent the moment it is made, so the
// root alone owns the whole tree: the builder holds the root until release,
// and frees whatever was built when the parse stops half-way.
//
// A record that nests nothing goes to a record block instead
// (record_block_builder, below), by the same rules as a record's dictionary.
#pragma once

#include <rapidjson/reader.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "core.h"
#include "record_block.h"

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

// What every builder does alike: true is 1 and false 0, an unsigned past the
// largest long comes as a double, and the test of a text that must be
// written back. Derived gives add_long and add_float.
template <class Derived>
class json_builder_base : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Derived> {
public:
    bool Bool(bool b) { return self().add_long(b ? 1 : 0); }
    bool Int(int i) { return self().add_long(i); }
    bool Uint(unsigned u) { return self().add_long(u); }
    bool Int64(int64_t i) { return self().add_long(i); }
    bool Uint64(uint64_t u)
    {
        if (u > uint64_t(INT64_MAX))
            return self().add_float(double(u));
        return self().add_long(int64_t(u));
    }

protected:
    // Only an escape can still make a text that is no UTF-8 once the text as
    // a whole is: a lone surrogate, which comes out as a sequence led by 0xED.
    static bool writable_text(const char *text, size_t length)
    {
        return !std::memchr(text, 0xED, length) || host_utf8_valid(text, length);
    }

private:
    Derived &self() { return static_cast<Derived &>(*this); }
};

template <json_rules kRules>
class json_builder : public json_builder_base<json_builder<kRules>> {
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
    friend class json_builder_base<json_builder>;

    struct frame {
        dictionary *d;   // exactly one of d and a is set
        atomarray *a;
        symbol *key;     // the key of d's next value
    };

    static bool text_allowed(const char *text, size_t length)
    {
        return !kRules.only_writable || json_builder::writable_text(text, length);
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

// What a record block builder keeps from parse to parse on its thread: the
// values found so far, and the keys of the last record by their place, which
// the next record mostly repeats, so that each costs a comparison rather
// than a lookup in the intern table.
struct record_scratch {
    struct pending {
        symbol *key;
        uint32_t kind;
        uint32_t length;
        long long l;
        double f;
        const char *text;   // in the parser's buffer, terminated
    };
    static constexpr size_t kRecentKeys = 16;
    std::vector<pending> values;
    std::unordered_map<symbol *, size_t> index;   // only for objects of many keys
    symbol *recent[kRecentKeys] = {};
};

// One JSON object of numbers and strings into a record block, taking what
// json_builder<kRecordRules> would take and refusing what it refuses: no
// null, no number too large for a double, no text that an escape made other
// than UTF-8, no key with U+0000; a later value of a key replaces the
// earlier in its place; true is 1 and false 0. A nested object or an array
// is refused too: the caller sends those texts to json_builder. The parse
// must be in place, so that the texts stay in the parser's buffer until
// finish.
class record_block_builder : public json_builder_base<record_block_builder> {
public:
    explicit record_block_builder(record_scratch &scratch) : scratch_(scratch)
    {
        scratch_.values.clear();
        scratch_.index.clear();
    }
    record_block_builder(const record_block_builder &) = delete;
    record_block_builder &operator=(const record_block_builder &) = delete;

    bool Null() { return false; }
    bool Double(double f) { return std::isfinite(f) && add_float(f); }

    bool String(const char *text, rapidjson::SizeType length, bool)
    {
        if (length > record_value::kMaxLength || !writable_text(text, length))
            return false;
        record_scratch::pending p{};
        p.kind = ENTRY_STRING;
        p.length = length;
        p.text = text;
        return add(p);
    }

    bool Key(const char *text, rapidjson::SizeType length, bool)
    {
        if (!open_ || std::memchr(text, '\0', length) || !writable_text(text, length))
            return false;
        key_ = known_key(text, length);
        return key_ != nullptr;
    }

    bool StartObject()
    {
        if (started_)
            return false;
        started_ = open_ = true;
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        if (!open_)
            return false;
        open_ = false;
        return true;
    }
    bool StartArray() { return false; }
    bool EndArray(rapidjson::SizeType) { return false; }

    // The block of a whole object, held for the caller, with name_room bytes
    // for its file's name; none without memory.
    record_block *finish(size_t name_room) const
    {
        const std::vector<record_scratch::pending> &values = scratch_.values;
        size_t numbers = 0, text_bytes = 0;
        for (const record_scratch::pending &p : values) {
            if (p.kind == ENTRY_STRING)
                text_bytes += size_t(p.length) + 1;
            else
                ++numbers;
        }
        record_block *b =
            record_block_new(uint32_t(values.size()), record_data_bytes(numbers, text_bytes), name_room);
        if (!b)
            return nullptr;
        record_value *out = b->values();
        size_t next_number = 0, next_text = numbers * 8;
        for (size_t i = 0; i < values.size(); ++i) {
            const record_scratch::pending &p = values[i];
            if (p.kind == ENTRY_STRING) {
                record_block_settext(b, &out[i], p.key, uint32_t(next_text), p.text, p.length);
                next_text += size_t(p.length) + 1;
            } else {
                if (p.kind == ENTRY_LONG)
                    record_block_setlong(b, &out[i], p.key, uint32_t(next_number), p.l);
                else
                    record_block_setfloat(b, &out[i], p.key, uint32_t(next_number), p.f);
                next_number += 8;
            }
        }
        return b;
    }

private:
    friend class json_builder_base<record_block_builder>;
    static constexpr size_t kLinearValues = 16;


    // The parser terminates the key in its buffer.
    symbol *known_key(const char *text, size_t length)
    {
        symbol *&recent = scratch_.recent[scratch_.values.size() % record_scratch::kRecentKeys];
        if (recent && std::strncmp(recent->name, text, length) == 0 && recent->name[length] == '\0')
            return recent;
        recent = gensym(text);
        return recent;
    }

    bool add_long(long long value)
    {
        record_scratch::pending p{};
        p.kind = ENTRY_LONG;
        p.l = value;
        return add(p);
    }
    bool add_float(double value)
    {
        record_scratch::pending p{};
        p.kind = ENTRY_FLOAT;
        p.f = value;
        return add(p);
    }

    bool add(record_scratch::pending &p)
    {
        if (!open_ || !key_)
            return false;
        p.key = key_;
        key_ = nullptr;
        std::vector<record_scratch::pending> &values = scratch_.values;
        try {
            if (record_scratch::pending *same = find(p.key)) {
                *same = p;
                return true;
            }
            values.push_back(p);
            if (!scratch_.index.empty()) {
                scratch_.index[p.key] = values.size() - 1;
            } else if (values.size() > kLinearValues) {
                for (size_t i = 0; i < values.size(); ++i)
                    scratch_.index[values[i].key] = i;
            }
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }

    record_scratch::pending *find(symbol *key)
    {
        std::vector<record_scratch::pending> &values = scratch_.values;
        if (scratch_.index.empty()) {
            for (record_scratch::pending &p : values) {
                if (p.key == key)
                    return &p;
            }
            return nullptr;
        }
        auto found = scratch_.index.find(key);
        return found == scratch_.index.end() ? nullptr : &values[found->second];
    }

    record_scratch &scratch_;
    symbol *key_ = nullptr;
    bool started_ = false;
    bool open_ = false;
};

}  // namespace hostcore
