// The guides against the programs: every command line they show parses with
// the options and sub-commands that --help lists, every option they name
// exists (and every option is documented), each option's environment variable
// is the one --help gives, and every environment variable they name is one the
// code reads.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;

// The root below which the guides, the CMake files and the sources are read, so the tests read the
// tree itself and not the working directory.
const fs::path kSource = VELK_SOURCE_DIR;

// What one program's --help says: its options (and which take a value), the
// environment variable of each, and its sub-commands.
struct help_info {
    // Long names with their two dashes, such as --json; a short form before the comma is dropped.
    std::set<std::string> options;
    // A subset of options: those followed by TEXT, INT, UINT or FLOAT in the help. check_command
    // skips the word after such an option.
    std::set<std::string> valued;
    // Option name to variable name. An option without an (Env:...) note has no entry here, so look
    // it up with count before at.
    std::map<std::string, std::string> env;
    std::set<std::string> subcommands;
};

// Reads the help text line by line and keeps only lines shaped like an option or a sub-command;
// the rest is ignored. A line like "  -p,--prefs TEXT (Env:VELK_PREFS)" gives the option --prefs,
// marks it as valued and maps it to VELK_PREFS. The Env note must be the first parenthesis after
// the option to be seen.
help_info parse_help(const std::string &text)
{
    static const std::regex option_line(
        R"(^\s+(?:-\w,)?(--[a-z][a-z0-9-]*)( (?:TEXT|INT|UINT|FLOAT)\b)?(?:[^(]*\(Env:(\w+)\))?)");
    // Exactly two blanks of indent, the name, then at least two blanks before the description. A
    // wrapped description, indented further, is therefore not taken for a command.
    static const std::regex subcommand_line(R"(^  ([a-z][a-z0-9-]*)\s{2,}\S)");
    help_info info;
    std::istringstream in(text);
    std::string line;
    bool in_subcommands = false;
    while (std::getline(in, line)) {
        // A line that is not indented is a heading and switches the section on or off; blank lines
        // leave it as it was. Without this, indented words of other sections could pass for
        // sub-commands.
        if (!line.empty() && line[0] != ' ')
            in_subcommands = line.rfind("Subcommands:", 0) == 0;
        std::smatch m;
        if (std::regex_search(line, m, option_line)) {
            info.options.insert(m[1]);
            if (m[2].matched)
                info.valued.insert(m[1]);
            if (m[3].matched)
                info.env[m[1]] = m[3];
        } else if (in_subcommands && std::regex_search(line, m, subcommand_line)) {
            info.subcommands.insert(m[1]);
        }
    }
    return info;
}

