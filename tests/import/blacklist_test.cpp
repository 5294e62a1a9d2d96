// The blacklist file: replaced from BLACKLISTED elements, or deleted.
#include <signal.h>
#include <sys/resource.h>

#include "fixture.h"

namespace imptest {
namespace {

std::string blacklisted(const std::string &id)
{
    return "  <BLACKLISTED id=\"" + id + "\"/>\n";
}

TEST_F(ImportTest, BlacklistEntriesResolveInDocumentOrder)
{
    testsupport::make_dirs(root / "plugins" / "Installed.vst");
    const std::string bundle = (root / "plugins" / "Installed.vst").string();
    const std::string missing_file = (root / "plugins" / "Gone.vst").string();
    const std::pair<std::string, std::string> cases[] = {
        {"AudioUnit:Effects/aufx,dely,Acme", "Delay"},
        {"AudioUnit:/aufx;dely;Acme", "Delay"},                // separators are not read
        {"AudioUnit:/aufx,dely,cop1", "Delay"},                // the skip list is not asked
        {"AudioUnit:/aumu,pad ,Bcme", "Bcme Pad"},             // a name without ':'
        {"AudioUnit:/aufx,empt,Ccme", "AudioUnit:/aufx,empt,Ccme"},   // empty plug-in part
        {"AudioUnit:/aufx,nope,Acme", "AudioUnit:/aufx,nope,Acme"},   // not registered
        {"AudioUnit:/aufx,dely,Acm", "AudioUnit:/aufx,dely,Acm"},     // 13 characters
        {"audiounit:/aufx,dely,Acme", "audiounit:/aufx,dely,Acme"},   // prefix is case-sensitive
        {bundle, "Installed.vst"},
        {missing_file, "Gone.vst"},
        {"/no/such/folder/Lost.vst", "/no/such/folder/Lost.vst"},
    };
    std::string body = vst("Keep", "Fx") + "  <BLACKLISTED/>\n" + blacklisted("");
    for (const auto &c : cases)
        body += blacklisted(c.first);
    write_known("VST_Scanned_64.xml", body);
    import("VST_Scanned_64.xml", kInfoVST);

    std::vector<std::string> expected;
    for (const auto &c : cases)
        expected.push_back(c.second);
    EXPECT_EQ(blacklist(kInfoVST), expected);
    EXPECT_TRUE(get_record(kInfoVST, "Keep.vstinfo"));
}

TEST_F(ImportTest, BlacklistWithoutIdsIsAnEmptyArray)
{
    write_known("AudioUnit_Scanned_64.xml", "  <BLACKLISTED/>\n  <BLACKLISTED id=\"\"/>\n");
    import("AudioUnit_Scanned_64.xml", kInfoAU);
    EXPECT_EQ(blacklist(kInfoAU), std::vector<std::string>{});
}

// The file of the format given, whatever the format of the ids.
TEST_F(ImportTest, BlacklistIsReplacedAndGoesToTheCallersFolder)
{
    testsupport::write_file(info(kInfoVST3) / "_Blacklisted.json", "{\"blacklist\": [\"old\"]}");
    write_known("VST3_Scanned_64.xml", blacklisted("AudioUnit:/aufx,dely,Acme"));
    import("VST3_Scanned_64.xml", kInfoVST3);
    EXPECT_EQ(blacklist(kInfoVST3), std::vector<std::string>{"Delay"});
    EXPECT_FALSE(blacklist(kInfoAU));

    // A later file without BLACKLISTED elements leaves no blacklist at all.
    write_known("VST3_Scanned_64.xml", vst("P", "Fx", "Acme", "VST3"));
    import("VST3_Scanned_64.xml", kInfoVST3);
    EXPECT_FALSE(blacklist(kInfoVST3));
    EXPECT_TRUE(get_record(kInfoVST3, "P.vst3info"));
}

// Cut to 511 bytes, never inside a character: an entry that is no text
// would keep the whole blacklist file from being written.
TEST_F(ImportTest, LongBlacklistIdIsCutAtACharacter)
{
    std::string two_byte;
    for (int i = 0; i < 1500; ++i)
        two_byte += "\xc3\xa9";
    const struct {
        std::string id, entry;
    } cases[] = {
        {std::string(3000, 'i'), std::string(3000, 'i').substr(0, 511)},
        {"xy" + two_byte, "xy" + two_byte.substr(0, 508)},   // 510 bytes: the next character would pass 511
    };
    for (const auto &c : cases) {
        write_known("VST_Scanned_64.xml", blacklisted(c.id) + blacklisted("Other"));
        import("VST_Scanned_64.xml", kInfoVST);
        EXPECT_EQ(blacklist(kInfoVST), (std::vector<std::string>{c.entry, "Other"})) << c.id.size();
    }
}

// One id that is not UTF-8 used to keep the whole file from being written.
// Each is looked up as it stands (the bundle below is found under its raw
// name) and its entry is made UTF-8.
TEST_F(ImportTest, IdsThatAreNotUtf8CostNoOtherEntry)
{
    testsupport::make_dirs(root / "plugins" / "Caf\xE9.vst");
    const std::string fffd = "\xEF\xBF\xBD";
    write_known("VST_Scanned_64.xml", blacklisted("First") + blacklisted((root / "plugins" / "Caf\xE9.vst").string()) +
                                          blacklisted("/no/such/B\xE9" "d.vst") +
                                          blacklisted("AudioUnit:/aufx,nope,\xE9" "cme") +
                                          blacklisted(std::string(600, '\x80')) + blacklisted("Last"));
    import("VST_Scanned_64.xml", kInfoVST);
    std::string fffds;   // 511 bytes hold 170 of them
    for (int i = 0; i < 170; ++i)
        fffds += fffd;
    EXPECT_EQ(blacklist(kInfoVST), (std::vector<std::string>{"First", "Caf" + fffd + ".vst",
                                                             "/no/such/B" + fffd + "d.vst",
                                                             "AudioUnit:/aufx,nope," + fffd + "cme", fffds,
                                                             "Last"}));
}

// Holds the size of every file this process writes to a few bytes while it
// lives: a write past that fails as on a full disk, for root as well.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);   // the write fails with EFBIG instead
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_ = {};
    sighandler_t old_handler_ = SIG_DFL;
};

// The old file stays until the new one is written whole.
TEST_F(ImportTest, BlacklistThatCannotBeWrittenLeavesTheOldOne)
{
    const std::string old_file = "{\"blacklist\": [\"old\"]}";
    testsupport::write_file(info(kInfoVST) / "_Blacklisted.json", old_file);
    write_known("VST_Scanned_64.xml", blacklisted("/no/such/First.vst") + blacklisted("/no/such/Second.vst"));
    {
        FileSizeLimit full(8);
        import("VST_Scanned_64.xml", kInfoVST);
    }
    EXPECT_EQ(testsupport::read_file(info(kInfoVST) / "_Blacklisted.json"), old_file);
    EXPECT_EQ(files(kInfoVST), std::vector<std::string>{"_Blacklisted.json"});   // no temporary left

    import("VST_Scanned_64.xml", kInfoVST);
    EXPECT_EQ(blacklist(kInfoVST), (std::vector<std::string>{"/no/such/First.vst", "/no/such/Second.vst"}));
}

}  // namespace
}  // namespace imptest
