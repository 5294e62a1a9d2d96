// A VST 2 name made whole: the interface's name field holds 31 bytes, and
// many plug-ins cut a longer name there, while their product string, which
// has room, carries it whole ("LSP Multiband Compressor LeftRight x8 [VST]"
// for the name "Multiband Compressor LeftRight ").
#include "scanner/names.h"
#include "scanner/vst2abi.h"

#include <string_view>

static bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

static std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A tag that closes a product string, such as " [VST]", names the format,
// not the plug-in.
static std::string_view without_closing_tag(std::string_view text)
{
    text = trimmed(text);
    size_t open = text.rfind('[');
    if (!text.empty() && text.back() == ']' && open != std::string_view::npos && open > 0)
        text = text.substr(0, open);
    return trimmed(text);
}

// The length of text less a character that the field cut short: a lead
// byte at the end followed by fewer continuation bytes than it announces.
// Not host_utf8_cut, which cuts at a limit: here the text ends mid-character.
static size_t whole_characters(std::string_view text)
{
    size_t lead = text.size();
    for (size_t back = 0; back < 4 && lead > 0; ++back) {
        unsigned char c = static_cast<unsigned char>(text[lead - 1]);
        --lead;
        if ((c & 0xC0) != 0x80) {
            size_t wanted = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
            return text.size() - lead < wanted && wanted > 1 ? lead : text.size();
        }
    }
    return text.size();
}

std::string vst2_full_name(const std::string &raw_name, const std::string &product)
{
    std::string_view name = trimmed(raw_name);
    if (raw_name.size() < VST2_NAME_FIELD - 1 || name.empty())
        return std::string(name);
    size_t at = product.find(name);
    if (at != std::string::npos && product.size() > at + name.size()) {
        std::string_view longer = without_closing_tag(std::string_view(product).substr(at));
        if (longer.size() > name.size() && longer.substr(0, name.size()) == name)
            return std::string(longer);
    }
    return std::string(trimmed(name.substr(0, whole_characters(name))));
}
