/*
 * Builds a temporary plug-in tree, runs the scanner over it and reads back what it left. The
 * constructor lays out the folders, the add functions copy fixture libraries into bundles there,
 * and a scan gets the preferences folder as its first argument and a default environment with the
 * caller's entries after it. Results come back by three ways: the XML files in the preferences
 * folder, velkhost's listing, and the probe log, whose read position is kept between calls.
 */
#include "scanner_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <fstream>
#include <sstream>

namespace scannertest {

// The pointer given leads into plugins, so it holds only while this KnownFile lives and its vector
// is unchanged. Of several entries with one name, the first is found.
const Attrs *KnownFile::find(const std::string &name) const
{
    for (const Attrs &a : plugins) {
        auto it = a.find("name");
        if (it != a.end() && it->second == name)
            return &a;
    }
    return nullptr;
}

// Entries that share a name count once here, so compare plugins.size() to notice duplicates. An
// entry without a name attribute makes at() throw.
std::set<std::string> KnownFile::names() const
{
    std::set<std::string> out;
    for (const Attrs &a : plugins)
        out.insert(a.at("name"));
    return out;
}

fs::path scanner_path()
{
    return testsupport::app_bundle_path() / "Contents/Resources/VelkPlugInScanner";
}

fs::path fixture(const std::string &name)
{
    return fs::path(VELK_SCANNER_FIXTURES) / ("fixture_" + name + ".so");
}

// folders is built from tmp.path(), so tmp must stay declared before it in the class: members are
// initialised in the order of declaration.
ScanTree::ScanTree() : folders(testsupport::use_host_folders(tmp.path()))
{
    vst_dir = folders.local_root / "Library/Audio/Plug-Ins/VST";
    vst3_dir = folders.local_root / "Library/Audio/Plug-Ins/VST3";
    home = tmp / "home";
    probe_log = tmp / "probe.log";
    fs::create_directories(vst_dir);
    fs::create_directories(vst3_dir);
    fs::create_directories(home);
}

std::set<std::string> listed(const std::vector<std::string> &args, const std::string &selector)
{
    auto result = testsupport::run(testsupport::velkhost_command(args));
    EXPECT_EQ(result.status, 0) << result.err;
    std::set<std::string> names;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        // The space keeps "plug_vst" from also taking "plug_vst3" or "plug_vst_blacklisted" lines.
        // For "plug_vst TestEcho" the selector has 8 characters, so the name starts at 9.
        if (line.rfind(selector + " ", 0) == 0)
            names.insert(line.substr(selector.size() + 1));
    }
    return names;
}

static fs::path add_bundle(const fs::path &dir, const std::string &bundle, const std::string &name,
                           const fs::path &library)
{
    fs::path bin = dir / bundle / "Contents/x86_64-linux";
    fs::create_directories(bin);
    fs::copy_file(library, bin / (name + ".so"), fs::copy_options::overwrite_existing);
    return dir / bundle;
}

fs::path ScanTree::add_vst(const std::string &name, const fs::path &library)
{
    return add_bundle(vst_dir, name + ".vst", name, library);
}

fs::path ScanTree::add_vst3(const std::string &name, const fs::path &library,
                            const std::string &folder)
{
    return add_bundle(folder.empty() ? vst3_dir : vst3_dir / folder, name + ".vst3", name, library);
}

std::vector<std::string> ScanTree::scan_env() const
{
    return {"VELK_SCAN_TIMEOUT=1", "VELK_SCAN_JOBS=4", "HOME=" + home.string(),
            "VELK_TEST_PROBE_LOG=" + probe_log.string()};
}

std::vector<std::string> ScanTree::scan_env(int jobs, int timeout_s) const
{
    std::vector<std::string> env;
    // The two defaults are dropped before the new values go in, so the list holds one entry for
    // each variable.
    for (const std::string &entry : scan_env())
        if (!entry.starts_with("VELK_SCAN_TIMEOUT=") && !entry.starts_with("VELK_SCAN_JOBS="))
            env.push_back(entry);
    env.push_back("VELK_SCAN_TIMEOUT=" + std::to_string(timeout_s));
    env.push_back("VELK_SCAN_JOBS=" + std::to_string(jobs));
    return env;
}

std::vector<std::string> crashes_stay_crashes(std::vector<std::string> env)
{
    for (const char *variable : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char *options = getenv(variable);
        // Options already set are kept in front, as in "a=1:handle_segv=0"; the sanitizers let a
        // later setting override an earlier one.
        env.push_back(std::string(variable) + "=" + (options && *options ? std::string(options) + ":" : "") +
                      "handle_segv=0");
    }
    return env;
}

bool sanitized_build()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

bool is_instrument(const std::string &category)
{
    // Matches any part of the text, with case: "Instrument|Synth" counts, "synth" does not.
    for (const char *word : {"Synth", "Generator", "Instrument"})
        if (category.find(word) != std::string::npos)
            return true;
    return false;
}

pid_t ScanTree::start_scan(const std::string &option, const std::vector<std::string> &env) const
{
    std::vector<std::string> all_env = scan_env();
    all_env.insert(all_env.end(), env.begin(), env.end());
    std::string program = scanner_path().string(), prefs = folders.prefs.string();
    pid_t pid = fork();
    if (pid == 0) {
        // putenv keeps the pointer and makes no copy, so all_env must live until execl. A caller's
        // entry comes after the default of the same name and replaces it.
        for (const std::string &e : all_env)
            putenv(const_cast<char *>(e.c_str()));
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (option.empty())
            execl(program.c_str(), program.c_str(), prefs.c_str(), static_cast<char *>(nullptr));
        else
            execl(program.c_str(), program.c_str(), prefs.c_str(), option.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl failed. _exit leaves the test's inherited exit handlers and
        // unflushed output alone.
        _exit(127);
    }
    return pid;
}

testsupport::RunResult ScanTree::scan(const std::vector<std::string> &options,
                                      const std::vector<std::string> &env)
{
    std::vector<std::string> argv = {scanner_path().string(), folders.prefs.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<std::string> all_env = scan_env();
    all_env.insert(all_env.end(), env.begin(), env.end());
    return testsupport::run(argv, all_env);
}

KnownFile ScanTree::known(const std::string &file_name) const
{
    KnownFile known;
    pugi::xml_document doc;
    fs::path path = folders.prefs / file_name;
    // A missing file and one that does not parse look the same to the caller: exists stays false
    // and both lists are empty.
    if (!fs::exists(path) || !doc.load_file(path.c_str()))
        return known;
    known.exists = true;
    pugi::xml_node root = doc.child("KNOWNPLUGINS");
    for (pugi::xml_node node : root.children("PLUGIN")) {
        Attrs attrs;
        for (pugi::xml_attribute a : node.attributes())
            attrs[a.name()] = a.value();
        known.plugins.push_back(attrs);
    }
    for (pugi::xml_node node : root.children("BLACKLISTED"))
        known.blacklist.push_back(node.attribute("id").value());
    return known;
}

std::multiset<std::string> ScanTree::new_loads()
{
    std::multiset<std::string> loads;
    std::ifstream in(probe_log);
    std::string line;
    size_t index = 0;
    while (std::getline(in, line)) {
        // With 3 lines seen and 5 in the log, indexes 3 and 4 are taken and the next call starts
        // at 5. Repeated loads stay countable in the multiset.
        if (index++ >= seen_loads_)
            loads.insert(line);
    }
    seen_loads_ = index;
    return loads;
}

}  // namespace scannertest
