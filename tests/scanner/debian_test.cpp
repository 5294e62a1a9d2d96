// End to end over Debian's plug-ins: a plug-in tree of the macOS form, a full
// scan through velkhost, the listing, and the scanner's files checked against
// what the plug-ins themselves say (their LV2 descriptions, their binaries,
// their VST 2 effect structure read by a minimal loader of its own).
#include "scanner_tree.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

using namespace scannertest;
namespace fs = std::filesystem;

namespace {

const fs::path kVst2Folders[] = {"/usr/lib/vst", "/usr/lib/lxvst"};
const fs::path kVst3Folder = "/usr/lib/vst3";
const fs::path kLv2Folder = "/usr/lib/lv2";

bool debian_plugins_installed()
{
    return fs::exists("/usr/lib/lxvst/DragonflyHallReverb-vst.so") &&
           fs::exists(kVst3Folder / "ZamComp.vst3") && fs::exists(kLv2Folder / "ZamComp.lv2");
}

// The plug-ins of dragonfly-reverb-vst and zam-plugins, whose own texts this
// test knows how to read; other packages in the same folders are left out.
bool of_known_packages(const std::string &name)
{
    return name.starts_with("Dragonfly") || name.starts_with("Za");
}

std::vector<fs::path> files_in(const fs::path &folder, const std::string &suffix)
{
    std::vector<fs::path> out;
    for (const std::string &name : testsupport::list_dir(folder)) {
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            of_known_packages(name))
            out.push_back(folder / name);
    }
    return out;
}

// "ZamComp-vst.so" is the plug-in ZamComp.
std::string vst2_base(const fs::path &so)
{
    std::string stem = so.stem().string();
    return stem.size() > 4 && stem.ends_with("-vst") ? stem.substr(0, stem.size() - 4) : stem;
}

// Name, maker and main audio ports (side chains left out) as the plug-in's
// LV2 description gives them.
struct Lv2Info {
    std::string name, maker;
    int audio_inputs = 0, audio_outputs = 0;
};
// The quoted text after the first key at or after from; empty when none.
std::string quoted_after(const std::string &text, const std::string &key, size_t from = 0)
{
    size_t at = text.find(key + " \"", from);
    if (at == std::string::npos)
        return std::string();
    size_t start = at + key.size() + 2;
    size_t end = text.find('"', start);
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// Each port is a "[ ... ]" block; an audio one says lv2:AudioPort in it.
void count_audio_ports(const std::string &ttl, Lv2Info *info)
{
    for (size_t at = ttl.find("lv2:AudioPort"); at != std::string::npos;
         at = ttl.find("lv2:AudioPort", at + 1)) {
        size_t start = ttl.rfind('[', at), end = ttl.find(']', at);
        if (start == std::string::npos || end == std::string::npos)
            continue;
        std::string port = ttl.substr(start, end - start);
        if (port.find("lv2:isSideChain") != std::string::npos)
            continue;
        info->audio_inputs += port.find("lv2:InputPort") != std::string::npos;
        info->audio_outputs += port.find("lv2:OutputPort") != std::string::npos;
    }
}

bool lv2_info(const std::string &base, Lv2Info *info)
{
    std::string ttl = testsupport::read_file(kLv2Folder / (base + ".lv2") / (base + "_dsp.ttl"));
    size_t maintainer = ttl.find("doap:maintainer");
    if (maintainer == std::string::npos)
        return false;
    info->name = quoted_after(ttl, "doap:name");
    info->maker = quoted_after(ttl, "foaf:name", maintainer);
    count_audio_ports(ttl, info);
    return !info->name.empty() && !info->maker.empty();
}

// Lowercase hexadecimal without leading zeros, at most 32 bits.
bool is_plain_hex(const std::string &text)
{
    return !text.empty() && text.size() <= 8 && text[0] != '0' &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool binary_holds(const fs::path &binary, const std::string &text)
{
    return testsupport::read_file(binary).find(text) != std::string::npos;
}

intptr_t version_only(void *, int32_t opcode, int32_t, intptr_t, void *, float)
{
    return opcode == 1 ? 2400 : 0;
}

// The unique id at its place in the 64-bit effect structure (byte 112), read
// in a child process so that the plug-in cannot harm the test.
bool vst2_unique_id(const fs::path &so, uint32_t *id)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        void *handle = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
        void *entry = handle ? dlsym(handle, "VSTPluginMain") : nullptr;
        if (handle && !entry)
            entry = dlsym(handle, "main");
        typedef void *(*entry_fn)(intptr_t (*)(void *, int32_t, int32_t, intptr_t, void *, float));
        entry_fn fn = nullptr;
        memcpy(&fn, &entry, sizeof fn);
        const unsigned char *effect = fn ? static_cast<const unsigned char *>(fn(version_only)) : nullptr;
        if (effect) {
            uint32_t value = 0;
            memcpy(&value, effect + 112, sizeof value);
            if (write(fds[1], &value, sizeof value) != ssize_t(sizeof value))
                _exit(1);
        }
        _exit(0);
    }
    close(fds[1]);
    ssize_t n = read(fds[0], id, sizeof *id);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return n == ssize_t(sizeof *id);
}

}  // namespace

