/*
 * Builds one shell argument from any text, quoting only where needed.
 */
#include "shellword.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace velkhost {

std::string shell_word(const std::string &text)
{
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return isalnum(static_cast<unsigned char>(c)) || strchr("/._-+=:,@%", c);
    });
    if (plain)
        return text;
    // Single quotes cannot hold a single quote, so it's closed, escaped and reopened: it's becomes
    // 'it'\''s'.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace velkhost