// Expects success but still returns the output when the run fails, since gtest's ASSERT macros
// work only in functions that return void.
std::string help_text(const std::vector<std::string> &argv)
{
    testsupport::RunResult r = testsupport::run(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << " --help: " << r.err;
    return r.out;
}

fs::path scanner_path()
{
    return testsupport::app_bundle_path() / "Contents/Resources/VelkPlugInScanner";
}

struct programs {
    help_info host;                              // velkhost's own options
    // Holds one entry for every name in host.subcommands, which check_command relies on when it
    // calls at().
    std::map<std::string, help_info> commands;   // velkhost <cmd> --help
    help_info scanner;
};

const programs &the_programs()
{
    // Built on the first call and shared by the tests after it in the same process, so each help
    // is run once. A help that fails is reported under whichever test asked first.
    static const programs p = [] {
        programs p;
        std::string velkhost = testsupport::velkhost_path().string();
        p.host = parse_help(help_text({velkhost, "--help"}));
        // The host's help has to be parsed before this loop, since it supplies the names of the
        // commands to ask.
        for (const std::string &cmd : p.host.subcommands)
            p.commands[cmd] = parse_help(help_text({velkhost, cmd, "--help"}));
        p.scanner = parse_help(help_text({scanner_path().string(), "--help"}));
        return p;
    }();
    return p;
}

// Returns the options in order of appearance, duplicates included. The character before the dashes
// must be neither a word character nor a dash, so a table rule of dashes yields nothing, while
// "[--partial|--full]" yields both names.
std::vector<std::string> options_in(const std::string &text)
{
    static const std::regex option(R"((?:^|[^\w-])(--[a-z][a-z0-9-]*))");
    std::vector<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        found.push_back((*it)[1]);
    return found;
}

// Problems of one shown command line; none when it parses. Placeholders in
// <...> stand for one argument; options inside [...] must exist too.
std::vector<std::string> check_command(const std::string &line, const programs &p)
{
    std::vector<std::string> problems;
    // Placeholders go first: "<preferences folder>" holds a blank and would otherwise split into
    // two words, and a bar inside one would be cut off by the next step.
    std::string text = std::regex_replace(line, std::regex(R"(<[^>]*>)"), "ARG");
    // Drops a pipe, a following command, a comment or a redirection, as in "startup | sort". The
    // sign must follow a blank, so the bars in "[--partial|--full|--reset]" stay.
    text = std::regex_replace(text, std::regex(R"(\s(\||&&|;|#|2?>).*$)"), "");
    std::istringstream in(text);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;)
        tokens.push_back(t);
    size_t i = 0;
    while (i < tokens.size() && tokens[i].find('=') != std::string::npos && tokens[i][0] != '-')
        ++i;   // VAR=value before the program
    if (i == tokens.size())
        return problems;
    // Only the file name counts, so "build/velkhost" is velkhost. Any other name is held to the
    // scanner's options; command_lines passes on no third program.
    std::string program = fs::path(tokens[i++]).filename().string();
    const help_info *scope = program == "velkhost" ? &p.host : &p.scanner;
    bool has_subcommands = program == "velkhost";
    bool in_command = false;
    // velkhost's own options may also follow its command.
    auto owner_of = [&](const std::string &name) -> const help_info * {
        // The current scope is asked first, so where a sub-command and velkhost share an option
        // name, the sub-command's entry decides whether it takes a value.
        if (scope->options.count(name))
            return scope;
        // in_command is set for velkhost alone, so the scanner never borrows the host's options.
        // In "velkhost list au --json" the option is found here if list has none of its own.
        if (in_command && p.host.options.count(name))
            return &p.host;
        return nullptr;
    };
    auto check_option = [&](const std::string &name) {
        if (!owner_of(name))
            problems.push_back(line + ": " + name + " is not an option " +
                               (in_command ? "of the sub-command" : "of " + program));
    };
    for (; i < tokens.size(); ++i) {
        const std::string &t = tokens[i];
        if (t[0] == '[') {
            for (const std::string &name : options_in(t))
                check_option(name);
            // Moves to the word that closes the group, so that a value inside "[--prefs ARG]" is
            // not read as a sub-command. The bound on i ends the walk when no bracket closes.
            while (i < tokens.size() && tokens[i].find(']') == std::string::npos)
                ++i;
        } else if (t.rfind("--", 0) == 0) {
            // With "--prefs=/tmp/p" the name ends at the equals sign; without one, find gives npos
            // and substr keeps the whole word.
            std::string name = t.substr(0, t.find('='));
            check_option(name);
            const help_info *owner = owner_of(name);
            // Steps over a value given as its own word. In "velkhost --prefs /tmp/p scan full",
            // /tmp/p is skipped and scan becomes the sub-command; without the step, /tmp/p would
            // be reported as an unknown one. An unknown option has no owner, so the word after it
            // is still examined.
            if (owner && owner->valued.count(name) && t.find('=') == std::string::npos)
                ++i;
        } else if (has_subcommands && !in_command) {
            // Only velkhost's first bare word is checked as a command. Later ones, such as au in
            // "list au", are arguments and pass unexamined.
            if (!p.host.subcommands.count(t)) {
                problems.push_back(line + ": " + t + " is not a sub-command of velkhost");
                // Stops here, because without a known command there is no option list to hold the
                // remaining words to.
                return problems;
            }
            scope = &p.commands.at(t);
            in_command = true;
        }
    }
    // velkhost needs a command unless it is asked for its help or version, so "velkhost --json" is
    // a problem although the option exists.
    if (has_subcommands && !in_command && line.find("--help") == std::string::npos &&
        line.find("--version") == std::string::npos)
        problems.push_back(line + ": no sub-command");
    return problems;
}

