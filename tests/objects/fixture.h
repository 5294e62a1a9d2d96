// A loaded module in a private preferences folder, and what objects send out.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "host/embed.h"
#include "host/host.h"
#include "objects/objects.h"
#include "support/testsupport.h"

namespace objtest {

// One message out of an outlet, with its atoms as texts ("0.5", "foo").
struct sent {
    long outlet;
    std::string selector;
    std::vector<std::string> args;
};

// Collects what one object sends; safe to read after the main thread ran.
class outlet_log {
public:
    explicit outlet_log(void *obj);
    std::vector<sent> all() const;
    std::vector<sent> on(long outlet) const;

private:
    static void receive(void *ctx, void *owner, long outlet, symbol *selector, long count,
                        const atom *atoms);
    mutable std::mutex lock_;
    std::vector<sent> sent_;
};

std::string atom_text(const atom &a);
// True when text is well-formed UTF-8.
bool valid_utf8(const std::string &text);

// Host set up, module loaded (ext_main) with the preferences in a temp folder.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    vstscan *new_vstscan();

    testsupport::TempDir root;
    testsupport::HostFolders folders;
};

}  // namespace objtest
