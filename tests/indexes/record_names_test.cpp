// Record file names made the quick way (a name copied whole) must equal the
// plain escape, character by character, for every name: with and without the
// escaped bytes, with multi-byte characters, and at lengths around the bound.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>

#include "infostore/infostore.h"

namespace {

size_t char_length(const std::string &text, size_t at)
{
    size_t length = 1;
    while (at + length < text.size() && (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80)
        ++length;
    return length;
}

// The rule as written: each character or escape whole, stopping before the
// first that would pass the bound left beside the suffix.
std::string plain_record_name(const std::string &base, bool escape, const std::string &suffix)
{
    size_t limit = std::min<size_t>(NAME_MAX, NAME_SIZE - 1) - suffix.size();
    std::string out;
    for (size_t at = 0; at < base.size();) {
        std::string piece;
        size_t taken = 1;
        if (escape && base[at] == '/')
            piece = "&#47;";
        else if (escape && base[at] == '\\')
            piece = "&#92;";
        else if (escape && base[at] == ':')
            piece = "&#58;";
        else
            piece = base.substr(at, taken = char_length(base, at));
        if (out.size() + piece.size() > limit)
            break;
        out += piece;
        at += taken;
    }
    return out + suffix;
}

TEST(RecordNameQuickPath, MatchesThePlainEscapeForEveryName)
{
    const std::string pieces[] = {"a", "Z", " ", "_", "&", "/", "\\", ":", "\xC3\xA9", "\xE2\x82\xAC",
                                  "\xF0\x9F\x8E\xB9", "\x80"};
    const char *suffixes[] = {".vstinfo", ".vst3info", ".auinfo"};
    std::mt19937 random(11);
    for (int trial = 0; trial < 4000; ++trial) {
        // Mostly plain names, some with escaped bytes; lengths up to past the bound.
        bool plain_only = trial % 3 != 0;
        size_t target = random() % 2 ? random() % 40 : 230 + random() % 40;
        std::string base;
        while (base.size() < target) {
            base += pieces[random() % (plain_only ? 5 : std::size(pieces))];
        }
        if (plain_only && trial % 6 == 1)
            base += pieces[8 + random() % 3];   // a multi-byte character near the end
        bool escape = random() % 4 != 0;
        const char *suffix = suffixes[random() % 3];
        char out[NAME_SIZE];
        memset(out, 'x', sizeof out);
        vesper_recordfilename(base.c_str(), escape, suffix, out);
        ASSERT_EQ(std::string(out), plain_record_name(base, escape, suffix))
            << "trial " << trial << " base " << base << " escape " << escape;
    }
}

}  // namespace
