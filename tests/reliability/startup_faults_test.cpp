// Start-up under faults: velkhost killed in the middle of writing thousands
// of records, an info folder it cannot write, a preferences folder on a full
// file system.
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>

#include "reliab.h"

namespace reliab {
namespace {

using Strings = std::vector<std::string>;

class ReliabStartup : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_init();   // for reading records with the host's own reader
        folders = testsupport::use_host_folders(tmp.path());
    }

    fs::path vsts() const { return folders.prefs / "VSTs"; }
    fs::path local_vst() const { return folders.local_root / "Library/Audio/Plug-Ins/VST"; }

    testsupport::TempDir tmp;
    testsupport::HostFolders folders;
};

// A record as the import writes it, in the host's own JSON form.
std::string import_record(const std::string &name, const std::string &manufacturer, int uid)
{
    return "{\"plug_name\":\"" + name + "\",\"manu_name\":\"" + manufacturer +
           "\",\"juce_id\":\"/plugins/" + name + ".vst\",\"category\":\"Effect\",\"plug_id\":" +
           std::to_string(uid) + "}";
}

std::string plugin_element(const std::string &name, const std::string &manufacturer, int uid)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%x", uid);
    return "  <PLUGIN name=\"" + name + "\" format=\"VST\" category=\"Effect\" manufacturer=\"" +
           manufacturer + "\" file=\"/plugins/" + name + ".vst\" uid=\"" + hex + "\"/>\n";
}

std::string known_plugins(const std::string &elements)
{
    return "<?xml version=\"1.0\"?>\n<KNOWNPLUGINS>\n" + elements + "</KNOWNPLUGINS>\n";
}

std::string numbered(int i)
{
    char name[16];
    snprintf(name, sizeof name, "P%05d", i);
    return name;
}

bool is_temporary(const std::string &name)
{
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// Sends SIGKILL once count records have been renamed into place.
bool kill_after_renames(int inotify_fd, Child &host, int count)
{
    alignas(inotify_event) char buf[64 * 1024];
    int renamed = 0;
    auto deadline = Clock::now() + kWait;
    while (renamed < count && Clock::now() < deadline) {
        ssize_t n = read(inotify_fd, buf, sizeof buf);
        if (n <= 0) {
            if (host.wait(0ms))
                return false;   // it ended before the count
            std::this_thread::sleep_for(1ms);
            continue;
        }
        for (char *p = buf; p < buf + n;) {
            auto *e = reinterpret_cast<inotify_event *>(p);
            if (e->mask & IN_MOVED_TO)
                renamed++;
            p += sizeof(inotify_event) + e->len;
        }
    }
    host.signal(SIGKILL);
    return renamed >= count;
}

// Half the records exist with old content and are rewritten, half are new.
// Whatever moment the kill hits, each record on disk is whole and either its
// old or its new self, and the next start-up brings every one up to date.
TEST_F(ReliabStartup, KilledInTheMiddleOfTenThousandRecordsLeavesEveryRecordWhole)
{
    constexpr int kRecords = 10000;
    std::string elements;
    for (int i = 0; i < kRecords; ++i) {
        elements += plugin_element(numbered(i), "New", i);
        if (i < kRecords / 2)
            testsupport::write_file(vsts() / (numbered(i) + ".vstinfo"),
                                    import_record(numbered(i), "Old", i) + "\n");
    }
    testsupport::write_file(folders.prefs / "VST_Scanned_64.xml", known_plugins(elements));

    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, vsts().c_str(), IN_MOVED_TO), 0);
    Child host(testsupport::velkhost_command({"startup"}));
    ASSERT_TRUE(host.started());
    // Half-way through the rewrites of the old ones: well inside the run.
    bool killed = kill_after_renames(watch, host, kRecords / 4);
    close(watch);
    std::optional<int> status = host.wait();
    ASSERT_TRUE(killed && status && *status == 128 + SIGKILL)
        << "the start-up ended before it could be killed: " << host.err();

    int old_ones = 0, new_ones = 0, temporaries = 0;
    for (const std::string &name : testsupport::list_dir(vsts())) {
        if (is_temporary(name)) {
            temporaries++;
            continue;
        }
        ASSERT_EQ(name.size(), 14u) << name;
        std::string base = name.substr(0, 6);
        int i = std::stoi(base.substr(1));
        std::optional<std::string> record = read_record(vsts() / name);
        ASSERT_TRUE(record) << name << " is torn";
        if (*record == import_record(base, "New", i))
            new_ones++;
        else if (i < kRecords / 2 && *record == import_record(base, "Old", i))
            old_ones++;
        else
            ADD_FAILURE() << name << " is neither old nor new: " << *record;
    }
    // The old ones come first in the file.
    EXPECT_GE(new_ones, kRecords / 4);
    EXPECT_GT(old_ones, 0) << "the kill came after the rewrites";
    EXPECT_EQ(old_ones + new_ones, kRecords / 2) << "an old record went missing, or the kill came after the rewrites";
    EXPECT_LE(temporaries, 1) << "only the write in flight may leave its temporary file";

    // The temporary file of a write cut short is never taken for a record;
    // the next start-up removes it, since its writer is gone.
    testsupport::RunResult again = testsupport::run(testsupport::velkhost_command({"startup"}));
    ASSERT_EQ(again.status, 0) << again.err;
    Strings names;
    int left_over = 0;
    for (const std::string &name : testsupport::list_dir(vsts())) {
        if (is_temporary(name))
            left_over++;
        else
            names.push_back(name);
    }
    EXPECT_EQ(left_over, 0);
    ASSERT_EQ(names.size(), size_t(kRecords)) << "records lost";
    for (int i = 0; i < kRecords; ++i) {
        std::string base = numbered(i);
        ASSERT_EQ(names[size_t(i)], base + ".vstinfo");
        ASSERT_EQ(read_record(vsts() / names[size_t(i)]), import_record(base, "New", i));
    }
}

