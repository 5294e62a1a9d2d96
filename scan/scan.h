// In-process scanning: VST and VST3 folders, the AudioUnit registry.
#pragma once

#include <vector>

#include "host/host.h"
#include "infostore/infostore.h"
#include "infostore/textset.h"

void vesper_scanvsts(scan_context *context);
void vesper_scanvst3s(scan_context *context);
long vesper_getpath_forpluginsfolder(const char *subfolder, long user, path_id *list);
struct vst_walk;
// Walks one folder and its sub-folders; walked_name is the name under which
// the walk entered the folder (the family word for a top folder).
void vesper_doscan_vst_plugs(vst_walk *walk, path_id folder, const char *walked_name);

// The name count table of the AudioUnit scan: how many components carry each
// plug-in name. The names are the scan's own texts, gone with it: interned,
// each would stay for the life of the process.
struct au_name_counts {
    text_set names;
    std::vector<long> counts;   // by the name's number
};

void vesper_scanaudiounits(scan_context *context);
// Counts the names of the components of one type; false when memory runs out.
bool vesper_component_getnamecounts(uint32_t type, au_name_counts *counts);
struct au_plan;
// Plans the records of the components of one type (read names, first file
// names); false when memory runs out. The records are written once all are
// planned.
bool vesper_scan_au_plugs(uint32_t type, const au_name_counts &counts, au_plan *plan);

// Shared with the import.
bool vesper_au_manufacturer_skipped(uint32_t code);
// Splits a registry name at its first ':' (leading blanks of the plug-in part
// skipped); manu and plug hold NAME_SIZE bytes each. manu is empty without ':'.
void vesper_au_splitname(const char *name, char *manu, char *plug);
// "AudioUnit:/type,subtype,manufacturer" into out (NAME_SIZE bytes).
void vesper_au_identifier(const audio_component_description *desc, char *out);
const char *vesper_au_typeword(uint32_t type);
// Copies and converts a component's name into buffer (PATH_SIZE); 0 on success, -1 when
// the name cannot be had or is empty.
long vesper_au_copyname(audio_component comp, char *buffer);
