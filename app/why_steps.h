// What velkhost why proposes to do next about a subject, judged from what
// was gathered of it: commands where a command does it, else advice.
#pragma once

#include <string>
#include <vector>

#include "why_subject.h"

namespace velkhost {

// A step to take next: a command that does it ("" for only advice), and why.
struct next_step {
    std::string command, note;
};

std::vector<next_step> next_steps(const why_world &world, const subject &s);

}  // namespace velkhost
