// What every file velkhost why reads says of one subject: the walk's
// sightings of its bundle, the scanner's descriptions and verdicts, and the
// records its plug-ins are written to, with whom they share them.
#pragma once

#include "why_subject.h"

namespace velkhost {

// Fills in what every file says about the subject's bundle.
void gather(const why_world &world, subject &s);

}  // namespace velkhost
