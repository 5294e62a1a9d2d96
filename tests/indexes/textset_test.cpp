// The text set against a plain map of the same texts: the same numbers in
// the order the texts came, every text found by its bytes alone (prefixes,
// a U+0000 inside, the empty text, texts longer than a block), and each
// stored text left where it was while the table and the blocks grow.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "infostore/textset.h"

namespace {

std::string random_text(std::mt19937 &random)
{
    static const char kBytes[] = {'a', 'b', 'A', ' ', '.', '\0', '\xC3', '\xA9'};
    size_t length;
    switch (random() % 50) {
    case 0: length = 16 * 1024 + random() % 100; break;   // past the share of a block a short text may take
    case 1: length = 70 * 1024; break;                     // past a whole block
    default: length = random() % 12; break;                // many equal, many prefixes of others
    }
    std::string text;
    for (size_t i = 0; i < length; ++i)
        text += kBytes[random() % (i < 12 ? std::size(kBytes) : 3)];
    return text;
}

TEST(TextSet, NumbersAndFindsTextsAsAPlainMapDoes)
{
    for (unsigned seed : {3u, 17u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        text_set set;
        std::map<std::string, long> plain;
        std::vector<const char *> stored;
        for (int step = 0; step < 20000; ++step) {
            std::string text = random_text(random);
            text_key key = text_key_of(text.data(), text.size());
            auto known = plain.find(text);
            if (random() % 3 == 0) {
                ASSERT_EQ(text_set_find(set, key), known == plain.end() ? -1 : known->second) << "step " << step;
                continue;
            }
            long number = text_set_add(set, key);
            if (known == plain.end()) {
                ASSERT_EQ(number, long(plain.size())) << "step " << step;
                plain.emplace(text, number);
                stored.push_back(set.entries[size_t(number)].text);
            } else {
                ASSERT_EQ(number, known->second) << "step " << step;
            }
        }
        ASSERT_EQ(set.entries.size(), plain.size());
        for (const auto &[text, number] : plain) {
            const text_entry &entry = set.entries[size_t(number)];
            EXPECT_EQ(entry.text, stored[size_t(number)]);
            ASSERT_EQ(entry.length, text.size());
            EXPECT_EQ(std::string(entry.text, entry.length), text);
            EXPECT_EQ(entry.text[entry.length], '\0');
            EXPECT_EQ(text_set_find(set, text_key_of(text.data(), text.size())), number);
        }
    }
}

TEST(TextSet, AnEmptySetFindsNothing)
{
    text_set set;
    EXPECT_EQ(text_set_find(set, text_key_of("")), -1);
    EXPECT_EQ(text_set_find(set, text_key_of("Foo.vstinfo")), -1);
    EXPECT_EQ(text_set_add(set, text_key_of("")), 0);
    EXPECT_EQ(text_set_find(set, text_key_of("")), 0);
    EXPECT_EQ(text_set_find(set, text_key_of("a")), -1);
    EXPECT_EQ(text_key_of("Foo").length, 3u);
}

}  // namespace
