// A minimal loadable module: its entry leaves a mark the test can see.
#include "host/symbols.h"

static int s_marker;

extern "C" __attribute__((visibility("default"))) void ext_main(void *)
{
    gensym("##host_core_fixture##")->thing = &s_marker;
}
