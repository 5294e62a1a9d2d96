// Scan requests: mode decoding, the confirmation dialog, the guard against a
// second scan, and a supervisor thread that cannot be started.
#include <sys/resource.h>

#include <fstream>

#include "fixture.h"

namespace fullscantest {
namespace {

using Strings = std::vector<std::string>;

struct Decoding {
    const char *name;
    std::vector<atom> message;   // the "scan" message's atoms
    bool via_object;             // sent to a vstscan object, else the published entry
    Strings option;              // what follows the folder on the first launch
    bool dialog;
    long long vstscanmode;
};

atom sym(const char *s)
{
    atom a;
    atom_setsym(&a, gensym(s));
    return a;
}
atom num(long long v)
{
    atom a;
    atom_setlong(&a, v);
    return a;
}
atom real(double v)
{
    atom a;
    atom_setfloat(&a, v);
    return a;
}

// Every decoding, end to end: the option the scanner is given, whether the
// dialog was asked, and what vstscanmode became. Complete scanning is on and
// dialogs are allowed and answered 1, so every mode but 0 asks.
TEST_F(FullscanTest, DecodesTheModeOfEveryKindOfRequest)
{
    const Decoding cases[] = {
        {"no atom", {}, false, {}, false, 1},
        {"default", {sym("default")}, false, {}, false, 1},
        {"zero", {num(0)}, false, {}, false, 1},
        {"negative", {num(-3)}, false, {}, false, 1},
        {"unknown word", {sym("everything")}, false, {}, false, 1},
        {"partial", {sym("partial")}, false, {"--partial"}, true, 1},
        {"full", {sym("full")}, false, {"--full"}, true, 1},
        {"reset", {sym("reset")}, false, {"--reset"}, true, 0},
        {"one", {num(1)}, false, {"--partial"}, true, 1},
        {"two", {num(2)}, false, {"--full"}, true, 1},
        {"nine", {num(9)}, false, {"--reset"}, true, 0},
        {"float", {real(2.7)}, false, {"--full"}, true, 1},
        {"object, no atom", {}, true, {}, false, 1},
        {"object, first atom only", {sym("full"), sym("partial")}, true, {"--full"}, true, 1},
    };
    void *scanner_object = object_new_imp(gensym("box"), gensym("vstscan"), nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(scanner_object, nullptr);
    set_attr("islib", 1);
    answer_dialogs(1);
    for (const Decoding &c : cases) {
        SCOPED_TRACE(c.name);
        set_attr("vstscanmode", 1);
        fs::remove(script.string() + ".count");
        size_t dialogs_before = dialogs().size();
        std::vector<atom> message = c.message;
        if (c.via_object) {
            mark_request();
            object_sendmessage(scanner_object, gensym("scan"), long(message.size()),
                               message.empty() ? nullptr : message.data());
            host_run_queued();
        } else {
            request(message.empty() ? nullptr : message.data());
        }
        ASSERT_TRUE(wait_complete());
        ASSERT_EQ(launches(), 1);
        Strings expected{folders.prefs.string()};
        expected.insert(expected.end(), c.option.begin(), c.option.end());
        EXPECT_EQ(args(1), expected);
        EXPECT_EQ(dialogs().size(), dialogs_before + (c.dialog ? 1 : 0));
        EXPECT_EQ(attr("vstscanmode"), c.vstscanmode);
        host_run_queued();
    }
    object_free(scanner_object);
}

struct DialogCase {
    const char *mode;
    long long vstscanmode;
    const char *text;   // none: no dialog, the scan starts
};

// The dialog's text by mode and scanning style. A declined dialog changes
// nothing: no mark, no request cleared, no attribute written.
TEST_F(FullscanTest, ConfirmationDialogTextAndDeclinedAnswer)
{
    const DialogCase cases[] = {
        {"partial", 1,
         "A plugin scan has been requested: Reset any blacklisted plugins and perform a "
         "partial rescan."},
        {"partial", 0,
         "A plugin scan has been requested: Enable complete scanning, reset any blacklisted "
         "plugins and perform a partial rescan."},
        {"full", 1, "A plugin scan has been requested: Reset all plugins and perform a full rescan."},
        {"full", 0,
         "A plugin scan has been requested: Enable complete scanning, reset all plugins and "
         "perform a full rescan."},
        {"reset", 1, "A plugin scan has been requested: Revert to fast scanning."},
    };
    set_attr("islib", 1);
    answer_dialogs(2);
    for (const DialogCase &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.vstscanmode));
        set_attr("vstscanmode", c.vstscanmode);
        g_restart = 1;
        g_kill = 1;
        size_t before = dialogs().size();
        request_symbol(c.mode);
        ASSERT_EQ(dialogs().size(), before + 1);
        Dialog d = dialogs().back();
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.question, "Proceed with scan?");
        EXPECT_EQ(d.flags, 0x44);
        EXPECT_EQ(g_infullscan.load(), 0);
        EXPECT_EQ(g_restart.load(), 1);
        EXPECT_EQ(g_kill.load(), 1);
        EXPECT_EQ(attr("vstscanmode"), c.vstscanmode);
    }
    EXPECT_EQ(launches(), 0);
    EXPECT_TRUE(statuses().empty());
}