// Command lines of a guide: lines of fenced code blocks and inline code spans
// that start with one of the two programs.
std::vector<std::string> command_lines(const std::string &guide)
{
    // Allows VAR=value words and a path before the program, and demands something after it: a bare
    // `velkhost` in prose is a mention, not a command line.
    static const std::regex program_start(R"(^(?:\w+=\S+\s+)*(?:\S*/)?(velkhost|VelkPlugInScanner)\s+\S)");
    std::vector<std::string> lines;
    std::istringstream in(guide);
    std::string line;
    bool fenced = false, shell = false;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) {
            fenced = !fenced;
            // Blocks marked as text, json or xml show no command lines.
            shell = fenced && (line == "```" || line == "```sh");
            continue;
        }
        if (fenced) {
            if (shell && std::regex_search(line, program_start))
                lines.push_back(line);
            // Lines inside a block are never searched for inline spans, whatever the block's mark.
            continue;
        }
        static const std::regex span("`([^`]+)`");
        for (std::sregex_iterator it(line.begin(), line.end(), span), end; it != end; ++it) {
            std::string code = (*it)[1];
            if (std::regex_search(code, program_start))
                lines.push_back(code);
        }
    }
    return lines;
}

std::string guide(const char *name)
{
    return read_file(kSource / "docs" / name);
}

// Joins the text of all matching files below the folders into one string to search. With scripts
// set, every regular file counts whatever its extension; otherwise only .cpp, .h and .txt, the
// last of which lets CMakeLists.txt in.
std::string all_sources(const std::vector<std::string> &folders, bool scripts)
{
    std::string text;
    for (const std::string &folder : folders) {
        fs::path root = kSource / folder;
        // The directory iterator throws on a folder that does not exist, so an absent one is
        // passed over.
        if (!fs::exists(root))
            continue;
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
            std::string ext = e.path().extension().string();
            // The added newline keeps the last line of one file from running into the first of the
            // next.
            if (e.is_regular_file() && (scripts || ext == ".cpp" || ext == ".h" || ext == ".txt"))
                text += read_file(e.path()) + "\n";
        }
    }
    return text;
}

// True when the code reads the variable: a getenv, a command-line option's
// environment fallback, a host setting (a *_VARIABLE constant names it), or
// a script's expansion. A name given as -DNAME is a CMake cache variable and
// must be declared as one.
bool variable_is_read(const std::string &name, bool cmake_option)
{
    // The three texts are static, so the tree is read once per process and not for each variable.
    static const std::string code = all_sources(
        {"host", "app", "scanner", "entry", "infostore", "scan", "import", "fullscan", "objects",
         "bench", "fuzz"},
        false);
    static const std::string scripts = all_sources({"scripts", ".ci"}, true);
    static const std::string cmake = read_file(kSource / "CMakeLists.txt") + all_sources({"bench", "fuzz"}, false);
    // Needs CACHE or a quoted text before the closing parenthesis, so a plain set(NAME value) does
    // not count as an option that can be given.
    if (cmake_option)
        return std::regex_search(cmake, std::regex("(set|option)\\(" + name + "\\b[^)]*(CACHE|\")"));
    // The name must fill the whole quoted string here, and in scripts it must end at a word
    // boundary, so reading VELK_PREFS_X would not vouch for VELK_PREFS.
    return std::regex_search(code, std::regex("(getenv|envname|env_value)\\(\\s*\"" + name + "\"")) ||
           std::regex_search(code, std::regex("#define \\w+_VARIABLE \"" + name + "\"")) ||
           std::regex_search(scripts, std::regex("\\$\\{?" + name + "\\b"));
}

