// A loadable module without an entry.
extern "C" __attribute__((visibility("default"))) int host_core_not_an_entry(void)
{
    return 1;
}
