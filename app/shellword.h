// Words of the commands velkhost proposes, so that each runs as it stands.
#pragma once

#include <string>

namespace velkhost {

// A word for a shell: quoted when it holds anything but plain characters.
std::string shell_word(const std::string &text);

}  // namespace velkhost
