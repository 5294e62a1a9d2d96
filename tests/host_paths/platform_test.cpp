// The platform stand-ins: plug-ins folder lookup, the AudioUnit registry file,
// strings, URLs and the bundle lookup, over real files.
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/paths.h"
#include "host/platform.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

// --- Folder lookup ------------------------------------------------------------

TEST(HostPlatformFolders, PlugInsFolderOfEachDomain)
{
    TempDir tmp;
    auto folders = testsupport::use_host_folders(tmp.path());
    fs_ref ref;
    // Without the create flag a missing folder is an error, and the lookup must not leave part of
    // the path behind.
    EXPECT_NE(FSFindFolder(kLocalDomain, kAudioPlugInsFolderType, false, &ref), 0);
    EXPECT_FALSE(fs::exists(folders.local_root / "Library"));

    struct row {
        short domain;
        fs::path root;
    };
    // Both domains use the same path below their own root, so only the root differs between the
    // passes.
    for (const row &r : {row{kLocalDomain, folders.local_root}, row{kUserDomain, folders.user_root}}) {
        fs::path expected = r.root / "Library" / "Audio" / "Plug-Ins";
        ASSERT_EQ(FSFindFolder(r.domain, kAudioPlugInsFolderType, true, &ref), 0);
        EXPECT_TRUE(fs::is_directory(expected));
        char path[PATH_SIZE];
        ASSERT_EQ(FSRefMakePath(&ref, path, sizeof path), 0);
        EXPECT_EQ(path, expected.lexically_normal().string());
        // The folder exists by now, so the lookup succeeds without the create flag as well.
        ASSERT_EQ(FSFindFolder(r.domain, kAudioPlugInsFolderType, false, &ref), 0);
        // The size passed equals the length of the path, which leaves the closing zero one byte
        // short.
        EXPECT_NE(FSRefMakePath(&ref, path, uint32_t(strlen(ref.path))), 0) << "no room for the zero";
    }
    // An unknown domain fails, and so does a known domain with a folder type other than the
    // plug-ins folder, even when creation is allowed.
    EXPECT_NE(FSFindFolder(-32000, kAudioPlugInsFolderType, true, &ref), 0);
    EXPECT_NE(FSFindFolder(kUserDomain, FOURCC('p', 'r', 'f', 's'), true, &ref), 0);
}

// A reference is made only for something that exists. It can stand for a file or a folder, but
// only a folder has a path ID.
TEST(HostPlatformFolders, RefsOfFilesAndFolders)
{
    TempDir tmp;
    write_file(tmp / "VST" / "Foo.vst" / "Contents" / "Info.plist", "x");
    fs_ref ref;
    bool is_dir = false;
    EXPECT_NE(FSPathMakeRef((tmp / "VST3").c_str(), &ref, &is_dir), 0);

    ASSERT_EQ(FSPathMakeRef((tmp / "VST").c_str(), &ref, &is_dir), 0);
    EXPECT_TRUE(is_dir);
    path_id id = path_fromfsref(&ref);
    EXPECT_NE(id, 0);
    path_id same = 0;
    char name[NAME_SIZE];
    // Going through a reference or through the path text must end at the same ID.
    ASSERT_EQ(path_frompathname(fs::canonical(tmp / "VST").c_str(), &same, name), 0);
    EXPECT_EQ(id, same);

    ASSERT_EQ(FSPathMakeRef((tmp / "VST" / "Foo.vst" / "Contents" / "Info.plist").c_str(), &ref, &is_dir), 0);
    EXPECT_FALSE(is_dir);
    EXPECT_EQ(path_fromfsref(&ref), 0) << "a file is no folder";
}

// --- AudioUnit registry ---------------------------------------------------------

struct found {
    uint32_t type, subtype, manufacturer;
    std::string name;   // "<none>" when CopyName fails
};

