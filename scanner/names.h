// The names the scanner writes: a VST 2 name cut by its interface's name
// field made whole again, and one distinct name for every plug-in of a
// known-plug-ins file.
#pragma once

#include "scanner/scanner.h"

#include <string>
#include <vector>

// The name a VST 2 plug-in gave (as read into a roomy buffer), trimmed of
// blanks; when it fills the interface's name field and the product string
// continues it, the longer form from the product. Pure.
std::string vst2_full_name(const std::string &raw_name, const std::string &product);

// The name to write for each plug-in of one file, in list order: its own,
// unless another plug-in of the list has the same name and category, which
// would share one record. Depends on the set of plug-ins only, never on
// their order. AudioUnits keep their names (the registry scan names their
// records by the same rule). Pure.
std::vector<std::string> distinct_names(const std::vector<known_plugin> &plugins);
