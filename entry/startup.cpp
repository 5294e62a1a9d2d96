// Start-up: brings the info records in step with what is installed, once.
#include "entry/entry.h"

#include "fullscan/fullscan.h"
#include "import/import.h"
#include "infostore/infostore.h"
#include "scan/scan.h"

static long long read_scanmode(void)
{
    object *application = vesper_application();
    if (!application)
        return 0;
    return object_attr_getlong(application, ps_vstscanmode);
}

// Complete scanning: a default full scan does the work on the main thread later.
static void request_default_fullscan(void)
{
    atom mode;
    atom_setlong(&mode, 0);
    defer(s_vstglobal_instance, fullscan_imp, nullptr, 1, &mode);
}

// Every writer takes the names it keeps off the lists, so the import runs after
// both scans and the deletion in the clean-up waits until all have run.
static void run_fastscan(scan_context *context)
{
    if (!s_scanned)
        s_scanned = hashtab_new(0);
    vesper_scanvsts(context);
    vesper_scanvst3s(context);
    vesper_scanaudiounits(context);
    vesper_finishscan(context);
    if (s_scanned)
        hashtab_chuck(s_scanned);
    s_scanned = nullptr;
}

// Always 0. A context that cannot be made leaves every record as it is and
// still marks start-up done.
long vesper(void)
{
    if (g_done)
        return 0;
    bool complete_scanning = read_scanmode() != 0;
    // The start-up's writers read most records twice (the folder and
    // AudioUnit scans, then the import): the host reads each file once in
    // the run. The post-scan import reads each once anyway, and runs without.
    dictionary_filecache_begin();
    scan_context *context = vesper_context_new();
    if (context) {
        long delete_flag = 0;
        if (complete_scanning) {
            request_default_fullscan();
        } else {
            run_fastscan(context);
            delete_flag = 1;
        }
        vesper_addpaths(context);
        vesper_context_cleanup(context, delete_flag);
    }
    dictionary_filecache_end();
    g_done = 1;
    return 0;
}

void vesper_deferred(void *, symbol *, long, atom *)
{
    vesper();
}
