// Writes velkhost why's answer: as lines for a person, or (--json) as one
// JSON object on one line.
#pragma once

#include "terminal.h"
#include "why_answer.h"

namespace velkhost {

void print_answer(const why_answer &answer, terminal &term);

}  // namespace velkhost
