// Started by the AudioUnit registry tests, so that each registry file is read
// by a process of its own: prints how many components the registry that
// VELK_AU_REGISTRY names holds, and what the host said about it goes to
// standard error as usual.
#include <cstdio>

#include "host/platform.h"

int main()
{
    audio_component_description any{};
    long count = 0;
    for (audio_component c = AudioComponentFindNext(nullptr, &any); c; c = AudioComponentFindNext(c, &any))
        ++count;
    printf("%ld\n", count);
    return 0;
}
