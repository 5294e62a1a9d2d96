// The module entry: what ext_main publishes, and start-up running once.
#include <string>

#include "entry/vesper_fixture.h"
#include "fullscan/fullscan.h"
#include "objects/objects.h"

namespace vesper_test {
namespace {

using EntryTest = VesperTest;

TEST_F(EntryTest, LoadPublishesTheEntriesAndTouchesNoFile)
{
    load_module();
    const std::pair<const char *, void *> entries[] = {
        {"##vesper##", reinterpret_cast<void *>(&vesper)},
        {"##vesper_fullscan##", reinterpret_cast<void *>(&fullscan)},
        {"##vesper_vstscan_percent##", reinterpret_cast<void *>(&vstscan_percent)},
        {"##vesper_vstscan_progressmsg##", reinterpret_cast<void *>(&vstscan_progressmsg)},
        {"##vesper_vstscan_timeout_modal##", reinterpret_cast<void *>(&vstscan_timeout_modal)},
        {"##vesper_vstscan_timeout_exitmodal##", reinterpret_cast<void *>(&vstscan_timeout_exitmodal)},
    };
    for (const auto &[key, function] : entries)
        EXPECT_EQ(gensym(key)->thing, function) << key;

    const std::pair<symbol *, const char *> symbols[] = {
        {ps_manu_name, "manu_name"}, {ps_plug_name, "plug_name"}, {ps_juce_id, "juce_id"},
        {ps_plug_id, "plug_id"}, {ps_listvst, "listvst"}, {ps_plug_vst, "plug_vst"},
        {ps_plug_vst_blacklisted, "plug_vst_blacklisted"}, {ps_listvst3, "listvst3"},
        {ps_plug_vst3, "plug_vst3"}, {ps_plug_vst3_blacklisted, "plug_vst3_blacklisted"},
        {ps_listau, "listau"}, {ps_plug_au, "plug_au"}, {ps_plug_au_blacklisted, "plug_au_blacklisted"},
        {ps_manu_id, "manu_id"}, {ps_type_id, "type_id"}, {ps_scanstatus, "scanstatus"},
        {ps_scanstatus_complete, "scanstatus_complete"}, {ps_progress, "progress"},
        {ps_status, "status"}, {ps_startup, "startup"}, {ps_shutdown, "shutdown"},
        {ps_failed, "failed"}, {ps_crashed, "crashed"}, {ps_finished, "finished"},
        {ps_killed, "killed"}, {ps_timeout, "timeout"}, {ps_timeout_laststatus, "timeout_laststatus"},
    };
    // The symbols are compared by pointer, not by text. The module and these tests tell messages
    // apart with checks such as message == ps_scanstatus, which hold only if each variable is the
    // very symbol gensym returns for that text.
    for (const auto &[variable, text] : symbols)
        EXPECT_EQ(variable, gensym(text)) << text;

    EXPECT_EQ(_common_symbols, common_symbols_gettable());
    EXPECT_NE(class_findbyname(gensym("box"), gensym("vstscan")), nullptr);
    EXPECT_NE(s_vstglobal_instance, nullptr);
    // Loading registers names and classes but does not run start-up: the done flag is still 0 and
    // the preferences folder is empty. Start-up needs its own call, through the published entry or
    // vesper_deferred.
    EXPECT_EQ(g_done, 0);
    EXPECT_TRUE(names(folders.prefs).empty());
}

TEST_F(EntryTest, QuitTaskSetsTheQuitFlag)
{
    load_module();
    EXPECT_EQ(g_quit, 0);
    // The flag is 0 after loading and 1 once the host has run its quit tasks, so loading must have
    // registered the task that sets it.
    host_run_quittasks();
    EXPECT_EQ(g_quit, 1);
}

TEST_F(EntryTest, SecondStartupDoesNothing)
{
    make_bundle(local("VST") / "First.vst");
    load_module();
    EXPECT_EQ(startup(), 0);
    EXPECT_EQ(g_done, 1);
    // This has to be an ASSERT. If the first run had written nothing, the unchanged snapshot below
    // would prove nothing about the second.
    ASSERT_TRUE(fs::exists(info("VSTs") / "First.vstinfo"));

    // Neither a new bundle nor a stale record is noticed by a second call.
    make_bundle(local("VST") / "Second.vst");
    testsupport::write_file(info("VSTs") / "Stale.vstinfo", "{}");
    // Taken after the stale record is written, so deleting that record would show as well as
    // adding Second.vstinfo. The stamps hold inode and modification time, so even a rewrite with
    // the same content makes the maps differ.
    auto before = snapshot(folders.prefs);
    EXPECT_EQ(startup(), 0);
    EXPECT_EQ(snapshot(folders.prefs), before);
}

TEST_F(EntryTest, DeferredStartupIgnoresItsArguments)
{
    make_bundle(local("VST") / "Queued.vst");
    load_module();
    atom junk;
    atom_setlong(&junk, 7);
    // The call is only queued here and runs inside host_run_queued. The symbol, count and atom
    // have the shape of a real message, and start-up must still scan as it does without them.
    defer_low(nullptr, vesper_deferred, gensym("junk"), 1, &junk);
    EXPECT_GE(host_run_queued(), 1);
    EXPECT_EQ(g_done, 1);
    EXPECT_TRUE(fs::exists(info("VSTs") / "Queued.vstinfo"));
}

}  // namespace
}  // namespace vesper_test