TEST(DocsChecker, FindsWrongCommandLines)
{
    // Tries the checker on lines with a known verdict, since one that accepted everything would
    // let the guide tests pass for nothing. The good lines use real commands and options, so
    // renaming one of those means changing this table too.
    const programs &p = the_programs();
    const struct {
        const char *line;
        bool good;
    } cases[] = {
        {"velkhost --json list au", true},
        {"velkhost --prefs /tmp/p scan full", true},
        {"VELK_PREFS=/tmp/p build/velkhost startup | sort", true},
        {"VelkPlugInScanner <preferences folder> [--partial|--full|--reset]", true},
        {"velkhost list au --json", true},
        {"velkhost list au --prefs /tmp/p instruments", true},
        {"velkhost list au --bogus", false},
        {"velkhost --bogus startup", false},
        {"velkhost frobnicate", false},
        {"velkhost --json", false},
        {"VelkPlugInScanner /tmp/p [--partial|--fast]", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check_command(c.line, p).empty(), c.good) << c.line;
    EXPECT_TRUE(variable_is_read("VELK_PREFS", false));
    EXPECT_FALSE(variable_is_read("VELK_NO_SUCH_SETTING", false));
    EXPECT_TRUE(variable_is_read("VELK_SANITIZE", true));
    // VELK_PREFS is read from the environment but is no CMake option: being known as one kind does
    // not make it the other.
    EXPECT_FALSE(variable_is_read("VELK_PREFS", true));
}

TEST(Docs, CommandLinesParse)
{
    const programs &p = the_programs();
    // Without this, a guide in which no command line is recognised would pass, as the loop below
    // would have nothing to check.
    ASSERT_FALSE(command_lines(guide("user-guide.md")).empty()) << "the user guide shows no command line";
    for (const char *name : {"user-guide.md", "maintainer-guide.md"}) {
        std::vector<std::string> lines = command_lines(guide(name));
        for (const std::string &line : lines) {
            for (const std::string &problem : check_command(line, p))
                ADD_FAILURE() << name << ": " << problem;
        }
    }
}

TEST(Docs, UserGuideNamesExactlyTheOptionsThatExist)
{
    const programs &p = the_programs();
    // All programs and sub-commands go into one set, so the guide is checked for the option's
    // name, not for which program it belongs to.
    std::set<std::string> existing = p.host.options;
    existing.insert(p.scanner.options.begin(), p.scanner.options.end());
    for (const auto &[cmd, help] : p.commands)
        existing.insert(help.options.begin(), help.options.end());
    std::vector<std::string> named = options_in(guide("user-guide.md"));
    for (const std::string &option : named)
        EXPECT_TRUE(existing.count(option)) << "the user guide names " << option << ", which no --help lists";
    std::set<std::string> documented(named.begin(), named.end());
    for (const std::string &option : existing) {
        // --help is the one option that may be left out of the guide; --version, if listed, has to
        // be there.
        if (option != "--help") {
            EXPECT_TRUE(documented.count(option)) << option << " is not in the user guide";
        }
    }
}

TEST(Docs, OptionTablesGiveTheEnvironmentVariableOfEachOption)
{
    const programs &p = the_programs();
    std::map<std::string, std::string> env = p.host.env;
    // insert keeps an entry that is already there, so for an option both programs have, velkhost's
    // variable is the one compared.
    env.insert(p.scanner.env.begin(), p.scanner.env.end());
    std::set<std::string> options = p.host.options;
    options.insert(p.scanner.options.begin(), p.scanner.options.end());
    // A row opens with an option in backticks, and its second cell is the one searched for the
    // variable: "| `--prefs` | `VELK_PREFS` | ..." gives --prefs and VELK_PREFS.
    static const std::regex row(R"(^\|\s*`(--[a-z][a-z0-9-]*)[^|]*\|\s*([^|]*)\|)");
    static const std::regex variable(R"(\b(VELK_[A-Z0-9_]+))");
    std::istringstream in(guide("user-guide.md"));
    bool any = false;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // Only the programs' own options are compared; rows for options known solely to a
        // sub-command are passed over.
        if (!std::regex_search(line, m, row) || !options.count(m[1]))
            continue;
        any = true;
        // Kept in a named string because the matches in v point into it.
        std::string cell = m[2];
        std::smatch v;
        // An empty result is compared as well, so a cell naming a variable for an option that has
        // none fails just like a missing one.
        std::string shown = std::regex_search(cell, v, variable) ? v[1].str() : "";
        std::string actual = env.count(m[1]) ? env.at(m[1]) : "";
        EXPECT_EQ(shown, actual) << "environment variable of " << m[1];
    }
    EXPECT_TRUE(any) << "no option table found in the user guide";
}

