// A loaded module with its preferences in a temp folder, known-plug-ins files
// written there, and the records read back through the host.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "host/embed.h"
#include "host/host.h"
#include "import/import.h"
#include "infostore/infostore.h"
#include "support/testsupport.h"

namespace imptest {

namespace fs = std::filesystem;

// What a record holds under the keys the import writes.
struct record {
    std::string plug_name, manu_name, juce_id, category;
    long long plug_id = 0;
};

// The names left on a context's lists after an import.
struct names_left {
    std::vector<std::string> vst, vst3, au;
};

// Every test program sees the same registry, so that it reads alike however the
// cases are run (the registry is read once per process).
extern const char *const kRegistry;

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Runs the module's start-up once more, as the host calls it.
    long startup();
    // Runs velkhost over the same folders (the environment names them).
    testsupport::RunResult velkhost(std::vector<std::string> args);

    fs::path prefs() const { return folders.prefs; }
    fs::path info(const info_format &format) const { return folders.prefs / format.folder; }
    // Writes body inside a KNOWNPLUGINS element into the preferences folder.
    void write_known(const std::string &file, const std::string &body);
    void write_raw(const std::string &file, const std::string &text);

    path_id folder_id(const info_format &format);
    void put_record(const info_format &format, const std::string &file, const record &r);
    std::optional<record> get_record(const info_format &format, const std::string &file);
    // The entries of the format's blacklist file, or none when there is no file.
    std::optional<std::vector<std::string>> blacklist(const info_format &format);
    // Files of an info folder, sorted.
    std::vector<std::string> files(const info_format &format) const;

    // Imports file on a fresh context with the names list and folder of format,
    // as the post-scan import would, deleting nothing.
    names_left import(const std::string &file, const info_format &format);

    testsupport::TempDir root;
    testsupport::HostFolders folders;
};

// <PLUGIN .../> with the given attributes, values taken as XML-ready text.
std::string plugin(const std::vector<std::pair<std::string, std::string>> &attrs);
// A VST plug-in element with every attribute.
std::string vst(const std::string &name, const std::string &category,
                const std::string &manufacturer = "Acme", const std::string &format = "VST");

}  // namespace imptest
