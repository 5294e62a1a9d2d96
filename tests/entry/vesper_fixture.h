// Shared by the start-up, info store and scan suites: a temporary host tree,
// the module loaded through its entry, and readers for what start-up leaves.
#pragma once

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "entry/entry.h"
#include "host/embed.h"
#include "host/host.h"
#include "import/import.h"   // the post-scan import, which these suites run beside start-up
#include "support/testsupport.h"

namespace vesper_test {

namespace fs = std::filesystem;
using testsupport::TempDir;

// One record as the host reads it back: keys in entry order with their values.
struct Record {
    bool read = false;
    std::vector<std::string> keys;
    std::map<std::string, std::string> strings;
    std::map<std::string, long long> longs;
};

inline path_id folder_id(const fs::path &folder)
{
    path_id id = 0;
    char name[512] = "";
    EXPECT_EQ(path_frompathname(folder.c_str(), &id, name), 0) << folder;
    return id;
}

inline Record read_record(const fs::path &folder, const std::string &name)
{
    Record record;
    dictionary *d = nullptr;
    if (dictionary_read(name.c_str(), folder_id(folder), &d) != 0 || !d)
        return record;
    record.read = true;
    long count = 0;
    symbol **keys = nullptr;
    dictionary_getkeys(d, &count, &keys);
    for (long i = 0; i < count; ++i) {
        record.keys.push_back(keys[i]->name);
        const char *text = nullptr;
        long long value = 0;
        if (dictionary_getstring(d, keys[i], &text) == 0 && text)
            record.strings[keys[i]->name] = text;
        else if (dictionary_getlong(d, keys[i], &value) == 0)
            record.longs[keys[i]->name] = value;
    }
    sysmem_freeptr(keys);
    object_free(d);
    return record;
}

// Writes a record through the host, as an earlier run would have left it.
inline void write_record(const fs::path &folder, const std::string &name,
                         const std::vector<std::pair<std::string, std::string>> &entries)
{
    testsupport::make_dirs(folder);
    dictionary *d = dictionary_new();
    for (const auto &[key, value] : entries)
        dictionary_appendstring(d, gensym(key.c_str()), value.c_str());
    ASSERT_EQ(dictionary_write(d, name.c_str(), folder_id(folder)), 0);
    object_free(d);
}

// Identity of every file below root: a rewrite (new inode) or a touch shows.
struct FileStamp {
    ino_t inode;
    long long mtime_ns;
    bool operator==(const FileStamp &) const = default;
};
inline std::map<std::string, FileStamp> snapshot(const fs::path &root)
{
    std::map<std::string, FileStamp> files;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (lstat(entry.path().c_str(), &st) != 0)
            continue;
        files[entry.path().string()] = {st.st_ino, (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return files;
}

// Console lines, also from other threads.
struct Console {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void sink(void *ctx, const char *line)
    {
        auto *self = static_cast<Console *>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(line);
    }
    long count_containing(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        long n = 0;
        for (const auto &line : lines)
            n += line.find(text) != std::string::npos;
        return n;
    }
};

class VesperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folders = testsupport::use_host_folders(tmp.path());
        host_init();
        host_set_console(&Console::sink, &console);
    }
    void TearDown() override { host_set_console(nullptr, nullptr); }

    // Loads the module as the host does; call after the tree and registry are set.
    void load_module() { ext_main(nullptr); }
    long startup()
    {
        auto fn = reinterpret_cast<long (*)(void)>(gensym("##vesper##")->thing);
        EXPECT_NE(fn, nullptr);
        return fn ? fn() : -1;
    }
    // Runs start-up once more in this process, as after a reset scan.
    long startup_again()
    {
        g_done = 0;
        return startup();
    }
    void set_scanmode(long long mode)
    {
        object_attr_setlong(host_application(), gensym("vstscanmode"), mode);
    }
    void set_registry(const std::string &json)
    {
        fs::path file = tmp / "registry.json";
        testsupport::write_file(file, json);
        setenv("VELK_AU_REGISTRY", file.c_str(), 1);
    }

public:
    fs::path info(const char *folder) const { return folders.prefs / folder; }
    fs::path plugins(const fs::path &root, const char *format) const
    {
        return root / "Library/Audio/Plug-Ins" / format;
    }
    fs::path local(const char *format) const { return plugins(folders.local_root, format); }
    fs::path user(const char *format) const { return plugins(folders.user_root, format); }
    static void make_bundle(const fs::path &bundle) { testsupport::make_dirs(bundle / "Contents"); }
    static std::vector<std::string> names(const fs::path &folder) { return testsupport::list_dir(folder); }

    TempDir tmp;
    testsupport::HostFolders folders;
    Console console;
};

}  // namespace vesper_test
