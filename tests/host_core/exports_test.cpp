// What libvelkhost.so shows the programs that load it: the C interface of
// host/include/host/ and nothing else, read from the built library's own
// table of dynamic symbols.
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core_fixture.h"

namespace {

namespace fs = testsupport::fs;

struct exported_symbol {
    std::string name;
    char type;   // nm's letter: T a function, D, B or R data, ...
};

std::vector<exported_symbol> exported_symbols(const std::string &library)
{
    testsupport::RunResult r = testsupport::run({HOST_NM, "-D", "--defined-only", library});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<exported_symbol> symbols;
    std::istringstream lines(r.out);
    std::string address, type, name;
    while (lines >> address >> type >> name)
        symbols.push_back({name, type[0]});
    return symbols;
}

// Every interface header as one text, comments left out, so that a name
// that is only mentioned counts for nothing.
std::string interface_declarations()
{
    static const std::regex comments(R"(//[^\n]*|/\*[\s\S]*?\*/)");
    std::string all;
    for (const auto &entry : fs::directory_iterator(fs::path(VELK_SOURCE_DIR) / "host/include/host")) {
        if (entry.path().extension() == ".h")
            all += std::regex_replace(testsupport::read_file(entry.path()), comments, " ") + "\n";
    }
    return all;
}

// A function is declared as name(...); a variable as name; or name[...].
bool declared(const std::string &declarations, const exported_symbol &symbol)
{
    bool function = symbol.type == 'T' || symbol.type == 'W' || symbol.type == 'i';
    std::regex use("\\b" + symbol.name + (function ? "\\s*\\(" : "\\s*[;\\[]"));
    return std::regex_search(declarations, use);
}

TEST(HostCoreExports, OnlyTheDeclaredCInterfaceIsExported)
{
    const std::vector<exported_symbol> symbols = exported_symbols(HOST_LIBRARY);
    const std::string declarations = interface_declarations();
    std::set<std::string> names;
    for (const exported_symbol &symbol : symbols) {
        names.insert(symbol.name);
        EXPECT_NE(symbol.name.rfind("_Z", 0), 0u) << "a C++ name is exported: " << symbol.name;
        EXPECT_TRUE(declared(declarations, symbol)) << "exported, but declared nowhere in host/include/host: "
                                                    << symbol.name;
    }
    // The table was read: the interface is there, by its C names.
    for (const char *name : {"gensym", "cpost", "dictionary_read", "host_init", "sysmem_newptr"})
        EXPECT_EQ(names.count(name), 1u) << name;
}

}  // namespace
