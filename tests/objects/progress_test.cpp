// The percentage and progress text read from the broadcaster.
#include <climits>
#include <cmath>

#include "fixture.h"

using namespace objtest;

namespace {

// Writes the broadcaster's three fields directly, so both readers can be checked without a scan or
// a status dictionary.
class ProgressTest : public ModuleTest {
protected:
    void set(double progress, const std::string &current, const std::string &format)
    {
        s_vstglobal_instance->progress.store(progress);
        s_vstglobal_instance->current.store(gensym(current.c_str()));
        s_vstglobal_instance->format.store(gensym(format.c_str()));
    }
};

}  // namespace

TEST_F(ProgressTest, PercentAndTextTable)
{
    // The percentage is cut rather than rounded and is not held to 0..100: 0.456 gives 45 and 1.5
    // gives 150. A progress of -1 comes back as -1, not -100, while -0.5 gives -50. The text shows
    // negatives as 0%, and leaves out the format when there is no current name.
    struct {
        double progress;
        const char *current, *format;
        long long percent;
        const char *text;
    } cases[] = {
        {-1.0, "", "", -1, "Scanning 0% complete."},
        {0.0, "", "", 0, "Scanning 0% complete."},
        {0.456, "", "", 45, "Scanning 45% complete."},
        {0.999, "", "", 99, "Scanning 99% complete."},
        {1.0, "", "", 100, "Scanning 100% complete."},
        {-0.5, "", "", -50, "Scanning 0% complete."},
        {1.5, "", "", 150, "Scanning 150% complete."},
        {0.5, "", "VST", 50, "Scanning 50% complete."},
        {0.5, "Foo Bar", "VST3", 50, "Scanning Foo Bar (VST3). 50% complete."},
        {0.5, "Foo", "", 50, "Scanning Foo (). 50% complete."},
        {-1.0, "Foo", "AudioUnit", -1, "Scanning Foo (AudioUnit). 0% complete."},
        {0.1, "100% Wet", "VST", 10, "Scanning 100% Wet (VST). 10% complete."},
    };
    for (const auto &c : cases) {
        set(c.progress, c.current, c.format);
        EXPECT_EQ(vstscan_percent(), c.percent) << c.progress;
        EXPECT_STREQ(vstscan_progressmsg()->name, c.text) << c.progress << " " << c.current;
    }
}

// Values the 64-bit result cannot hold saturate; not a number reads 0.
TEST_F(ProgressTest, PercentOutOfRangeIsBounded)
{
    set(1e300, "", "");
    // 1e300 is far beyond long long, and converting such a double directly is undefined in C++, so
    // the bound has to come before the conversion.
    EXPECT_EQ(vstscan_percent(), LLONG_MAX);
    set(-1e300, "", "");
    EXPECT_EQ(vstscan_percent(), LLONG_MIN);
    EXPECT_STREQ(vstscan_progressmsg()->name, "Scanning 0% complete.");
    set(std::nan(""), "", "");
    EXPECT_EQ(vstscan_percent(), 0);
}

// The text is cut at 2047 bytes, back to the last whole character.
TEST_F(ProgressTest, LongNameCutAtCharacterBoundary)
{
    struct {
        std::string lead;
        std::string filler;
    } cases[] = {
        {"", "a"},
        {"", "\xC3\xA9"},        // 2 bytes: the cut falls on a character
        {"a", "\xC3\xA9"},       // 2 bytes: the cut splits one
        {"", "\xE2\x82\xAC"},    // 3 bytes
        {"ab", "\xE2\x82\xAC"},
        {"a", "\xF0\x9F\x8E\xB9"},   // 4 bytes
        {"abc", "\xF0\x9F\x8E\xB9"},
    };
    for (const auto &c : cases) {
        // "Scanning " takes 9 of the 2047 bytes, which leaves 2038 for the name. With lead "abc",
        // 2035 bytes remain for 4-byte characters: 508 fit, and the text ends at 9 + 3 + 2032 =
        // 2044 bytes.
        std::string name = c.lead;
        while (name.size() < 3000)
            name += c.filler;
        set(0.5, name, "VST");
        std::string full = "Scanning " + name + " (VST). 50% complete.";
        std::string text = vstscan_progressmsg()->name;
        EXPECT_LE(text.size(), 2047u);
        // Backing up may cost at most one byte less than a character, so the "a" filler must reach
        // exactly 2047.
        EXPECT_GT(text.size(), 2047u - c.filler.size());
        EXPECT_TRUE(valid_utf8(text)) << c.lead << c.filler;
        // The text must be a plain prefix of the full sentence, with no ellipsis or other ending
        // put in place of the lost part.
        EXPECT_EQ(full.compare(0, text.size(), text), 0);
    }
}
