// An AudioUnit identifier made the quick way (codes of four ASCII bytes taken
// as they are) must equal the one made through the host's UTF-8 conversion of
// each byte, for codes with zero bytes and bytes past ASCII too.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "host/embed.h"
#include "infostore/infostore.h"
#include "scan/scan.h"

namespace {

std::string converted(uint32_t code)
{
    const uint16_t units[4] = {uint16_t(code >> 24), uint16_t((code >> 16) & 0xFF), uint16_t((code >> 8) & 0xFF),
                               uint16_t(code & 0xFF)};
    long length = 0;
    char *utf8 = charset_unicodetoutf8(units, 4, &length);
    std::string text = utf8 ? std::string(utf8) : std::string();   // a zero byte ends the text
    sysmem_freeptr(utf8);
    return text;
}

TEST(AUIdentifierQuickPath, MatchesTheConversionOfEveryByte)
{
    host_init();
    const uint32_t bytes[] = {0x00, 0x01, ' ', '0', 'A', 'z', '~', 0x7F, 0x80, 0xA9, 0xE9, 0xFF};
    std::mt19937 random(5);
    for (int trial = 0; trial < 3000; ++trial) {
        uint32_t codes[3];
        for (uint32_t &code : codes) {
            code = 0;
            for (int b = 0; b < 4; ++b)
                code = (code << 8) | (trial % 2 ? uint32_t('a' + random() % 26) : bytes[random() % std::size(bytes)]);
        }
        audio_component_description desc = {};
        desc.componentType = codes[0];
        desc.componentSubType = codes[1];
        desc.componentManufacturer = codes[2];
        char out[NAME_SIZE];
        vesper_au_identifier(&desc, out);
        EXPECT_EQ(std::string(out),
                  "AudioUnit:/" + converted(codes[0]) + "," + converted(codes[1]) + "," + converted(codes[2]))
            << "trial " << trial;
    }
}

}  // namespace
