// Import of the scanner's known-plug-ins files into the info folders.
#include "contract/scanner_contract.h"
#include "import/import.h"
#include "infostore/infostore.h"

// A list left behind by a scan that died while probing (guard file present) is
// not trusted: that format is not imported.
static void import_format(const scanner_format_files &file, path_id preferences, names_index *names,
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
    import_format(kScannerVSTFiles, preferences, context->vst_names, context->vst_folder);
    import_format(kScannerVST3Files, preferences, context->vst3_names, context->vst3_folder);
    import_format(kScannerAUFiles, preferences, context->au_names, context->au_folder);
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
