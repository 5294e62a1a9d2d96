// A plug-in tree of the macOS form in a temporary folder, the scanner run
// over it, and its known-plug-ins files read back.
#pragma once

#include "support/testsupport.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace scannertest {

namespace fs = std::filesystem;
using Attrs = std::map<std::string, std::string>;

struct KnownFile {
    bool exists = false;
    std::vector<Attrs> plugins;          // attributes of each PLUGIN
    std::vector<std::string> blacklist;  // BLACKLISTED ids
    const Attrs *find(const std::string &name) const;
    std::set<std::string> names() const;
};

fs::path scanner_path();
fs::path fixture(const std::string &name);   // a built fixture library
// Runs velkhost with args and gives the names of its output lines that begin
// with selector and a space.
std::set<std::string> listed(const std::vector<std::string> &args, const std::string &selector);

// env with the entries that keep a plug-in's crash a crash in a sanitized
// build: the sanitizers' handler would turn it into an exit of its probe.
std::vector<std::string> crashes_stay_crashes(std::vector<std::string> env = {});

// Whether this build runs under a sanitizer, whose runtime takes memory and
// address space of its own in every process.
bool sanitized_build();

// Whether the scanner's category names an instrument, as the listing takes it.
bool is_instrument(const std::string &category);

class ScanTree {
public:
    ScanTree();
    // Wraps a library as Name.vst/Contents/x86_64-linux/Name.so.
    fs::path add_vst(const std::string &name, const fs::path &library);
    // [folder/]Name.vst3/Contents/x86_64-linux/Name.so.
    fs::path add_vst3(const std::string &name, const fs::path &library,
                      const std::string &folder = "");
    testsupport::RunResult scan(const std::vector<std::string> &options = {},
                                const std::vector<std::string> &env = {});
    KnownFile known(const std::string &file_name) const;
    // Names the fixtures noted as loaded since the last call.
    std::multiset<std::string> new_loads();
    std::vector<std::string> scan_env() const;
    // The same, with the given probes at once and seconds a plug-in may take.
    std::vector<std::string> scan_env(int jobs, int timeout_s) const;
    // Starts the scanner with option (none when empty) and its output thrown away, and leaves
    // it running for the test to kill and collect; gives its pid.
    pid_t start_scan(const std::string &option, const std::vector<std::string> &env = {}) const;

    testsupport::TempDir tmp;
    testsupport::HostFolders folders;
    fs::path vst_dir, vst3_dir, home, probe_log;

private:
    size_t seen_loads_ = 0;
};

}  // namespace scannertest
