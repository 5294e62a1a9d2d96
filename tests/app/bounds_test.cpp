// Files read whole, however big: a sparse file of several GiB, or a pipe,
// in the place of each file that velkhost or the module reads whole. Each
// run returns (under a memory bound, so that a regression fails instead of
// taking the machine), names the file in one line, and loses nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/testsupport.h"

using namespace testsupport;

namespace {

// Far below the sparse files, far above what velkhost needs.
constexpr unsigned long long kMemoryBoundBytes = 1ull << 30;
constexpr off_t kSparseBytes = off_t(4) << 30;

// Runs velkhost within kMemoryBoundBytes: its address space under a plain
// build, its resident size under AddressSanitizer, whose shadow takes more
// address space than any bound would leave.
RunResult bounded_velkhost(const std::vector<std::string> &args, std::vector<std::string> env = {})
{
#if defined(__SANITIZE_ADDRESS__)
    env.push_back("ASAN_OPTIONS=hard_rss_limit_mb=" + std::to_string(kMemoryBoundBytes >> 20));
    return run(velkhost_command(args), env);
#else
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -v " + std::to_string(kMemoryBoundBytes >> 10) +
                                                          " && exec \"$0\" \"$@\""};
    for (const std::string &word : velkhost_command(args))
        argv.push_back(word);
    return run(argv, env);
#endif
}

enum class kind { sparse, pipe };

struct bound_case {
    const char *name;
    const char *file;                    // below the preferences folder, or the AudioUnit registry's name
    kind what;
    std::vector<std::string> args;
    int status;
    const char *line;                    // the line's words after the file's path
    bool rewritten;                      // a record of an installed plug-in: written anew, as a garbled one is
};

const char kTooBigRecord[] = " is not read: it is larger than 1 MiB, the bound of a record; it counts as unreadable";
const char kNotRegular[] = " is not read: it is not a regular file; it counts as unreadable";

const bound_case kCases[] = {
    {"SettingsTooBig", "velkhost.json", kind::sparse, {"config"}, 7, " cannot be used: it is larger than 1 MiB", false},
    {"SettingsPipe", "velkhost.json", kind::pipe, {"config"}, 7, " cannot be used: it is a named pipe (FIFO), not a regular file", false},
    {"RecordTooBigForWhy", "VSTs/Big.vstinfo", kind::sparse, {"why", "Keep"}, 0, kTooBigRecord, false},
    {"RecordPipeForWhy", "VSTs/Big.vstinfo", kind::pipe, {"why", "Keep"}, 0, kNotRegular, false},
    {"RecordTooBigAtStartup", "VSTs/Big.vstinfo", kind::sparse, {"startup"}, 0, kTooBigRecord, true},
    {"BlacklistTooBig", "VSTs/_Blacklisted.json", kind::sparse, {"list", "vst", "blacklisted"}, 0,
     " is not read: it is larger than 64 MiB, the bound of a blacklist file; it counts as unreadable", false},
    {"BlacklistPipe", "VSTs/_Blacklisted.json", kind::pipe, {"list", "vst", "blacklisted"}, 0, kNotRegular, false},
    {"BookkeepingTooBig", "VelkPlugInScanner_Bookkeeping.json", kind::sparse, {"why", "Keep"}, 0,
     " is not read: it is larger than 256 MiB, the bound of the bookkeeping file; it counts as unreadable", false},
    {"KnownPluginsTooBigForWhy", "VST3_Scanned_64.xml", kind::sparse, {"why", "Keep"}, 0,
     " is not read: it is larger than 512 MiB, the bound of a known-plug-ins file; it counts as unreadable", false},
    {"KnownPluginsTooBigAtStartup", "VST3_Scanned_64.xml", kind::sparse, {"startup"}, 0,
     " is not read: it is larger than 512 MiB, the bound of a known-plug-ins file; nothing of it is imported",
     false},
    {"KnownPluginsPipeAtStartup", "VST3_Scanned_64.xml", kind::pipe, {"startup"}, 0,
     " is not read: it is not a regular file; nothing of it is imported", false},
    {"AudioUnitRegistryTooBig", "au-registry.json", kind::sparse, {"startup"}, 0,
     " cannot be read (larger than the size bound); the registry is empty", false},
};

