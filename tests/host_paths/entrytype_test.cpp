// The type code of an entry named by its path (host_entry_type) for what the
// folder walk never reports. That it agrees with the walk on every entry it
// does report is WalkVerdict's check (tests/scan/walkrules_test.cpp).
#include <string>

#include "host/embed.h"
#include "host/paths.h"
#include "support/testsupport.h"

namespace {

// "." and "..", and a name that does not fit NAME_SIZE bytes with its
// terminator (no file system here holds one, so it is given by name alone).
TEST(HostEntryType, NoneForWhatTheWalkPassesOver)
{
    EXPECT_EQ(host_entry_type(".", 1), 0u);
    EXPECT_EQ(host_entry_type("..", 1), 0u);
    EXPECT_EQ(host_entry_type(nullptr, 0), 0u);
    EXPECT_EQ(host_entry_type(std::string(NAME_SIZE - 5, 'a').append(".vst").c_str(), 1), TYPE_VSTBUNDLE);
    EXPECT_EQ(host_entry_type(std::string(NAME_SIZE - 4, 'a').append(".vst").c_str(), 1), 0u);
    EXPECT_EQ(host_entry_type(".hidden", 0), TYPE_FILE);
    EXPECT_EQ(host_entry_type("..vst", 1), TYPE_VSTBUNDLE);
}

}  // namespace