// Where no dialog may or need appear, the scan starts at once.
TEST_F(FullscanTest, NoDialogWithoutIslibOrForAResetUnderFastScanning)
{
    const struct {
        const char *mode;
        long long islib, vstscanmode, after;
    } cases[] = {{"full", 0, 0, 1}, {"reset", 0, 1, 0}, {"reset", 1, 0, 0}, {"default", 1, 0, 1}};
    use_missing_scanner();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " islib " + std::to_string(c.islib));
        set_attr("islib", c.islib);
        set_attr("vstscanmode", c.vstscanmode);
        request_symbol(c.mode);
        ASSERT_TRUE(wait_complete());
        EXPECT_TRUE(dialogs().empty());
        EXPECT_EQ(attr("vstscanmode"), c.after);
    }
}

// Cut at 255 bytes, and before a character that the cut would split (the
// translations are read once per process: one case).
TEST_F(FullscanTest, TranslatedDialogTextIsCutAt255)
{
    std::string two_byte;
    for (int i = 0; i < 150; ++i)
        two_byte += "\xc3\xa9";
    fs::path translations = tmp / "translations.json";
    testsupport::write_file(translations, "{\"A plugin scan has been requested:\": \"LL" + two_byte +
                                              "\", \"Proceed with scan?\": \"Weiter?\"}");
    setenv("VELK_TRANSLATIONS", translations.c_str(), 1);
    set_attr("islib", 1);
    answer_dialogs(2);
    request_symbol("full");
    ASSERT_EQ(dialogs().size(), 1u);
    // 254 bytes: the next character would end at byte 256.
    EXPECT_EQ(dialogs()[0].text, "LL" + two_byte.substr(0, 252));
    EXPECT_EQ(dialogs()[0].question, "Weiter?");
}

TEST_F(FullscanTest, ARequestWhileAScanRunsIsDropped)
{
    set_script("send {\"status\":\"scanning\"}\nhang\n");
    request_symbol("partial");
    ASSERT_TRUE(wait_status("scanning"));
    set_attr("islib", 1);
    set_attr("vstscanmode", 0);
    answer_dialogs(1);
    request_symbol("reset");
    request_symbol("default");
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(attr("vstscanmode"), 0);
    EXPECT_EQ(g_restart.load(), 0);
    EXPECT_EQ(g_kill.load(), 0);
    EXPECT_EQ(g_infullscan.load(), 1);

    g_kill = 1;
    ASSERT_TRUE(wait_complete());
    EXPECT_EQ(launches(), 1);
    EXPECT_EQ(completes(), 1);

    // Idle again: the next request is handled.
    answer_dialogs(2);
    request_symbol("full");
    EXPECT_EQ(dialogs().size(), 1u);
}

// Current virtual size of this process, from /proc.
rlim_t virtual_size()
{
    std::ifstream in("/proc/self/statm");
    unsigned long long pages = 0;
    in >> pages;
    return rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
}

// A thread that cannot be started (no room for its stack) must not leave the
// module believing a scan runs.
TEST_F(FullscanTest, ASupervisorThatCannotStartLeavesNoScanBehind)
{
    set_attr("vstscanmode", 0);
    g_restart = 1;
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = virtual_size() + (1 << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    atom a;
    atom_setsym(&a, gensym("full"));
    fullscan_imp(nullptr, nullptr, 1, &a);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);

    EXPECT_EQ(g_infullscan.load(), 0);
    EXPECT_EQ(attr("vstscanmode"), 0);
    EXPECT_EQ(g_restart.load(), 1);
    EXPECT_EQ(completes(), 1);
    EXPECT_EQ(statuses(), (Strings{"shutdown"}));
    ASSERT_FALSE(console().empty());
    EXPECT_EQ(launches(), 0);

    // The next request is handled.
    request_symbol("full");
    ASSERT_TRUE(wait_complete());
    EXPECT_EQ(launches(), 1);
}

}  // namespace
}  // namespace fullscantest