TEST(Docs, EveryEnvironmentVariableNamedIsRead)
{
    static const std::regex variable(R"((-D)?\b((?:VELK|XDG)_[A-Z0-9_]+))");
    for (const char *name : {"user-guide.md", "maintainer-guide.md"}) {
        std::string text = guide(name);
        // A set, so a variable the guide repeats is looked up once and reported once.
        std::set<std::pair<std::string, bool>> named;
        for (std::sregex_iterator it(text.begin(), text.end(), variable), end; it != end; ++it)
            named.insert({(*it)[2], (*it)[1].matched});
        for (const auto &[var, cmake] : named)
            EXPECT_TRUE(variable_is_read(var, cmake))
                << name << " names " << (cmake ? "the CMake option " : "the environment variable ") << var
                << ", which nothing reads";
    }
}

// The text of every test source, its blanks made single, so that a test's
// declaration reads the same however it is wrapped.
std::string test_sources()
{
    // A declaration broken after the comma, "TEST(Suite,\n     Name)", becomes "TEST(Suite,
    // Name)", the form test_is_declared searches for.
    static const std::regex blanks(R"(\s+)");
    std::string all;
    for (const auto &entry : fs::recursive_directory_iterator(kSource / "tests")) {
        if (entry.is_regular_file() && entry.path().extension() == ".cpp")
            all += std::regex_replace(read_file(entry.path()), blanks, " ") + "\n";
    }
    return all;
}

// Whether the sources declare the test `Suite.Name`, or `Prefix/Suite.Name`
// of a parameterised suite instantiated under Prefix.
bool test_is_declared(const std::string &sources, const std::string &name)
{
    static const std::regex parts(R"(^(?:(\w+)/)?(\w+)\.(\w+)$)");
    std::smatch m;
    if (!std::regex_match(name, m, parts))
        return false;
    const std::string suite = m[2], test = m[3];
    bool declared = false;
    // The closing parenthesis is part of the search, so a name that is only the beginning of a
    // longer test's name is not found.
    for (const char *macro : {"TEST", "TEST_F", "TEST_P"})
        declared = declared || sources.find(std::string(macro) + "(" + suite + ", " + test + ")") != std::string::npos;
    // Without a prefix the declaration is enough; with one, the suite must also be instantiated
    // under that prefix.
    if (!declared || !m[1].matched)
        return declared;
    // Two spellings, because a line break after the parenthesis has become a single blank in the
    // sources' text.
    return sources.find("INSTANTIATE_TEST_SUITE_P( " + m[1].str() + ", " + suite + ",") != std::string::npos ||
           sources.find("INSTANTIATE_TEST_SUITE_P(" + m[1].str() + ", " + suite + ",") != std::string::npos;
}

// Each promise of the reliability section names the tests that keep it: a
// test renamed or removed would leave the promise unkept without a word.
TEST(Docs, EveryTestTheReliabilitySectionNamesExists)
{
    const std::string text = guide("user-guide.md");
    const size_t from = text.find("\n## Reliability\n");
    ASSERT_NE(from, std::string::npos) << "the user guide has no reliability section";
    // Starts one past the heading's newline, or it would find the same heading again. "### " does
    // not match, so subsections stay inside; with no later heading the section runs to the end of
    // the guide.
    const size_t to = text.find("\n## ", from + 1);
    const std::string section = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
    // Both parts must begin with a capital, which keeps file names such as `session.h` from being
    // taken for tests.
    static const std::regex named(R"(`((?:\w+/)?[A-Z]\w*\.[A-Z]\w*)`)");
    const std::string sources = test_sources();
    size_t count = 0;
    for (std::sregex_iterator it(section.begin(), section.end(), named), end; it != end; ++it) {
        ++count;
        EXPECT_TRUE(test_is_declared(sources, (*it)[1])) << "the reliability section names " << (*it)[1]
                                                         << ", which no test declares";
    }
    // A section in which no test name is recognised fails instead of passing on an empty loop.
    EXPECT_GT(count, 0u) << "the reliability section names no test";
}

}  // namespace
