#include <cstring>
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
    char untouched[4] = "xyz";
    strncpy_zero(untouched, "abc", 0);
    strncat_zero(untouched, "abc", 0);
    EXPECT_STREQ(untouched, "xyz");
}

TEST(HostCoreMemory, AsciiWhitespace)
{
    for (char ch : {' ', '\t', '\n', '\v', '\f', '\r'})
        EXPECT_EQ(charset_isspace(ch), 1) << ch;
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
        EXPECT_EQ(length, long(r.want.size()));
        sysmem_freeptr(text);
    }
    EXPECT_EQ(charset_unicodetoutf8(nullptr, 3, nullptr), nullptr);
}

}  // namespace
