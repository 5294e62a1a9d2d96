// What every fuzz target shares: the host and the module set up once, over
// host folders in a temporary folder removed at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "entry/entry.h"
#include "host/embed.h"
#include "host/host.h"

namespace fuzz {

// The temporary root: prefs/, run/, local/, user/ and registry.json.
const std::string &root();
const std::string &prefs();
// Sets the folders, loads the module (ext_main). Call once.
void setup();
// Writes bytes to a file; false when it cannot.
bool write_file(const std::string &path, const uint8_t *data, size_t size);
// Removes everything in a folder, the folder itself kept.
void empty_folder(const std::string &path);
// Ends the run with a message: what a target found is a fault.
[[noreturn]] void fault(const std::string &what);

}  // namespace fuzz
