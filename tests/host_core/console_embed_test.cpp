/*
 * Checks what an embedding program gets from the host core: console lines handed to a sink, texts
 * passed through a translation file, notifications and attribute changes of the application
 * object, and modules loaded by path. The callbacks take a context pointer to a local of the test,
 * so each test clears them before that local goes away. The translation tests steer str_tr through
 * the VELK_TRANSLATIONS environment variable and unset it when done.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "core_fixture.h"

namespace {

struct lines {
    std::vector<std::string> got;
    // Copies the text into a std::string, so the test does not depend on how long the caller's
    // buffer lives.
    static void sink(void *ctx, const char *line) { static_cast<lines *>(ctx)->got.push_back(line); }
};

TEST(HostCoreConsole, CpostReachesTheSinkFormattedAndBounded)
{
    lines out;
    host_set_console(&lines::sink, &out);
    cpost("could not scan %s plugin: %s\n", "VST", "Foo");
    // Longer than one console line may be: the sink must receive more than 1000 but fewer than
    // 10000 characters, so the text is cut and not dropped.
    std::string huge(10000, 'x');
    cpost("%s", huge.c_str());
    // With the sink cleared, the next cpost must add nothing, which is why the count below stays
    // at 2.
    host_set_console(nullptr, nullptr);
    cpost("not seen\n");
    ASSERT_EQ(out.got.size(), 2u);
    EXPECT_EQ(out.got[0], "could not scan VST plugin: Foo\n");
    EXPECT_GT(out.got[1].size(), 1000u);
    EXPECT_LT(out.got[1].size(), huge.size());
}

TEST(HostCoreConsole, TranslationIsIdentityWithoutAFile)
{
    unsetenv("VELK_TRANSLATIONS");
    const char *text = "Proceed with scan?";
    // Compares pointers, not characters: an untranslated text comes back as the very pointer
    // passed in.
    EXPECT_EQ(str_tr(text), text);
}

TEST(HostCoreConsole, TranslationFileMapsTexts)
{
    testsupport::TempDir dir;
    // The value of "Skip" is a number, so that entry cannot serve as a translation and the text
    // itself is returned, as for the absent "Other".
    testsupport::write_file(dir / "tr.json",
                            "{\"Proceed with scan?\": \"Suche starten?\", \"Skip\": 3}");
    setenv("VELK_TRANSLATIONS", (dir / "tr.json").c_str(), 1);
    EXPECT_STREQ(str_tr("Proceed with scan?"), "Suche starten?");
    EXPECT_STREQ(str_tr("Skip"), "Skip");
    EXPECT_STREQ(str_tr("Other"), "Other");
    unsetenv("VELK_TRANSLATIONS");
}

// The line names the program that reads the file, whichever it is.
TEST(HostCoreConsole, AnUnreadableTranslationFileIsSaidByTheProgram)
{
    testsupport::TempDir dir;
    // The variable names a folder, which exists but is not a regular file.
    setenv("VELK_TRANSLATIONS", dir.path().c_str(), 1);
    // Capturing has to start before str_tr, because the message is written during that call.
    testing::internal::CaptureStderr();
    EXPECT_STREQ(str_tr("Skip"), "Skip");
    std::string said = testing::internal::GetCapturedStderr();
    unsetenv("VELK_TRANSLATIONS");
    EXPECT_EQ(said, "test_host_core: translation file " + dir.path().string() +
                        " cannot be read (not a regular file); texts stay untranslated\n");
}

struct seen {
    std::vector<std::string> notes;
    std::vector<std::pair<std::string, long long>> attrs;
};

TEST(HostCoreEmbed, ApplicationObjectForwardsNotificationsAndAttributes)
{
    host_init();
    // A second initialisation must be harmless.
    host_init();
    object *app = host_application();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(common_symbols_gettable()->application->thing, app);
    EXPECT_EQ(object_attr_getlong(app, gensym("vstscanmode")), 0);
    EXPECT_EQ(object_attr_getlong(app, gensym("islib")), 0);

    seen s;
    host_application_set_listener(
        [](void *ctx, symbol *message, void *, void *data) {
            // The data pointer carries a plain integer here, so 3 sent with "scanstatus" is noted
            // as "scanstatus 3".
            static_cast<seen *>(ctx)->notes.push_back(std::string(message->name) + " " +
                                                      std::to_string(reinterpret_cast<long>(data)));
        },
        &s);
    host_application_set_attr_listener(
        [](void *ctx, symbol *attr, long long value) {
            static_cast<seen *>(ctx)->attrs.emplace_back(attr->name, value);
        },
        &s);
    dictionary *sender = dictionary_new();
    // Attaches the application object to sender; sender's notifications then reach the listener.
    object_attach_byptr_register(app, sender, gensym("nobox"));
    object_notify(sender, gensym("scanstatus"), reinterpret_cast<void *>(3));
    object_attr_setlong(app, gensym("vstscanmode"), 1);
    // Set on sender and not on the application object, so the attribute listener hears only the 1
    // and the application's value stays 1.
    object_attr_setlong(sender, gensym("vstscanmode"), 2);
    host_application_set_listener(nullptr, nullptr);
    host_application_set_attr_listener(nullptr, nullptr);
    object_notify(sender, gensym("unheard"), nullptr);
    object_free(sender);

    EXPECT_EQ(s.notes, std::vector<std::string>{"scanstatus 3"});
    ASSERT_EQ(s.attrs.size(), 1u);
    EXPECT_EQ(s.attrs[0].first, "vstscanmode");
    EXPECT_EQ(s.attrs[0].second, 1);
    EXPECT_EQ(object_attr_getlong(app, gensym("vstscanmode")), 1);
}

TEST(HostCoreEmbed, LoadModuleCallsItsEntry)
{
    host_init();
    // A path that does not exist and a module that cannot be entered both give a nonzero result; 0
    // means loaded.
    EXPECT_NE(host_load_module("/nonexistent/module.so"), 0);
    EXPECT_NE(host_load_module(HOST_CORE_NOENTRY_MODULE), 0);
    EXPECT_EQ(host_load_module(HOST_CORE_TEST_MODULE), 0);
    // The fixture module binds a marker to this symbol in its entry.
    EXPECT_NE(gensym("##host_core_fixture##")->thing, nullptr);
}

}  // namespace
