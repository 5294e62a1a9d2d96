// After a full scan, the known-plug-ins files alone decide which records remain.
#include "fixture.h"

namespace imptest {
namespace {

using files_t = std::vector<std::string>;

TEST_F(ImportTest, PostScanImportKeepsOnlyWhatTheFilesList)
{
    const record listed = {"Listed", "Acme", "/x/Listed.vst", "Old", 3};
    put_record(kInfoVST, "Listed.vstinfo", listed);
    put_record(kInfoVST, "FastScanOnly.vstinfo", {"FastScanOnly", "", "/x/F.vst", "", 0});
    put_record(kInfoVST3, "NoFile.vst3info", {"NoFile", "", "/x/N.vst3", "", 0});
    put_record(kInfoAU, "Delay.auinfo", {"Delay", "Acme", "AudioUnit:/aufx,dely,Acme", "", 0});
    testsupport::write_file(info(kInfoVST3) / "notes.txt", "not a record");
    write_known("VST_Scanned_64.xml",
                plugin({{"name", "Listed"}, {"format", "VST"}, {"category", "New"},
                        {"manufacturer", "Acme"}, {"file", "/x/Listed.vst"}}) +
                    vst("Fresh", "Synth") + "  <BLACKLISTED id=\"/no/such/Bad.vst\"/>\n");
    write_known("AudioUnit_Scanned_64.xml",
                plugin({{"name", "Delay"}, {"format", "AudioUnit"}, {"category", "Effect"},
                        {"manufacturer", "Acme"}, {"file", "AudioUnit:Effects/aufx,dely,Acme"}}));

    vesper_finishscan_fn(nullptr, nullptr, 0, nullptr);

    EXPECT_EQ(files(kInfoVST), (files_t{"Fresh.vstinfo", "Listed.vstinfo", "_Blacklisted.json"}));
    auto kept = get_record(kInfoVST, "Listed.vstinfo");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->category, "Old");   // unchanged, so not written again
    // No VST3 file: every VST3 record goes, other files stay.
    EXPECT_EQ(files(kInfoVST3), files_t{"notes.txt"});
    EXPECT_EQ(files(kInfoAU), files_t{"Delay.auinfo"});
    auto delay = get_record(kInfoAU, "Delay.auinfo");
    ASSERT_TRUE(delay);
    EXPECT_EQ(delay->juce_id, "AudioUnit:Effects/aufx,dely,Acme");
    EXPECT_EQ(delay->category, "Effect");
}

// A scan that died while probing a format leaves its guard file: that format's
// list is not trusted, so nothing of it is imported and its old records go.
TEST_F(ImportTest, GuardFileStopsTheImportOfItsFormat)
{
    put_record(kInfoVST, "Old.vstinfo", {"Old", "Acme", "/x/Old.vst", "Fx", 1});
    write_known("VST_Scanned_64.xml", vst("Old", "Fx") + vst("New", "Fx"));
    write_known("VST3_Scanned_64.xml", vst("Three", "Fx", "Acme", "VST3"));
    write_raw("VST_Dead_64.txt", "New\n");

    vesper_finishscan_fn(nullptr, nullptr, 0, nullptr);

    EXPECT_EQ(files(kInfoVST), files_t{});
    EXPECT_EQ(files(kInfoVST3), files_t{"Three.vst3info"});
}

}  // namespace
}  // namespace imptest
