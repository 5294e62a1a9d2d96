// bench_module startup|finishscan|list
//
// One measurement of the module in a fresh process, driven as velkhost drives
// it: host_init, ext_main, then the published start-up entry, the post-scan
// import, or a vstscan object sent "listvst3 instruments". The folders come
// from the host's settings in the environment (VELK_PREFS, VELK_LOCAL_ROOT,
// VELK_USER_ROOT, VELK_AU_REGISTRY). Prints one line:
//   seconds=<time of the measured call> maxrss_kib=<peak resident size> items=<names listed>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entry/entry.h"
#include "host/embed.h"
#include "import/import.h"
#include "infostore/infostore.h"

namespace {

double now_seconds()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

typedef long (*startup_fn)(void);

bool run_startup()
{
    auto startup = reinterpret_cast<startup_fn>(gensym("##vesper##")->thing);
    if (!startup)
        return false;
    startup();
    host_run_queued();
    return true;
}

// The peak resident size of this process, in KiB, from /proc (VmHWM); 0
// when it cannot be read. Not getrusage: its ru_maxrss survives exec, so a
// process started by posix_spawn (which shares its parent's memory until the
// exec) reports its parent's peak when that is the larger.
long peak_resident_kib()
{
    FILE *status = fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    long kib = 0;
    while (fgets(line, sizeof line, status))
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    fclose(status);
    return kib;
}

void count_outlet(void *ctx, void *, long outlet_index, symbol *, long, const atom *)
{
    if (outlet_index == 0)
        ++*static_cast<long *>(ctx);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: bench_module startup|finishscan|list\n");
        return 2;
    }
    const char *what = argv[1];
    host_init();
    object *application = host_application();
    object_attr_setlong(application, gensym("vstscanmode"), 0);
    object_attr_setlong(application, gensym("islib"), 0);
    ext_main(nullptr);

    double seconds = 0;
    long items = 0;
    if (strcmp(what, "startup") == 0) {
        double start = now_seconds();
        if (!run_startup())
            return 1;
        seconds = now_seconds() - start;
    } else if (strcmp(what, "finishscan") == 0) {
        double start = now_seconds();
        vesper_finishscan_fn(nullptr, nullptr, 0, nullptr);
        seconds = now_seconds() - start;
    } else if (strcmp(what, "list") == 0) {
        // Start-up first, as the host does before a patch can send anything;
        // the listing then costs what it costs after start-up. A counting run
        // (countio.cpp) logs only below its prefix, so the prefix is set only
        // for the listing.
        std::string prefix = getenv("VELK_BENCH_IOPREFIX") ? getenv("VELK_BENCH_IOPREFIX") : "";
        unsetenv("VELK_BENCH_IOPREFIX");
        if (!run_startup())
            return 1;
        if (!prefix.empty())
            setenv("VELK_BENCH_IOPREFIX", prefix.c_str(), 1);
        void *scanner = object_new_imp(gensym("box"), gensym("vstscan"), nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr);
        if (!scanner)
            return 1;
        host_object_set_outlet_listener(scanner, count_outlet, &items);
        atom kind;
        atom_setsym(&kind, gensym("instruments"));
        double start = now_seconds();
        object_sendmessage(scanner, gensym("listvst3"), 1, &kind);
        host_run_queued();
        seconds = now_seconds() - start;
        object_free(scanner);
    } else {
        fprintf(stderr, "bench_module: unknown measurement %s\n", what);
        return 2;
    }
    printf("seconds=%.6f maxrss_kib=%ld items=%ld\n", seconds, peak_resident_kib(), items);
    return 0;
}