// Lists the registry entries that match, in the order of the walk. A zero in a field matches any
// value, so three zeros list everything.
std::vector<found> find_all(uint32_t type, uint32_t subtype, uint32_t manufacturer)
{
    std::vector<found> out;
    audio_component_description desc{type, subtype, manufacturer, 0, 0};
    // Each component found is passed back in to get the one after it, and null ends the walk.
    for (audio_component c = AudioComponentFindNext(nullptr, &desc); c; c = AudioComponentFindNext(c, &desc)) {
        audio_component_description d{};
        EXPECT_EQ(AudioComponentGetDescription(c, &d), 0);
        found f{d.componentType, d.componentSubType, d.componentManufacturer, "<none>"};
        cf_string name = nullptr;
        if (AudioComponentCopyName(c, &name) == 0) {
            char buf[PATH_SIZE];
            EXPECT_TRUE(CFStringGetCString(name, buf, sizeof buf, kCFStringEncodingUTF8));
            f.name = buf;
            CFRelease(name);
        }
        out.push_back(f);
    }
    return out;
}

// GoogleTest needs this to compare whole vectors of entries.
bool operator==(const found &a, const found &b)
{
    return a.type == b.type && a.subtype == b.subtype && a.manufacturer == b.manufacturer && a.name == b.name;
}

// GoogleTest finds this function by the type of its argument and uses it in failure messages. The
// codes appear in hex, where each pair of digits is one character.
void PrintTo(const found &f, std::ostream *os)
{
    *os << std::hex << f.type << "," << f.subtype << "," << f.manufacturer << " " << f.name;
}

// Counting from zero, entries 0, 1, 2 and 10 are usable and 3 to 9 each break one rule. A code is
// either four characters up to U+00FF or a number that fits in 32 bits, so 4294967295 passes and
// 4294967296 does not. The name may be missing, but if present it must be a string.
const char *kRegistry = R"([
  {"type": "aufx", "subtype": "dely", "manufacturer": "Acme", "name": "Acme: Delay"},
  {"type": "aumu", "subtype": "\u0080abc", "manufacturer": "\u00ffZyx", "name": "Z\u00e9: Synth"},
  {"type": 1635083896, "subtype": 1, "manufacturer": 4294967295},
  {"type": "auf", "subtype": "dely", "manufacturer": "Acme", "name": "three letters"},
  {"type": "aufx", "subtype": "\u0100abc", "manufacturer": "Acme", "name": "above U+00FF"},
  {"type": -1, "subtype": "dely", "manufacturer": "Acme", "name": "negative"},
  {"type": 4294967296, "subtype": "dely", "manufacturer": "Acme", "name": "too large"},
  "not an object",
  {"type": "aufx", "subtype": "dely", "name": "no manufacturer"},
  {"type": "aufx", "subtype": "dely", "manufacturer": "Acme", "name": 42},
  {"type": "aufx", "subtype": "echo", "manufacturer": "Bcme", "name": "Bcme: Echo"}
])";

const found kDelay{FOURCC('a', 'u', 'f', 'x'), FOURCC('d', 'e', 'l', 'y'), FOURCC('A', 'c', 'm', 'e'), "Acme: Delay"};
// Each character of a code gives one byte: U+0080 followed by "abc" becomes 80 61 62 63, and
// U+00FF followed by "Zyx" becomes FF 5A 79 78. The name stays UTF-8, where U+00E9 takes the two
// bytes C3 A9.
const found kSynth{FOURCC('a', 'u', 'm', 'u'), 0x80616263u, 0xFF5A7978u, "Z\xc3\xa9: Synth"};
// The registry gives this type as the number 1635083896, which is 0x61756678, the same value as
// the characters "aufx".
const found kNameless{FOURCC('a', 'u', 'f', 'x'), 1u, 0xFFFFFFFFu, "<none>"};
const found kEcho{FOURCC('a', 'u', 'f', 'x'), FOURCC('e', 'c', 'h', 'o'), FOURCC('B', 'c', 'm', 'e'), "Bcme: Echo"};

