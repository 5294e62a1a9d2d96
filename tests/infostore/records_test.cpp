// Record file names: the escaping table and the rule for names too long.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "infostore/infostore.h"

namespace {

// Lets a case state its length by count. The count is of pieces, not bytes: repeat(euro, 82) is
// 246 bytes long.
std::string repeat(const std::string &piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

struct NameCase {
    const char *what;
    std::string base;
    bool escape;
    const char *suffix;
    std::string expected;
};

TEST(RecordFileName, EscapesAndKeepsTheSuffixWhole)
{
    const std::string euro = "\xE2\x82\xAC";   // three bytes in UTF-8
    // The limit is 255 bytes with the suffix, so ".auinfo" (7) leaves 248 for the base and
    // ".vstinfo" (8) leaves 247. Lengths count after escaping: 245 letters and "/b" become 251
    // bytes, a cut at 248 would fall inside "&#47;", so it moves back to 245. In the stray byte
    // case the text has 248 bytes, one too many, and the cut at 247 would land on a continuation
    // byte, so it moves back to before \xC3.
    const NameCase cases[] = {
        {"all three escapes", "one/two:three\\four", true, ".auinfo", "one&#47;two&#58;three&#92;four.auinfo"},
        {"an escape already there stays", "a&#47;b", true, ".auinfo", "a&#47;b.auinfo"},
        {"ampersand is not escaped", "R&B", true, ".auinfo", "R&B.auinfo"},
        {"VST names are used unchanged", "a/b:c\\d", false, ".vstinfo", "a/b:c\\d.vstinfo"},
        {"empty base", "", true, ".vst3info", ".vst3info"},
        {"exact fit", repeat("a", 248), true, ".auinfo", repeat("a", 248) + ".auinfo"},
        {"one byte over", repeat("a", 249), true, ".auinfo", repeat("a", 248) + ".auinfo"},
        {"long ASCII", repeat("a", 600), false, ".vstinfo", repeat("a", 247) + ".vstinfo"},
        {"cut at a character boundary", repeat(euro, 200), false, ".vstinfo", repeat(euro, 82) + ".vstinfo"},
        {"a stray continuation byte goes with the character before it", repeat("a", 245) + "\xC3\xA9\x80", false,
         ".vstinfo", repeat("a", 245) + ".vstinfo"},
        {"an escape is never cut in half", repeat("a", 245) + "/b", true, ".auinfo", repeat("a", 245) + ".auinfo"},
        {"escape that just fits", repeat("a", 243) + "/", true, ".auinfo", repeat("a", 243) + "&#47;.auinfo"},
    };
    for (const NameCase &c : cases) {
        char out[NAME_SIZE];
        // With no NUL in the buffer beforehand, the name ends in the right place only if the call
        // writes its own terminator.
        memset(out, 'x', sizeof out);
        vesper_recordfilename(c.base.c_str(), c.escape, c.suffix, out);
        std::string got(out);
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_LE(got.size(), size_t(255)) << c.what;   // the file system's limit
        EXPECT_EQ(got.substr(got.size() - strlen(c.suffix)), c.suffix) << c.what;
    }
}

// Has no escape field, unlike NameCase: the test passes true for each row, whatever the suffix.
struct WordCase {
    const char *what;
    std::string name, word;
    const char *suffix;
    std::string expected;
};

// A shared name's distinguishing word survives a name too long.
TEST(RecordFileName, SharedNameKeepsItsWordWhole)
{
    const std::string euro = "\xE2\x82\xAC";
    // The suffix, the word and its '_' are counted first and the name gets what is left: 255 - 7 -
    // 7 = 241 bytes beside "_Effect" and ".auinfo", or 247 - 201 = 46 beside a word of 200. A word
    // of 246 leaves the name nothing. With a longer word the order turns round: name, '_' and word
    // are joined and cut at 247, so a long name can push the word out entirely.
    const WordCase cases[] = {
        {"short name", "Delay", "Effect", ".auinfo", "Delay_Effect.auinfo"},
        {"empty word keeps its '_'", "Delay", "", ".auinfo", "Delay_.auinfo"},
        {"exact fit", repeat("a", 241), "Effect", ".auinfo", repeat("a", 241) + "_Effect.auinfo"},
        {"long name gives way", repeat("a", 600), "Effect", ".auinfo", repeat("a", 241) + "_Effect.auinfo"},
        {"name cut between characters", repeat(euro, 100), "Synth", ".vstinfo",
         repeat(euro, 80) + "_Synth.vstinfo"},
        {"name never cut inside an escape", repeat("a", 239) + "/b", "Effect", ".auinfo",
         repeat("a", 239) + "_Effect.auinfo"},
        {"both parts escaped", "a/b", "Fx:Delay", ".vstinfo", "a&#47;b_Fx&#58;Delay.vstinfo"},
        {"a long word stays whole", repeat("n", 300), repeat("w", 200), ".vstinfo",
         repeat("n", 46) + "_" + repeat("w", 200) + ".vstinfo"},
        {"a word that fills the bound alone", "Name", repeat("w", 246), ".vstinfo",
         "_" + repeat("w", 246) + ".vstinfo"},
        {"a word too long alone: name first, the whole cut", "Name", repeat("w", 300), ".vstinfo",
         "Name_" + repeat("w", 242) + ".vstinfo"},
        {"a word too long alone after a long name", repeat("n", 300), repeat("w", 300), ".vstinfo",
         repeat("n", 247) + ".vstinfo"},
    };
    for (const WordCase &c : cases) {
        char out[NAME_SIZE];
        memset(out, 'x', sizeof out);
        vesper_recordfilename_word(c.name.c_str(), c.word.c_str(), true, c.suffix, out);
        std::string got(out);
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_LE(got.size(), size_t(255)) << c.what;
    }
}

// A numbered name keeps its number and suffix whole; the word comes next,
// then the name, which is never cut inside an escape or a character.
TEST(RecordFileName, NumberedNameKeepsItsNumberWhole)
{
    const std::string euro = "\xE2\x82\xAC";
    // Held in a variable because the table keeps just a pointer to the text, which must stay valid
    // until the loop has run.
    const std::string long_word = repeat("w", 300);
    // The number counts with its space and brackets: " (2)" takes 4 bytes and leaves 243 before
    // ".vstinfo", " (12)" takes 5 and leaves 242. With "_Fx" as well the name gets 240. An
    // overlong word is cut after "Name_", at 243 - 5 = 238.
    const struct {
        const char *what;
        std::string name;
        // A pointer, not a string, since null and "" differ: null gives no '_', an empty word
        // still gives one.
        const char *word;
        long number;
        std::string expected;
    } cases[] = {
        {"no word", "Foo", nullptr, 2, "Foo (2).vstinfo"},
        {"a word", "Foo", "Effect", 3, "Foo_Effect (3).vstinfo"},
        {"an empty word keeps its '_'", "Foo", "", 2, "Foo_ (2).vstinfo"},
        {"escaped", "a/b", "Fx:Delay", 2, "a&#47;b_Fx&#58;Delay (2).vstinfo"},
        {"a long name gives way", repeat("a", 300), nullptr, 12, repeat("a", 242) + " (12).vstinfo"},
        {"a long name gives way to the word too", repeat("a", 300), "Fx", 2, repeat("a", 240) + "_Fx (2).vstinfo"},
        {"never inside an escape", repeat("a", 240) + "/b", nullptr, 2, repeat("a", 240) + " (2).vstinfo"},
        {"never inside a character", repeat(euro, 100), nullptr, 2, repeat(euro, 81) + " (2).vstinfo"},
        {"a word too long alone is cut after the name", "Name", long_word.c_str(), 2,
         "Name_" + repeat("w", 238) + " (2).vstinfo"},
    };
    for (const auto &c : cases) {
        char out[NAME_SIZE];
        memset(out, 'x', sizeof out);
        vesper_recordfilename_numbered(c.name.c_str(), c.word, c.number, true, ".vstinfo", out);
        std::string got(out);
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_LE(got.size(), size_t(255)) << c.what;
    }
}

// Names from folders and plug-ins may hold any bytes; records hold UTF-8.
TEST(RecordTexts, MadeUtf8OneWayAndStable)
{
    const std::string fffd = "\xEF\xBF\xBD";
    // A bad sequence gives one U+FFFD per byte, not one in all, so the text can grow to three
    // times its length: the four bytes past U+10FFFF become twelve. The literal "a\x80" "b" is
    // split because 'b' is a hex digit and would otherwise join the escape.
    const struct {
        const char *what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"ASCII unchanged", "Acme Delay", "Acme Delay"},
        {"UTF-8 unchanged", "Caf\xC3\xA9 \xF0\x9F\x8E\xB9", "Caf\xC3\xA9 \xF0\x9F\x8E\xB9"},
        {"a Latin-1 byte", "Caf\xE9", "Caf" + fffd},
        {"a stray continuation byte", "a\x80" "b", "a" + fffd + "b"},
        {"a sequence cut short", "a\xE2\x82", "a" + fffd + fffd},
        {"an overlong form", "\xC0\xAF", fffd + fffd},
        {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
    };
    for (const auto &c : cases) {
        char out[NAME_SIZE], again[NAME_SIZE];
        host_utf8_make_valid(c.text.c_str(), out, NAME_SIZE);
        EXPECT_EQ(std::string(out), c.expected) << c.what;
        // Holds because U+FFFD is itself valid UTF-8, so text that has already been converted can
        // go through again.
        host_utf8_make_valid(out, again, NAME_SIZE);
        EXPECT_STREQ(again, out) << c.what << ": converting twice changes nothing";
    }
}

// Eight bytes hold seven of text and the NUL. Output stops at the first character that does not
// fit whole: "xyz" is not moved up into the room left after "abcde".
TEST(RecordTexts, MadeUtf8WithinTheBuffer)
{
    char out[8];
    host_utf8_make_valid("abcde\xE9xyz", out, sizeof out);   // the U+FFFD would pass 7 bytes
    EXPECT_STREQ(out, "abcde");
    // The first euro sign ends at byte 5; the second would need byte 8, so it is left out whole.
    host_utf8_make_valid("ab\xE2\x82\xAC\xE2\x82\xAC", out, sizeof out);
    EXPECT_STREQ(out, "ab\xE2\x82\xAC");
}

}  // namespace
