// Import of the scanner's known-plug-ins files into the info folders.
#include "import/import.h"
#include "infostore/infostore.h"

struct scanned_file {
    const char *known;   // the scanner's plug-in list
    const char *guard;   // present while the scanner probes that format
};

static const scanned_file kScannedVST = {"VST_Scanned_64.xml", "VST_Dead_64.txt"};
static const scanned_file kScannedVST3 = {"VST3_Scanned_64.xml", "VST3_Dead_64.txt"};
static const scanned_file kScannedAU = {"AudioUnit_Scanned_64.xml", "AudioUnit_Dead_64.txt"};

// A list left behind by a scan that died while probing (guard file present) is
// not trusted: that format is not imported.
static void import_format(const scanned_file &file, path_id preferences, names_index *names,
                          path_id folder)
{
    if (!folder)
        return;
    if (path_exists(preferences, file.known) != 1 || path_exists(preferences, file.guard) == 1)
        return;
    vesper_scanxml(file.known, preferences, names, folder);
}

void vesper_finishscan(scan_context *context)
{
    path_id preferences = 0;
    if (preferences_path("", 1, &preferences) != 0 || !preferences)
        return;
    import_format(kScannedVST, preferences, context->vst_names, context->vst_folder);
    import_format(kScannedVST3, preferences, context->vst3_names, context->vst3_folder);
    import_format(kScannedAU, preferences, context->au_names, context->au_folder);
}

// After a full scan the known-plug-ins files alone decide which records remain.
void vesper_finishscan_fn(void *, symbol *, long, atom *)
{
    scan_context *context = vesper_context_new();
    if (!context)
        return;
    vesper_finishscan(context);
    vesper_context_cleanup(context, 1);
}
