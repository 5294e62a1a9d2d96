// Start-up when its scan context cannot be allocated. The host's allocator is
// interposed here, in the test program, so the product carries no test hook.
#include <dlfcn.h>

#include "entry/vesper_fixture.h"
#include "infostore/infostore.h"

namespace {
bool g_fail_context_allocation = false;
}

// Fails only allocations of a scan context's size while armed; everything else
// goes to the host's own allocator.
void *sysmem_newptr(long size)
{
    if (g_fail_context_allocation && size == long(sizeof(scan_context)))
        return nullptr;
    using alloc_fn = void *(*)(long);
    static alloc_fn real = reinterpret_cast<alloc_fn>(dlsym(RTLD_NEXT, "sysmem_newptr"));
    return real ? real(size) : nullptr;
}

namespace vesper_test {
namespace {

using AllocFailTest = VesperTest;

TEST_F(AllocFailTest, NoContextStillMarksStartupDone)
{
    make_bundle(local("VST") / "Foo.vst");
    testsupport::write_file(info("VSTs") / "Stale.vstinfo", "{}");
    load_module();

    g_fail_context_allocation = true;
    EXPECT_EQ(startup(), 0);
    g_fail_context_allocation = false;

    EXPECT_EQ(g_done, 1);
    EXPECT_EQ(names(info("VSTs")), std::vector<std::string>{"Stale.vstinfo"});
    EXPECT_FALSE(fs::exists(info("VST3s")));
    EXPECT_FALSE(fs::exists(info("AudioUnits")));
    EXPECT_EQ(console.count_containing(""), 0);

    // Not tried again until something clears the flag, as a reset scan does.
    EXPECT_EQ(startup(), 0);
    EXPECT_FALSE(fs::exists(info("VSTs") / "Foo.vstinfo"));
    EXPECT_EQ(startup_again(), 0);
    EXPECT_EQ(names(info("VSTs")), std::vector<std::string>{"Foo.vstinfo"});
}

}  // namespace
}  // namespace vesper_test