TEST(HostPlatformAudioUnits, RegistryFileInFileOrder)
{
    TempDir tmp;
    write_file(tmp / "registry.json", kRegistry);
    // The file is read once per process, so the variable must be set before the first component
    // call. After an earlier test in the same process, that test's registry would still be in use.
    setenv("VELK_AU_REGISTRY", (tmp / "registry.json").c_str(), 1);
    // The refused entries are reported when the file is read, which happens during the first walk,
    // so the capture has to surround it.
    testing::internal::CaptureStderr();
    std::vector<found> all = find_all(0, 0, 0);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(all, (std::vector<found>{kDelay, kSynth, kNameless, kEcho}));
    // The line break in the search text shows that the list stops at 9, so the usable entry 10 is
    // not reported.
    EXPECT_NE(err.find("index 3, 4, 5, 6, 7, 8, 9\n"), std::string::npos) << err;
    EXPECT_EQ(find_all(FOURCC('a', 'u', 'f', 'x'), 0, 0), (std::vector<found>{kDelay, kNameless, kEcho}));
    EXPECT_EQ(find_all(0, 0, FOURCC('B', 'c', 'm', 'e')), std::vector<found>{kEcho});
    EXPECT_EQ(find_all(FOURCC('a', 'u', 'm', 'u'), 0x80616263u, 0xFF5A7978u), std::vector<found>{kSynth});
    EXPECT_TRUE(find_all(FOURCC('a', 'u', 'f', 'x'), FOURCC('n', 'o', 'n', 'e'), 0).empty());

    // The file is now an empty array, yet the four entries remain.
    write_file(tmp / "registry.json", "[]");
    EXPECT_EQ(find_all(0, 0, 0).size(), 4u) << "the registry is read once";
    // The address of a local variable serves as a component that the registry did not hand out.
    EXPECT_EQ(AudioComponentFindNext(reinterpret_cast<audio_component>(&all), nullptr), nullptr)
        << "a component that is not in the registry ends the walk";
}

// A code byte may come in an overlong form, as it always could: U+0000 as
// C0 80, 'a' as C1 A1.
TEST(HostPlatformAudioUnits, CodeBytesMayComeOverlong)
{
    TempDir tmp;
    // The text is split after \xA1 because a hex escape takes in all hex digits that follow it,
    // and "bcd" would be three more. C1 A1 decodes to 0x40 + 0x21, which is 0x61 or "a".
    write_file(tmp / "registry.json",
               "[{\"type\": \"\xC0\x80ufx\", \"subtype\": \"\xC1\xA1" "bcd\", \"manufacturer\": \"Acme\", "
               "\"name\": \"Overlong\"}]");
    setenv("VELK_AU_REGISTRY", (tmp / "registry.json").c_str(), 1);
    EXPECT_EQ(find_all(0, 0, 0),
              (std::vector<found>{{0x00756678u, FOURCC('a', 'b', 'c', 'd'), FOURCC('A', 'c', 'm', 'e'), "Overlong"}}));
}

