// The module's folders form a stack, bottom first in the build's list: a
// folder includes the host's headers, the header it shares with the scanner,
// and folders at or below its own place, never one above it or any other
// folder of the project. entry/ sits on top and calls down.
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Folders of the project that every module folder may include.
const char *const kOpenFolders[] = {"host", "contract"};

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

bool is_source(const fs::path &file)
{
    const std::string extension = file.extension().string();
    return extension == ".cpp" || extension == ".h";
}

// Every include in the layers' sources that names a folder of root which the
// including folder may not reach, as "file:line includes folder/".
// An include whose first part is no folder of root (<sys/wait.h>) is the
// system's and passes.
std::vector<std::string> layer_faults(const fs::path &root, const std::vector<std::string> &layers)
{
    static const std::regex include_line(R"(^\s*#\s*include\s*["<]([^/">]+)/)");
    std::vector<std::string> faults;
    for (size_t level = 0; level < layers.size(); ++level) {
        for (const auto &entry : fs::recursive_directory_iterator(root / layers[level])) {
            if (!entry.is_regular_file() || !is_source(entry.path()))
                continue;
            std::ifstream in(entry.path());
            std::string line;
            for (long number = 1; std::getline(in, line); ++number) {
                std::smatch match;
                if (!std::regex_search(line, match, include_line))
                    continue;
                const std::string named = match[1];
                if (!fs::is_directory(root / named))
                    continue;
                if (std::find(std::begin(kOpenFolders), std::end(kOpenFolders), named) != std::end(kOpenFolders))
                    continue;
                auto at = std::find(layers.begin(), layers.end(), named);
                if (at != layers.end() && size_t(at - layers.begin()) <= level)
                    continue;
                faults.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(number) +
                                 " includes " + named + "/");
            }
        }
    }
    std::sort(faults.begin(), faults.end());
    return faults;
}

TEST(ModuleLayers, NoFolderIncludesOneAboveIt)
{
    const std::vector<std::string> layers = words(VELK_MODULE_LAYERS);
    // The check means something only over the whole module, bottom to top.
    ASSERT_GE(layers.size(), 7u) << VELK_MODULE_LAYERS;
    EXPECT_EQ(layers.front(), "base");
    EXPECT_EQ(layers.back(), "entry");
    for (const std::string &layer : layers)
        ASSERT_TRUE(fs::is_directory(fs::path(VELK_SOURCE_DIR) / layer)) << layer;

    EXPECT_EQ(layer_faults(VELK_SOURCE_DIR, layers), std::vector<std::string>{});
}

// The same check over a small tree: an include upwards, or of a project
// folder outside the stack, is found; one downwards, within the folder, of
// the open folders or of the system is not.
TEST(ModuleLayers, TheCheckFindsAnUpwardInclude)
{
    TempDir tmp;
    const fs::path root = tmp.path();
    testsupport::make_dirs(root / "host");
    testsupport::make_dirs(root / "contract");
    testsupport::make_dirs(root / "app");
    testsupport::write_file(root / "low/low.h", "#pragma once\n#include \"host/host.h\"\n");
    testsupport::write_file(root / "low/low.cpp",
                            "#include \"low/low.h\"\n#include <sys/wait.h>\n#include \"contract/c.h\"\n"
                            "\n  #  include \"top/top.h\"\n#include <app/x.h>\n");
    testsupport::write_file(root / "mid/mid.cpp", "#include \"low/low.h\"\n#include \"mid/mid.h\"\n");
    testsupport::write_file(root / "top/top.cpp",
                            "#include \"mid/mid.h\"\n#include \"low/low.h\"\n#include \"top/top.h\"\n");
    testsupport::write_file(root / "mid/deep/inner.h", "#include \"top/top.h\"\n");

    const std::vector<std::string> faults = layer_faults(root, {"low", "mid", "top"});
    EXPECT_EQ(faults, (std::vector<std::string>{
                          "low/low.cpp:5 includes top/",
                          "low/low.cpp:6 includes app/",
                          "mid/deep/inner.h:1 includes top/",
                      }));
}

}  // namespace
