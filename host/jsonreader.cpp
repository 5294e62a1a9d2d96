// The JSON reader class: one JSON object of text into a host dictionary,
// built straight from the parser's events.
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstring>

#include "host/atoms.h"
#include "host/dictionaries.h"
#include "host/objects.h"
#include "host/symbols.h"
#include "internal.h"
#include "json_builder.h"

namespace {

struct jsonreader_object {
    object ob;
};

host_class *s_jsonreader_class = nullptr;

// A status line: every text a symbol, a null leaves no entry, at most 64
// deep (see host/pipe.h).
constexpr hostcore::json_rules kStatusLineRules{
    .max_depth = 64, .null_leaves_no_entry = true, .texts = hostcore::json_texts::symbols, .only_writable = false};

// Leaves *result as it was when the text is not one well-formed JSON object.
dictionary *parse_object(const char *text)
{
    if (!text)
        return nullptr;
    hostcore::json_builder<kStatusLineRules> builder;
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