// The registry is read once per process, so each case runs a small program of its own that prints
// how many entries it finds.
TEST(HostPlatformAudioUnits, EmptyWithoutUsableFile)
{
    TempDir tmp;
    write_file(tmp / "object.json", R"({"type": "aufx"})");
    write_file(tmp / "broken.json", R"([{"type": "aufx", )");
    // A file that cannot be read and a file with the wrong content give different messages, but
    // both leave the registry empty and the program ends normally.
    const struct {
        fs::path file;
        const char *says;
    } cases[] = {
        {tmp / "missing.json", "cannot be read (No such file or directory); the registry is empty"},
        {tmp / "object.json", "is not a JSON array; it is empty"},
        {tmp / "broken.json", "is not a JSON array; it is empty"},
        {tmp.path(), "cannot be read (not a regular file); the registry is empty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        testsupport::RunResult r = testsupport::run({AU_REGISTRY_COUNT}, {"VELK_AU_REGISTRY=" + c.file.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "0\n");
        EXPECT_NE(r.err.find("au_registry_count: AudioUnit registry " + c.file.string() + " " + c.says), std::string::npos)
            << r.err;
    }
    // The same program over a usable registry: the zeros above are the registries'.
    write_file(tmp / "registry.json", kRegistry);
    testsupport::RunResult usable =
        testsupport::run({AU_REGISTRY_COUNT}, {"VELK_AU_REGISTRY=" + (tmp / "registry.json").string()});
    EXPECT_EQ(usable.status, 0) << usable.err;
    EXPECT_EQ(usable.out, "4\n");
}

// The first call reads the file, and here four threads may make it at once. Each must wait for the
// complete registry, since one that saw it half filled would count fewer than four.
TEST(HostPlatformAudioUnits, FirstUseFromManyThreads)
{
    TempDir tmp;
    write_file(tmp / "registry.json", kRegistry);
    setenv("VELK_AU_REGISTRY", (tmp / "registry.json").c_str(), 1);
    testing::internal::CaptureStderr();
    // The vector is not resized while the threads run and each thread counts in its own element,
    // so the counting itself needs no lock.
    std::vector<size_t> counts(4, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < counts.size(); i++) {
        threads.emplace_back([&counts, i] {
            // An all-zero description matches every component.
            audio_component_description any{};
            for (audio_component c = AudioComponentFindNext(nullptr, &any); c; c = AudioComponentFindNext(c, &any))
                counts[i]++;
        });
    }
    for (auto &t : threads)
        t.join();
    // The text is dropped, but the capture still has to be ended. It holds the report on the
    // refused entries.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(counts, std::vector<size_t>(4, 4));
}

// --- Strings, URLs, bundles -----------------------------------------------------

TEST(HostPlatformCF, StringsCopyOutOnlyWhenTheyFit)
{
    cf_string s = CFStringCreateWithCString(kCFAllocatorDefault, "Delay", kCFStringEncodingUTF8);
    ASSERT_NE(s, nullptr);
    char buf[8];
    // "Delay" needs five bytes and one for the zero, so 6 is just enough and 5 fails. The size
    // passed decides this, not the real size of the buffer.
    EXPECT_TRUE(CFStringGetCString(s, buf, 6, kCFStringEncodingUTF8));
    EXPECT_STREQ(buf, "Delay");
    EXPECT_FALSE(CFStringGetCString(s, buf, 5, kCFStringEncodingUTF8));
    // The failed call emptied the buffer, which still held "Delay" from the call before.
    EXPECT_STREQ(buf, "");
    CFRelease(s);
    // Releasing null must do nothing. The helpers below depend on this when they clean up after a
    // failed call.
    CFRelease(nullptr);
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, nullptr, kCFStringEncodingUTF8), nullptr);
}

// Releases both objects when the test ends, also when an ASSERT leaves it early and one or both
// are still null. The bundle goes before the URL it was made from.
struct bundle_lookup {
    cf_url app = nullptr;
    cf_bundle bundle = nullptr;
    ~bundle_lookup()
    {
        CFRelease(bundle);
        CFRelease(app);
    }
};

// The resource's path, or "<none>".
std::string resource(cf_bundle bundle, const char *name, const char *type, const char *subdir)
{
    // Null stays null and is not turned into an empty string, so a test can tell an argument left
    // out from an empty one.
    auto make = [](const char *t) {
        return t ? CFStringCreateWithCString(kCFAllocatorDefault, t, kCFStringEncodingUTF8) : nullptr;
    };
    cf_string n = make(name), t = make(type), d = make(subdir);
    cf_url url = CFBundleCopyResourceURL(bundle, n, t, d);
    std::string out = "<none>";
    uint8_t buf[PATH_SIZE];
    if (url && CFURLGetFileSystemRepresentation(url, false, buf, sizeof buf))
        out = reinterpret_cast<char *>(buf);
    CFRelease(url);
    CFRelease(n);
    CFRelease(t);
    CFRelease(d);
    return out;
}

