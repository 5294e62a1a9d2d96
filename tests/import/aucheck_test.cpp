// The AudioUnit identifier check against the registry of the fixture.
#include "fixture.h"

namespace imptest {
namespace {

// One row of the check below. skip is the expected answer: true when the registry has no match for
// the identifier's codes, or when its last four bytes are a code on the skip list.
struct skip_case {
    const char *identifier;
    bool skip;
    const char *why;
};

// The two reasons to skip are read from different places. The registry search takes its fields
// after the first '/', so "Effects/Sub/aufx,dely,Acme" has the type code "Sub/" and matches
// nothing. The skip list looks at the end of the whole text, so it applies even when there is no
// '/' and no search.
TEST_F(ImportTest, IdentifierCheck)
{
    // Literals are split after an escape such as "\xA9" because a hex escape takes every hex digit
    // that follows, and the 'c' of "cme" is one.
    const skip_case cases[] = {
        {"AudioUnit:Effects/aufx,dely,Acme", false, "registered"},
        {"AudioUnit:Effects/aufx,nope,Acme", true, "subtype not registered"},
        {"AudioUnit:Effects/aufx,dely,cop1", true, "registered, manufacturer on the skip list"},
        {"AudioUnit:Effects/Sub/aufx,dely,Acme", true, "fields start after the first '/'"},
        {"AudioUnit:/aufxyz,delyyy,Acme", false, "codes from the first four bytes"},
        {"AudioUnit:/aufx,dely,Acmezzzzzzzzzzzzzzzzzzzzzzz", false, "a field past 15 bytes"},
        {"AudioUnit:X/aufx", false, "empty fields match any value"},
        {"AudioUnit:/", false, "all fields empty"},
        {"AudioUnit:X/zzzz", true, "no component of that type"},
        {"AudioUnit:/aufx,dely,Acme,", false, "trailing ',' ends the trailing code"},
        {"AudioUnit:/aufx,dely,cop1,", false, "trailing code 'op1,' is no skip-list code"},
        {"AudioUnit:/aufx,de", true, "a short subtype is filled with zero bytes"},
        {"AudioUnit:Effects/aufx,accn,\xC3\xA9" "cme", false, "a byte 0xE9 as the scanner writes it"},
        {"AudioUnit:/aufx,accn,\xE9" "cme", false, "the same byte raw"},
        {"AudioUnit:/aufx,accn,\xC3" "cme", true, "a lead byte alone counts as itself"},
        {"AudioUnit:/aufx,accn,\xC3\x89" "cme", true, "U+00C9 is another byte"},
        {"no slash Acme", false, "no registry search"},
        {"no slash cop1", true, "trailing code on the skip list"},
        {"no slash \?\?\?\?", true, "four question marks are a code of their own"},
        {"no slash \?\?\?", false, "three are not"},
        {"no slash COP1", false, "codes are case-sensitive"},
        {"ab", false, "shorter than a code"},
        {"", false, "empty"},
    };
    for (const skip_case &c : cases)
        EXPECT_EQ(vesper_au_shouldskip(c.identifier), c.skip) << c.identifier << ": " << c.why;
}

TEST(AudioUnitCode, FirstFourBytesMostSignificantFirst)
{
    // 'a' 'u' 'f' 'x' are 0x61 0x75 0x66 0x78, with the first in the top byte. Bytes past the
    // fourth are ignored, and a shorter text leaves the low bytes zero.
    EXPECT_EQ(vesper_au_code("aufx", 4), 0x61756678u);
    EXPECT_EQ(vesper_au_code("aufxyz", 6), 0x61756678u);
    EXPECT_EQ(vesper_au_code("ab", 2), 0x61620000u);
    EXPECT_EQ(vesper_au_code("", 0), 0u);
    // Bytes from 0x80 up must be widened as unsigned: a sign-extended 0x80 would overwrite the
    // 0xFF above it.
    EXPECT_EQ(vesper_au_code("\xff\x80\x01\x7f", 4), 0xFF80017Fu);
}

// Characters U+0080 to U+00FF in UTF-8 give one byte each; other bytes count
// as themselves.
TEST(AudioUnitCode, CharactersUpToU00FFInUtf8AreOneByteEach)
{
    // The length counts bytes of the text, not characters. C3 A9 gives 0xE9, while in C3 C3 A9 the
    // first C3 has no continuation byte and stands for itself, so the code is C3 E9 and two zero
    // bytes.
    const struct {
        std::string text;
        size_t length;
        uint32_t code;
    } cases[] = {
        {"\xC3\xA9" "cme", 5, 0xE9636D65u},
        {"\xC2\x80\xC3\xBF" "ab", 6, 0x80FF6162u},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 10, 0xE9E9E9E9u},   // the first four characters
        {"\xC3\xA9", 1, 0xC3000000u},                // the length ends the character
        {"\xC3\xC3\xA9", 3, 0xC3E90000u},
        {"\xE2\x82\xAC" "a", 4, 0xE282AC61u},       // U+20AC is no byte: its bytes count
        {"\xC3" "cme", 4, 0xC3636D65u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vesper_au_code(c.text.c_str(), c.length), c.code) << c.text;
}

// The component of manufacturer 0xE9 'c' 'm' 'e' through every road: the fast
// scan's record, the scanner's element in the UTF-8 form, the raw form, and
// the blacklist in both.
TEST_F(ImportTest, HighByteCodesFindTheirComponent)
{
    ASSERT_EQ(startup(), 0);
    auto fast = get_record(kInfoAU, "Accent.auinfo");
    ASSERT_TRUE(fast);
    ASSERT_EQ(fast->juce_id, "AudioUnit:/aufx,accn,\xC3\xA9" "cme");
    EXPECT_FALSE(vesper_au_shouldskip(fast->juce_id.c_str()));

    write_known("AudioUnit_Scanned_64.xml",
                plugin({{"name", "Accent"}, {"format", "AudioUnit"}, {"category", "Effect"},
                        {"manufacturer", "Ecme"}, {"file", "AudioUnit:Effects/aufx,accn,\xC3\xA9" "cme"}}) +
                    plugin({{"name", "Raw"}, {"format", "AudioUnit"}, {"category", "Effect"},
                            {"manufacturer", "Ecme"}, {"file", "AudioUnit:/aufx,accn,\xE9" "cme"}}) +
                    "  <BLACKLISTED id=\"AudioUnit:Effects/aufx,accn,\xC3\xA9" "cme\"/>\n"
                    "  <BLACKLISTED id=\"AudioUnit:/aufx,accn,\xE9" "cme\"/>\n");
    // The import rewrites Accent.auinfo, which the fast scan made, so that record had to be
    // examined before this call.
    vesper_finishscan_fn(nullptr, nullptr, 0, nullptr);

    EXPECT_EQ(files(kInfoAU), (std::vector<std::string>{"Accent.auinfo", "Raw.auinfo", "_Blacklisted.json"}));
    auto imported = get_record(kInfoAU, "Accent.auinfo");
    ASSERT_TRUE(imported);
    // "Effects/" is in the element's identifier but not in the fast scan's, which shows that the
    // record was replaced.
    EXPECT_EQ(imported->juce_id, "AudioUnit:Effects/aufx,accn,\xC3\xA9" "cme");
    EXPECT_EQ(imported->category, "Effect");
    // The raw byte found the component; the record holds the text as UTF-8.
    auto raw = get_record(kInfoAU, "Raw.auinfo");
    ASSERT_TRUE(raw);
    // EF BF BD is U+FFFD, put in place of the lone E9. The lookup has to use the bytes before this
    // replacement, since the replaced text would give another code.
    EXPECT_EQ(raw->juce_id, "AudioUnit:/aufx,accn,\xEF\xBF\xBD" "cme");
    // Both ids resolve to the component's name, and the repeated name is kept. An id that found
    // nothing would appear here as its own text.
    EXPECT_EQ(blacklist(kInfoAU), (std::vector<std::string>{"Accent", "Accent"}));
}

}  // namespace
}  // namespace imptest
