// The module's folders form a stack, bottom first in the build's list: a
// folder includes the host's headers, the header it shares with the scanner,
// and folders at or below its own place, never one above it or any other
// folder of the project. entry/ sits on top and calls down.
// velkhost's files form one stack too, and no function of the product grows
// past the complexity its maintainers split at.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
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

// --- app/: one stack of files ------------------------------------------------------------

// velkhost's files include each other by bare name ("session.h"). A file and
// its header are one unit, since the file does what the header declares:
// session.cpp including why.h while why.cpp includes session.h is a circle,
// though no file includes itself. The units' includes, by unit.
std::map<std::string, std::set<std::string>> unit_includes(const fs::path &folder)
{
    static const std::regex include_line(R"(^\s*#\s*include\s*"([^/"]+)\.h")");
    std::map<std::string, std::set<std::string>> graph;
    for (const auto &entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file() || !is_source(entry.path()))
            continue;
        const std::string unit = entry.path().stem().string();
        std::set<std::string> &named = graph[unit];
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            if (std::regex_search(line, match, include_line) && match[1] != unit &&
                fs::exists(folder / (match[1].str() + ".h")))
                named.insert(match[1]);
        }
    }
    return graph;
}

// A circle of includes among the folder's units, as "a -> b -> a"; "" when
// they form one stack (each includes only units below it).
std::string include_circle(const fs::path &folder)
{
    const std::map<std::string, std::set<std::string>> graph = unit_includes(folder);
    std::map<std::string, int> state;   // 1: on the path walked, 2: below it no circle
    std::vector<std::string> path;
    std::function<std::string(const std::string &)> walk = [&](const std::string &unit) -> std::string {
        if (state[unit] == 2)
            return "";
        if (state[unit] == 1) {
            std::string circle;
            for (auto at = std::find(path.begin(), path.end(), unit); at != path.end(); ++at)
                circle += *at + " -> ";
            return circle + unit;
        }
        state[unit] = 1;
        path.push_back(unit);
        for (const std::string &below : graph.at(unit)) {
            if (std::string circle = walk(below); !circle.empty())
                return circle;
        }
        path.pop_back();
        state[unit] = 2;
        return "";
    };
    for (const auto &[unit, named] : graph) {
        if (std::string circle = walk(unit); !circle.empty())
            return circle;
    }
    return "";
}

TEST(AppStack, NoFileOfVelkhostIncludesOneAboveIt)
{
    const fs::path app = fs::path(VELK_SOURCE_DIR) / "app";
    // The check means something only over the whole program.
    ASSERT_GE(unit_includes(app).size(), 10u);
    EXPECT_EQ(include_circle(app), "");
}

// The same check over small folders: a circle through a file and its
// header is found, one file's include of its own header is none, and
// neither is an include of another folder, of the system or of a header
// that the folder does not hold.
TEST(AppStack, TheCheckFindsACircle)
{
    TempDir tmp;
    const fs::path stack = tmp.path() / "stack", circle = tmp.path() / "circle";
    for (const fs::path &folder : {stack, circle}) {
        testsupport::write_file(folder / "low.h", "#pragma once\n#include <string>\n");
        testsupport::write_file(folder / "low.cpp", "#include \"low.h\"\n#include \"host/host.h\"\n");
        testsupport::write_file(folder / "mid.h", "#pragma once\n#include \"low.h\"\n");
        testsupport::write_file(folder / "top.h", "#pragma once\n");
        testsupport::write_file(folder / "main.cpp", "#include \"top.h\"\n#include \"gone.h\"\n");
    }
    testsupport::write_file(stack / "mid.cpp", "#include \"mid.h\"\n#include \"low.h\"\n");
    testsupport::write_file(stack / "top.cpp", "#include \"top.h\"\n  #  include \"mid.h\"\n");
    EXPECT_EQ(include_circle(stack), "");

    testsupport::write_file(circle / "mid.cpp", "#include \"mid.h\"\n#include \"top.h\"\n");
    testsupport::write_file(circle / "top.cpp", "#include \"top.h\"\n#include \"low.h\"\n  #  include \"mid.h\"\n");
    EXPECT_EQ(include_circle(circle), "top -> mid -> top");
}

// No function of the product (everything outside tests/) grows past a
// complexity of 15, as scripts/complexity measures it with pmccabe.
TEST(HouseRules, NoFunctionOfTheProductIsAboveComplexity15)
{
    if (testsupport::find_program("pmccabe").empty())
        SKIP_FOR_MISSING_FIXTURE("pmccabe is not installed (scripts/deps installs it)");
    const testsupport::RunResult result =
        testsupport::run({"/bin/sh", (fs::path(VELK_SOURCE_DIR) / "scripts" / "complexity").string()});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "no function above 15\n");
}

}  // namespace