// Follows the route from the setting to a resource: application path, native path, URL, bundle,
// and then the lookup by name, type and folder.
TEST(HostPlatformCF, BundleResourcesOfTheApplication)
{
    TempDir tmp;
    fs::path app = tmp / "Velk.app";
    fs::path res = app / "Contents" / "Resources";
    write_file(res / "VelkPlugInScanner", "#!");
    write_file(res / "data.json", "{}");
    write_file(res / "sub" / "more.txt", "x");
    write_file(tmp / "outside", "x");
    // The slash at the end must be gone from the path reported below.
    setenv("VELK_APP", (tmp / "Velk.app/").c_str(), 1);

    char host_path[PATH_SIZE], native[PATH_SIZE];
    ASSERT_EQ(path_mfl_getapppath(host_path), 0);
    EXPECT_EQ(host_path, app.string());
    // The application path goes through the conversion to native style before its bytes are used
    // for the URL.
    ASSERT_EQ(path_nameconform(host_path, native, PATH_STYLE_NATIVE, PATH_TYPE_BOOT), 0);

    bundle_lookup l;
    l.app = CFURLCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const uint8_t *>(native),
                                 long(strlen(native)), kCFStringEncodingUTF8, nullptr);
    ASSERT_NE(l.app, nullptr);
    l.bundle = CFBundleCreate(kCFAllocatorDefault, l.app);
    ASSERT_NE(l.bundle, nullptr);

    struct row {
        const char *name, *type, *subdir;
        std::string expected;
    };
    // An empty type counts as no type. "outside" does exist three levels above the resources, and
    // "sub/more.txt" exists below them, but a folder that climbs out and a name with a slash are
    // both refused.
    const row rows[] = {
        {"VelkPlugInScanner", nullptr, nullptr, (res / "VelkPlugInScanner").string()},
        {"data", "json", nullptr, (res / "data.json").string()},
        {"data.json", "", nullptr, (res / "data.json").string()},
        {"more", "txt", "sub", (res / "sub" / "more.txt").string()},
        {"Missing", nullptr, nullptr, "<none>"},
        {"data", "xml", nullptr, "<none>"},
        {"..", nullptr, nullptr, "<none>"},
        {"outside", nullptr, "../../..", "<none>"},
        {"sub/more.txt", nullptr, nullptr, "<none>"},
    };
    for (const row &r : rows)
        EXPECT_EQ(resource(l.bundle, r.name, r.type, r.subdir), r.expected) << r.name;

    // The path does not fit in eight bytes. The call must fail and leave an empty string, not the
    // start of the path.
    uint8_t small[8];
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(l.app, false, small, sizeof small));
    EXPECT_EQ(small[0], 0);
}

TEST(HostPlatformCF, BundleOnlyForAnExistingFolder)
{
    TempDir tmp;
    write_file(tmp / "file", "x");
    // A URL can be made for either path. It is the creation of the bundle that demands an existing
    // folder.
    for (const fs::path &p : {tmp / "file", tmp / "missing"}) {
        std::string s = p.string();
        cf_url url = CFURLCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const uint8_t *>(s.data()),
                                          long(s.size()), kCFStringEncodingUTF8, nullptr);
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(CFBundleCreate(kCFAllocatorDefault, url), nullptr) << s;
        CFRelease(url);
    }
    // Without the variable only the last part of the default path is compared, since the folder
    // before it depends on where the test program lies.
    unsetenv("VELK_APP");
    char path[PATH_SIZE];
    ASSERT_EQ(path_mfl_getapppath(path), 0);
    EXPECT_EQ(fs::path(path).filename(), "Velk.app");
}

}  // namespace