TEST(ScannerDebianPlugins, FullScanThroughVelkhostMatchesWhatThePluginsReport)
{
    if (!debian_plugins_installed())
        GTEST_SKIP() << "Debian's dragonfly-reverb-vst and zam-plugins are not installed "
                        "(scripts/deps --plugins installs them)";
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";

    ScanTree tree;
    std::map<std::string, fs::path> vst2;   // bundle path -> the Debian .so
    for (const fs::path &folder : kVst2Folders) {
        for (const fs::path &so : files_in(folder, ".so")) {
            std::string base = vst2_base(so);
            fs::path bin = tree.vst_dir / (base + ".vst") / "Contents/x86_64-linux";
            fs::create_directories(bin);
            fs::create_symlink(so, bin / (base + ".so"));
            vst2[(tree.vst_dir / (base + ".vst")).string()] = so;
        }
    }
    std::vector<std::string> vst3_bases;
    for (const fs::path &bundle : files_in(kVst3Folder, ".vst3")) {
        fs::create_symlink(bundle, tree.vst3_dir / bundle.filename());
        vst3_bases.push_back(bundle.stem().string());
    }
    ASSERT_GE(vst2.size(), 4u);
    ASSERT_GE(vst3_bases.size(), 17u);

    auto scan = testsupport::run({testsupport::velkhost_path().string(), "--yes", "scan", "full"});
    ASSERT_EQ(scan.status, 0) << scan.err;

    // The scanner's files: every plug-in found, none blacklisted.
    KnownFile vst = tree.known("VST_Scanned_64.xml");
    KnownFile vst3 = tree.known("VST3_Scanned_64.xml");
    EXPECT_TRUE(vst.blacklist.empty());
    EXPECT_TRUE(vst3.blacklist.empty());
    ASSERT_EQ(vst.plugins.size(), vst2.size());
    ASSERT_EQ(vst3.plugins.size(), vst3_bases.size());

    for (const Attrs &p : vst.plugins) {
        SCOPED_TRACE(p.at("file"));
        ASSERT_TRUE(vst2.count(p.at("file")));
        const fs::path &so = vst2.at(p.at("file"));
        Lv2Info lv2;
        if (lv2_info(vst2_base(so), &lv2)) {
            EXPECT_EQ(p.at("name"), lv2.name);
            EXPECT_EQ(p.at("manufacturer"), lv2.maker);
        } else {
            // Dragonfly ships no LV2 description here: its own texts then.
            EXPECT_TRUE(p.at("name").starts_with("Dragonfly "));
            EXPECT_TRUE(binary_holds(so, p.at("name")));
            EXPECT_TRUE(binary_holds(so, p.at("manufacturer")));
            EXPECT_TRUE(p.at("manufacturer").starts_with("Michael Willis"));
        }
        EXPECT_EQ(p.at("category"), "Effect");
        EXPECT_EQ(p.at("isInstrument"), "0");
        uint32_t id = 0;
        ASSERT_TRUE(vst2_unique_id(so, &id));
        char hex[16];
        snprintf(hex, sizeof hex, "%x", id);
        EXPECT_EQ(p.at("uniqueId"), hex);
        EXPECT_EQ(p.at("uid"), hex);
    }

    std::set<std::string> vst3_names, vst3_uids;
    for (const Attrs &p : vst3.plugins) {
        SCOPED_TRACE(p.at("file"));
        std::string base = fs::path(p.at("file")).stem().string();
        fs::path binary = kVst3Folder / (base + ".vst3") / "Contents/x86_64-linux" / (base + ".so");
        Lv2Info lv2;
        ASSERT_TRUE(lv2_info(base, &lv2));
        EXPECT_EQ(p.at("name"), lv2.name);
        EXPECT_EQ(p.at("manufacturer"), lv2.maker);
        // The main buses of the plug-in's component are the LV2 audio ports.
        EXPECT_GT(lv2.audio_outputs, 0);
        EXPECT_EQ(p.at("numInputs"), std::to_string(lv2.audio_inputs));
        EXPECT_EQ(p.at("numOutputs"), std::to_string(lv2.audio_outputs));
        EXPECT_TRUE(p.at("category").starts_with("Fx|"));
        EXPECT_TRUE(binary_holds(binary, p.at("category")));
        EXPECT_EQ(p.at("isInstrument"), "0");
        EXPECT_TRUE(is_plain_hex(p.at("uid"))) << p.at("uid");
        vst3_names.insert(p.at("name"));
        vst3_uids.insert(p.at("uid"));
    }
    EXPECT_EQ(vst3_uids.size(), vst3.plugins.size());

    // What the host lists from the records the import made of these files.
    EXPECT_EQ(listed({"list", "vst3", "effects"}, "plug_vst3"), vst3_names);
    EXPECT_TRUE(listed({"list", "vst3", "instruments"}, "plug_vst3").empty());
    EXPECT_EQ(listed({"list", "vst", "effects"}, "plug_vst"), vst.names());
}
