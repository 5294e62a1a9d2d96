// velkhost's command line: the options, the commands, their help texts
// and the checks that turn a typo into a usage error before anything runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hostconfig.h"

namespace velkhost {

enum class command { startup, list, scan, config, why, unblacklist };

struct command_line {
    options opts;
    velkhost::command command = command::startup;
    std::string format;                  // list: vst, vst3 or au
    std::vector<std::string> keywords;   // list: checked kind keywords
    std::string mode;                    // scan: a checked mode word or 0..3; empty for none
    std::vector<std::string> assignments;   // config: checked NAME VALUE pairs
    std::string target;                  // why, unblacklist: the name or path asked about
};

// Parses the arguments into *line. Gives nothing when the command is to
// run, or the exit status to end with at once: 0 after --help or --version,
// EXIT_USAGE after a usage error, which has been reported on standard error.
std::optional<int> parse_command_line(int argc, char **argv, command_line *line);

// The word of the list closest to text within two edits, or "" when none
// is that close: the hint of a usage error.
std::string closest_word(const std::string &text, const std::vector<std::string> &words);

}  // namespace velkhost