size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

struct FileBounds : ::testing::TestWithParam<bound_case> {
    TempDir tmp;
    HostFolders folders = use_host_folders(tmp.path());
    fs::path vst = folders.local_root / "Library/Audio/Plug-Ins/VST";
    const std::string keep_record = "{\"plug_name\":\"Keep\",\"manu_name\":\"\",\"juce_id\":\"" +
                                    (vst / "Keep.vst").string() + "\"}\n";

    // Two installed plug-ins with their records, one of which the case may
    // replace; the other must come through every run as it was.
    void SetUp() override
    {
        make_dirs(vst / "Keep.vst/Contents/x86_64-linux");
        make_dirs(vst / "Big.vst/Contents/x86_64-linux");
        make_dirs(folders.prefs / "VSTs");
        write_file(folders.prefs / "VSTs/Keep.vstinfo", keep_record);
    }
};

TEST_P(FileBounds, ReturnsNamesTheFileAndLosesNothing)
{
    const bound_case &c = GetParam();
    const bool registry = std::string(c.file) == "au-registry.json";
    const fs::path file = registry ? tmp.path() / c.file : folders.prefs / c.file;
    make_dirs(file.parent_path());
    if (c.what == kind::sparse) {
        write_file(file, "");
        ASSERT_EQ(truncate(file.c_str(), kSparseBytes), 0);
    } else {
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    }
    std::vector<std::string> env;
    if (registry)
        env.push_back("VELK_AU_REGISTRY=" + file.string());

    RunResult r = bounded_velkhost(c.args, env);

    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(count_of(r.err, file.string() + c.line), 1u) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0) << "the file is gone";
    if (c.rewritten) {
        // As a record that cannot be read: the start-up writes its plug-in's anew.
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(read_file(file).find("\"plug_name\":\"Big\""), std::string::npos);
    } else if (c.what == kind::sparse) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, kSparseBytes);
    } else {
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    EXPECT_EQ(read_file(folders.prefs / "VSTs/Keep.vstinfo"), keep_record);
}

INSTANTIATE_TEST_SUITE_P(EachPlace, FileBounds, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<bound_case> &info) { return info.param.name; });

// A loader's message of a megabyte, as the scanner's bookkeeping may keep
// it, is shown cut: on a character's boundary, ended with an ellipsis.
TEST(ShownTexts, WhyCutsAMegabyteOfBlacklistDetail)
{
    TempDir tmp;
    HostFolders folders = use_host_folders(tmp.path());
    const fs::path bundle = folders.local_root / "Library/Audio/Plug-Ins/VST/Crashy.vst";
    make_dirs(bundle / "Contents/x86_64-linux");
    write_file(folders.prefs / "VST_Scanned_64.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KNOWNPLUGINS>"
                                                     "<BLACKLISTED id=\"" + bundle.string() + "\"/></KNOWNPLUGINS>\n");
    // Two-byte characters throughout, so that a cut by bytes alone would split one.
    std::string detail = "x";
    while (detail.size() < (1u << 20))
        detail += "\xc3\xa9";
    write_file(folders.prefs / "VelkPlugInScanner_Bookkeeping.json",
               "{\"" + bundle.string() + "\":{\"blacklisted\":{\"reason\":\"load-failed\",\"detail\":\"" + detail +
                   "\",\"at\":\"2026-12-24T10:04:00Z\"}}}\n");

    for (bool json : {false, true}) {
        std::vector<std::string> args = {"why", "Crashy"};
        if (json)
            args.insert(args.begin(), "--json");
        RunResult r = bounded_velkhost(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_LT(r.out.size(), size_t(16) << 10) << "the detail is shown whole";
        const std::string shown = "failed to load: x\xc3\xa9";
        const size_t at = r.out.find(shown);
        ASSERT_NE(at, std::string::npos) << r.out.substr(0, 2000);
        const size_t mark = r.out.find("\xe2\x80\xa6", at);
        ASSERT_NE(mark, std::string::npos) << r.out.substr(0, 2000);
        // What stands before the mark is whole characters: 'x', then é's.
        EXPECT_EQ((mark - at - (shown.size() - 2)) % 2, 0u);
        EXPECT_LE(mark - at, size_t(600));
    }
}

}  // namespace