const char *kKeep = "{\"juce_id\":\"%s\",\"plug_name\":\"Keep\",\"manu_name\":\"\"}\n";

std::string keep_record(const fs::path &bundle)
{
    char text[2048];
    snprintf(text, sizeof text, kKeep, bundle.c_str());
    return text;
}

// What a start-up may leave in an info folder it could not write to.
void expect_nothing_torn(const fs::path &folder)
{
    for (const auto &[name, text] : snapshot(folder)) {
        EXPECT_FALSE(is_temporary(name)) << name;
        // The host's lock file is there however full the disk: only the pid
        // in it may be missing.
        if (name == "velkhost.lock")
            continue;
        EXPECT_FALSE(text.empty()) << name << " is empty";
    }
}

TEST_F(ReliabStartup, ReadOnlyInfoFolderIsReportedAndNothingIsLostThere)
{
    PrivateMounts mounts;
    testsupport::make_dirs(local_vst() / "Keep.vst");
    testsupport::make_dirs(local_vst() / "New.vst");
    testsupport::make_dirs(folders.local_root / "Library/Audio/Plug-Ins/VST3/Three.vst3");
    testsupport::write_file(vsts() / "Keep.vstinfo", keep_record(local_vst() / "Keep.vst"));
    testsupport::write_file(vsts() / "Stale.vstinfo", keep_record("/gone/Stale.vst"));
    std::map<std::string, std::string> before = snapshot(vsts());
    if (!mounts.read_only(vsts()))
        GTEST_SKIP() << "cannot make a folder read-only here: " << mounts.unavailable();

    testsupport::RunResult r = testsupport::run(testsupport::velkhost_command({"startup"}));
    EXPECT_EQ(r.status, 4) << r.err;   // some records could not be written
    EXPECT_NE(r.err.find("could not write scanned VST plugin: New"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(vsts()), before);
    // The other formats go on.
    EXPECT_EQ(testsupport::list_dir(folders.prefs / "VST3s"), Strings{"Three.vst3info"});
}

// Every write fails for want of space: the old records stay whole, those
// that could not be written are reported (the folder scan's) or simply
// missing (the import's), and no empty or temporary file is left.
TEST_F(ReliabStartup, FullFileSystemLeavesOldRecordsWholeAndNoTruncatedFile)
{
    PrivateMounts mounts;
    fs::path volume = tmp / "small";
    if (!mounts.tmpfs(volume, 256 * 1024))
        GTEST_SKIP() << "cannot mount a small file system here: " << mounts.unavailable();
    fs::path prefs = volume / "prefs";
    fs::path info = prefs / "VSTs";
    testsupport::make_dirs(local_vst() / "Keep.vst");
    testsupport::make_dirs(local_vst() / "New.vst");
    testsupport::write_file(info / "Keep.vstinfo", keep_record(local_vst() / "Keep.vst"));
    testsupport::write_file(info / "Changed.vstinfo", import_record("Changed", "Old", 1) + "\n");
    testsupport::write_file(prefs / "VST_Scanned_64.xml",
                            known_plugins(plugin_element("Changed", "New", 1) +
                                          plugin_element("Fresh", "New", 2)));
    testsupport::make_dirs(prefs / "VST3s");
    testsupport::make_dirs(prefs / "AudioUnits");
    std::map<std::string, std::string> before = snapshot(info);
    fill_file_system(volume);

    testsupport::RunResult r = testsupport::run(testsupport::velkhost_command({"--prefs", prefs.string(), "startup"}));
    EXPECT_EQ(r.status, 4) << r.err;   // some records could not be written
    EXPECT_NE(r.err.find("could not write scanned VST plugin: New"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(info), before) << "an old record was changed or a new one half written";
    expect_nothing_torn(prefs);

    // With room again, the next start-up catches up.
    fs::remove(volume / "filler");
    r = testsupport::run(testsupport::velkhost_command({"--prefs", prefs.string(), "startup"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::list_dir(info),
              (Strings{"Changed.vstinfo", "Fresh.vstinfo", "Keep.vstinfo", "New.vstinfo"}));
    EXPECT_EQ(read_record(info / "Changed.vstinfo"), import_record("Changed", "New", 1));
}

}  // namespace
}  // namespace reliab
