/*
 * Checks the memory and text helpers: zeroed blocks, bounded string copies, whitespace, UTF-16
 * conversion and UTF-8 validation. Most cases are rows of a table run through one loop, with
 * SCOPED_TRACE naming the row that failed. The UTF-8 validator is tested by fixed rows, then with
 * a bad byte at every position of a text, and finally against the repairing function on generated
 * input.
 */
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core_fixture.h"

namespace {

TEST(HostCoreMemory, NewBlocksAreZeroedAndZeroSizeIsValid)
{
    auto *block = static_cast<unsigned char *>(sysmem_newptr(64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(block[i], 0);
    sysmem_freeptr(block);
    // A zero size still gives a pointer that must be freed, while a negative size gives null.
    // Freeing null is allowed.
    void *empty = sysmem_newptr(0);
    EXPECT_NE(empty, nullptr);
    sysmem_freeptr(empty);
    EXPECT_EQ(sysmem_newptr(-1), nullptr);
    sysmem_freeptr(nullptr);
}

TEST(HostCoreMemory, BoundedCopyAndAppend)
{
    struct row {
        const char *what;
        const char *start;   // none: copy instead of append
        const char *src;
        long size;
        const char *want;
    };
    // The size is that of the whole buffer, terminator included: a copy of "abcdef" with size 4
    // keeps "abc" and the zero. An append counts the text already there, so "ab" plus "cdef" with
    // size 5 stops at "abcd".
    const row rows[] = {
        {"copy fits", nullptr, "abc", 8, "abc"},
        {"copy cut", nullptr, "abcdef", 4, "abc"},
        {"copy exact", nullptr, "abc", 4, "abc"},
        {"copy size 1", nullptr, "abc", 1, ""},
        {"copy none", nullptr, nullptr, 8, ""},
        {"append fits", "ab", "cd", 8, "abcd"},
        {"append cut", "ab", "cdef", 5, "abcd"},
        {"append full", "abcd", "ef", 5, "abcd"},
        {"append to unterminated", "abcdefgh", "x", 4, "abc"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Eight filler bytes follow the bound, so a write past it changes a byte that the loop
        // below compares.
        std::vector<char> buf(size_t(r.size) + 8, '#');
        if (r.start) {
            // A start as long as the bound is copied without its terminator.
            size_t n = strlen(r.start);
            memcpy(buf.data(), r.start, n < size_t(r.size) ? n + 1 : n);
        }
        const std::vector<char> before = buf;
        char *result = r.start ? strncat_zero(buf.data(), r.src, r.size)
                               : strncpy_zero(buf.data(), r.src, r.size);
        EXPECT_EQ(result, buf.data());
        EXPECT_STREQ(buf.data(), r.want);
        // Nothing at or past the bound is written.
        for (size_t i = size_t(r.size); i < buf.size(); ++i)
            ASSERT_EQ(buf[i], before[i]) << i;
    }
    // With size 0 there is no room even for a terminator, so the buffer must stay as it was.
    char untouched[4] = "xyz";
    strncpy_zero(untouched, "abc", 0);
    strncat_zero(untouched, "abc", 0);
    EXPECT_STREQ(untouched, "xyz");
}

TEST(HostCoreMemory, AsciiWhitespace)
{
    for (char ch : {' ', '\t', '\n', '\v', '\f', '\r'})
        EXPECT_EQ(charset_isspace(ch), 1) << ch;
    // 0xA0 and 0x85 are spaces in Latin-1 but not in ASCII, so they must not count.
    for (long ch : {long('a'), long('0'), 0L, 0xA0L, 0x85L, -1L})
        EXPECT_EQ(charset_isspace(ch), 0) << ch;
}

TEST(HostCoreMemory, Utf16ToUtf8)
{
    struct row {
        const char *what;
        std::vector<uint16_t> units;
        std::string want;
    };
    // The surrogate pair gives 0x10000 + (0x3C << 10) + 0x3B9 = U+1F3B9, four bytes in UTF-8. Each
    // unpaired surrogate becomes U+FFFD, so a reversed pair yields two of them. The literal before
    // "b" is split because b would otherwise be read as another hex digit of the escape.
    const row rows[] = {
        {"ascii", {'a', 'u', 'f', 'x'}, "aufx"},
        {"latin-1 byte", {0xE9}, "\xc3\xa9"},
        {"three bytes", {0x20AC}, "\xe2\x82\xac"},
        {"surrogate pair", {0xD83C, 0xDFB9}, "\xf0\x9f\x8e\xb9"},
        {"lone high at end", {'a', 0xD83C}, "a\xef\xbf\xbd"},
        {"lone low", {0xDFB9, 'b'}, "\xef\xbf\xbd" "b"},
        {"reversed pair", {0xDFB9, 0xD83C}, "\xef\xbf\xbd\xef\xbf\xbd"},
        {"empty", {}, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        long length = -1;
        char *text = charset_unicodetoutf8(r.units.data(), long(r.units.size()), &length);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), r.want);
        // The reported length is in bytes, without the terminator: 3 for the single unit 0x20AC.
        EXPECT_EQ(length, long(r.want.size()));
        sysmem_freeptr(text);
    }
    EXPECT_EQ(charset_unicodetoutf8(nullptr, 3, nullptr), nullptr);
}

// The whole-text check, eight ASCII bytes at a time: a bad byte must be seen
// wherever it falls against those blocks, and a sequence must not be read
// past the given length.
TEST(HostCoreMemory, Utf8ValidChecksEveryByteWithinTheLength)
{
    struct row {
        std::string text;
        size_t length;   // of text, or less
        bool valid;
    };
    // Nineteen bytes make two blocks of eight and a tail of three, so both paths are reached.
    const std::string ascii(19, 'a');
    const row rows[] = {
        {"", 0, true},
        {ascii, ascii.size(), true},
        {std::string("a\0b", 3), 3, true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", 9, true},   // U+00E9, U+20AC, U+1F3B5
        {"\xC3\xA9", 1, false},                           // cut by the length
        {"\xC0\x80", 2, false},                           // overlong
        {"\xED\xA0\x80", 3, false},                       // surrogate
        {"\xF4\x90\x80\x80", 4, false},                   // past U+10FFFF
        {"\xFF", 1, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(host_utf8_valid(r.text.data(), r.length), r.valid);
    }
    // The stray continuation byte visits each position from 0 to 19, the end included. Replacing
    // it with a letter shows that the byte alone caused the refusal.
    for (size_t at = 0; at <= ascii.size(); ++at) {
        SCOPED_TRACE(at);
        std::string text = ascii;
        text.insert(at, "\x80");
        EXPECT_FALSE(host_utf8_valid(text.data(), text.size()));
        text[at] = 'b';
        EXPECT_TRUE(host_utf8_valid(text.data(), text.size()));
    }
}

// Valid exactly when making the text valid leaves it as it is.
TEST(HostCoreMemory, Utf8ValidAgreesWithMakeValid)
{
    // Pieces can join into valid sequences, such as C2 followed by 80, or stay broken. None
    // contains a zero byte, which would end the C string early.
    const char *pieces[] = {"a", "\x80", "\xBF", "\xC2", "\xE0", "\xA0", "\xED", "\x9F", "\xF0", "\x90",
                            "\xF4", "\x8F", "\xF5", "\xC3\xA9", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "bcdefghij"};
    // The fixed seed repeats the same cases on each run, so a reported case number can be
    // reproduced.
    std::mt19937 random(11);
    int valid = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        for (size_t n = 1 + random() % 6; n > 0; --n)
            text += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        // Leaves room for every byte to grow to three, plus the terminator.
        std::vector<char> made(text.size() * 3 + 1);
        host_utf8_make_valid(text.c_str(), made.data(), made.size());
        bool unchanged = text == made.data();
        ASSERT_EQ(host_utf8_valid(text.data(), text.size()), unchanged) << "case " << i;
        valid += unchanged;
    }
    // Both outcomes must occur often, or the agreement above would prove little.
    EXPECT_GT(valid, 100);
    EXPECT_LT(valid, 1900);
}

}  // namespace
