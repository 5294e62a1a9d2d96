// The AudioUnit identifier check against the registry of the fixture.
#include "fixture.h"

namespace imptest {
namespace {

struct skip_case {
    const char *identifier;
    bool skip;
    const char *why;
};

TEST_F(ImportTest, IdentifierCheck)
{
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
    EXPECT_EQ(vesper_au_code("aufx", 4), 0x61756678u);
    EXPECT_EQ(vesper_au_code("aufxyz", 6), 0x61756678u);
    EXPECT_EQ(vesper_au_code("ab", 2), 0x61620000u);
    EXPECT_EQ(vesper_au_code("", 0), 0u);
    EXPECT_EQ(vesper_au_code("\xff\x80\x01\x7f", 4), 0xFF80017Fu);
}

}  // namespace
}  // namespace imptest
