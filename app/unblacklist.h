// velkhost unblacklist NAME-OR-PATH: gives one blacklisted bundle another
// chance. The scanner takes it off its format's blacklist
// (VelkPlugInScanner PREFS --unblacklist BUNDLE-PATH), so that the next default
// scan probes it again; velkhost only finds which bundle is meant.
#pragma once

#include <string>

#include "terminal.h"

namespace velkhost {

// Resolves the query by the BLACKLISTED elements of the known-plug-ins files
// (a bundle path, a bundle's file name or its name less the suffix) and runs
// the application bundle's scanner on the one bundle it names. EXIT_OK when
// the scanner did it; EXIT_USAGE when nothing or more than one bundle is
// named so (the candidates are told); EXIT_SCAN_NOT_RUN when the scanner is
// missing or cannot be started; EXIT_RECORDS_UNWRITTEN when it failed.
// program begins the commands it proposes ("velkhost --prefs P").
int unblacklist_command(const std::string &query, const std::string &prefs, const std::string &app_bundle,
                        const std::string &program, terminal &term);

}  // namespace velkhost
