// A record's text is checked for UTF-8 once as a whole rather than string by
// string by the parser: reads must accept and give exactly what the parser's
// own check accepts and gives.
#include <fstream>
#include <random>
#include <string>

#include <rapidjson/document.h>

#include "host/dictionaries.h"
#include "host/embed.h"
#include "host/objects.h"
#include "host/symbols.h"
#include "host/paths.h"
#include "support/testsupport.h"

namespace {

// The plain form: the parser checking every string itself.
bool parser_accepts(const std::string &text, std::string *value)
{
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("v") || !doc["v"].IsString())
        return false;
    *value = std::string(doc["v"].GetString(), doc["v"].GetStringLength());
    return true;
}

TEST(Utf8Check, ReadsAcceptWhatTheParserAccepts)
{
    host_init();
    testsupport::TempDir dir;
    path_id folder = 0;
    char name[512] = "";
    ASSERT_EQ(path_frompathname(dir.path().c_str(), &folder, name), 0);

    // Single bytes around every boundary of the encoding table, and whole
    // characters at its edges (U+00E9, U+D7FF, U+E000, U+FFFF, U+10000,
    // U+10FFFF), so that valid and invalid texts both come up often.
    const std::string pieces[] = {"a", "\x7F", "\x80", "\xBF", "\xC0", "\xC1", "\xC2", "\xDF", "\xE0",
                                  "\xA0", "\x9F", "\xED", "\xEF", "\xF0", "\x90", "\x8F", "\xF4", "\xF5",
                                  "\xFF", "\xC3\xA9", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF",
                                  "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "b", "c"};
    const size_t piece_count = sizeof pieces / sizeof pieces[0];
    std::mt19937 random(7);
    int accepted = 0, refused = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string inner;
        size_t length = 1 + random() % 6;
        for (size_t j = 0; j < length; ++j)
            inner += pieces[random() % piece_count];
        // Some texts carry the bytes in the key too, or long runs of ASCII
        // before them.
        std::string padding(random() % 3 == 0 ? 9 + random() % 20 : 0, 'x');
        std::string key = random() % 4 == 0 ? "k" + inner : "k";
        std::string text = "{\"" + key + "\":1,\"v\":\"" + padding + inner + "\"}";
        {
            std::ofstream out(dir.path() / "r.json", std::ios::binary | std::ios::trunc);
            out << text;
        }
        std::string expected;
        bool plain = parser_accepts(text, &expected);
        dictionary *d = nullptr;
        bool read = dictionary_read("r.json", folder, &d) == 0;
        ASSERT_EQ(read, plain) << "text of " << text.size() << " bytes, case " << i;
        if (read) {
            const char *value = nullptr;
            ASSERT_EQ(dictionary_getstring(d, gensym("v"), &value), 0);
            EXPECT_EQ(std::string(value), expected);
            ++accepted;
        } else {
            ++refused;
        }
        object_free(d);
    }
    // Both outcomes must have been tried for the comparison to mean anything.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 100);
}

}  // namespace
