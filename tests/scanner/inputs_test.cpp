// The scanner's own input files replaced by things that are not files: a
// pipe nobody writes to, or an endless device. Each is passed over with one
// line, and the scan runs to its end as if the file were missing.
#include "scanner_tree.h"

#include <sys/stat.h>

using namespace scannertest;
namespace fs = std::filesystem;

namespace {

struct OddInput {
    const char *name;
    const char *file;      // in the preferences folder; empty: the registry
    bool fifo;             // else /dev/zero behind a link
};

void PrintTo(const OddInput &input, std::ostream *out)
{
    *out << input.name;
}

class ScannerInputs : public testing::TestWithParam<OddInput> {};

TEST_P(ScannerInputs, AreReadOnlyWhenRegularFiles)
{
    const OddInput &input = GetParam();
    ScanTree tree;
    tree.add_vst("TestEcho", fixture("TestEcho"));
    fs::create_directories(tree.folders.prefs);
    fs::path odd = *input.file ? tree.folders.prefs / input.file : tree.tmp / "registry";
    if (input.fifo)
        ASSERT_EQ(mkfifo(odd.c_str(), 0600), 0);
    else
        fs::create_symlink("/dev/zero", odd);

    auto result = tree.scan({}, {"VELK_AU_REGISTRY=" + (tree.tmp / "registry").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find(odd.filename().string()), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("not a regular file"), std::string::npos) << result.err;
    KnownFile vst = tree.known("VST_Scanned_64.xml");
    EXPECT_TRUE(vst.exists);
    EXPECT_NE(vst.find("TestEcho"), nullptr);
    EXPECT_TRUE(vst.blacklist.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Scanner, ScannerInputs,
    testing::Values(OddInput {"KnownFileFifo", "VST_Scanned_64.xml", true},
                    OddInput {"KnownFileZero", "VST3_Scanned_64.xml", false},
                    OddInput {"ProgressFileFifo", "VelkPlugInScanner_Progress.txt", true},
                    OddInput {"RegistryFifo", "", true},
                    OddInput {"RegistryZero", "", false}),
    [](const testing::TestParamInfo<OddInput> &info) { return std::string(info.param.name); });

// A bundle's own description in a pipe's place is that plug-in's fault: it
// fails its probe at once (not at the timeout) and the others go on.
TEST(ScannerBundleInputs, AModuleInfoThatIsAPipeFailsItsProbeAtOnce)
{
    ScanTree tree;
    fs::path bundle = tree.add_vst3("PipeInfo", fixture("Twin"));
    fs::create_directories(bundle / "Contents/Resources");
    ASSERT_EQ(mkfifo((bundle / "Contents/Resources/moduleinfo.json").c_str(), 0600), 0);
    tree.add_vst("TestEcho", fixture("TestEcho"));

    auto result = tree.scan({"--full"}, {"VELK_SCAN_TIMEOUT=30"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("moduleinfo.json cannot be read (not a regular file)"), std::string::npos)
        << result.err;
    KnownFile vst3 = tree.known("VST3_Scanned_64.xml");
    EXPECT_EQ(vst3.blacklist, std::vector<std::string> {bundle.string()});
    EXPECT_NE(tree.known("VST_Scanned_64.xml").find("TestEcho"), nullptr);
}

}  // namespace
