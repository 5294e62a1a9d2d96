// Helpers of the host core tests: a small test class and path IDs of
// temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host/embed.h"
#include "host/host.h"
#include "support/testsupport.h"

namespace coretest {

// The path ID of an existing folder.
inline path_id folder_id(const testsupport::fs::path &folder)
{
    path_id id = 0;
    char name[NAME_SIZE] = "";
    EXPECT_EQ(path_frompathname(folder.c_str(), &id, name), 0) << folder;
    EXPECT_STREQ(name, "");
    return id;
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override { host_init(); }
};

}  // namespace coretest
