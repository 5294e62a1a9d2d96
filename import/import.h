// Known-plug-ins import, blacklist file, AudioUnit identifier check.
#pragma once

#include "host/host.h"

void vesper_scanxml(const char *filename, path_id prefs, linklist *names, path_id info_folder);
hashtab *vesper_xml_getnamecounts(linklist *elements);
long vesper_xml_getcatcountforname(linklist *elements, const char *name);
bool vesper_au_shouldskip(const char *identifier);
