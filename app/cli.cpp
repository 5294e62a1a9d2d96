/*
 * Turns argv into a command_line, or into the exit status to end with at once. CLI11 handles
 * syntax, required arguments and --help, while unknown commands, modes, keywords and config keys
 * are let through its parser and judged here, so that the message can suggest the closest valid
 * word. parse_command_line drives it: it registers the options and commands, parses, then checks
 * left-overs, the chosen command's arguments and the given roots, in that order. Each check
 * returns an empty optional to go on or a status to stop with, after printing its own message.
 * CLI11 writes straight into the caller's command_line and into locals of parse_command_line,
 * which must therefore outlive the parse.
 */
#include "cli.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <map>

#include <CLI/CLI.hpp>

#include "exitstatus.h"
#include "host/settings.h"

namespace velkhost {

// Printed at the end of the main help. These numbers are plain text, so a changed or added value
// in exitstatus.h has to be repeated here by hand.
static const char *kExitCodes =
    "Exit status:\n"
    "  0    the command did its work\n"
    "  1    usage error\n"
    "  2    the module could not be loaded\n"
    "  3    the scan did not run: declined, or the scanner is missing or cannot be run\n"
    "  4    some records could not be written, or the scanner could not unblacklist\n"
    "  5    the scan stopped before it finished (the scanner kept failing, or its pipe was taken)\n"
    "  6    the preferences folder is in use by another velkhost (--no-wait)\n"
    "  7    the preferences folder cannot be used: velkhost.lock or velkhost.json there, or a root\n"
    "       saved there or in the environment that is not there\n"
    "  8    the scan was cancelled (Ctrl-C, or n at the Scan Timeout question)\n"
    "  130  quit by Ctrl-C\n";

// The variable names are spliced in by joining adjacent literals, so each macro used here must
// expand to a string literal; a constant or a function call would not compile.
static const char *kEnvironment =
    "Environment (an empty variable counts as unset):\n"
    "  " HOST_PREFS_VARIABLE ", " HOST_LOCAL_ROOT_VARIABLE ", " HOST_USER_ROOT_VARIABLE ", " HOST_AU_REGISTRY_VARIABLE
    ", " HOST_APP_VARIABLE ", " VELKHOST_MODULE_VARIABLE "\n"
    "                     the folder and file options above\n"
    "  LXVST_PATH, VST_PATH, VST3_PATH\n"
    "                     the Linux plug-in folders, colon-separated (VST 2: LXVST_PATH and VST_PATH;\n"
    "                     VST 3: VST3_PATH); unset: ~/.lxvst, ~/.vst, /usr/local/lib/lxvst,\n"
    "                     /usr/local/lib/vst, /usr/lib/lxvst, /usr/lib/vst and ~/.vst3,\n"
    "                     /usr/local/lib/vst3, /usr/lib/vst3 (with their lib64 forms where there).\n"
    "                     With no local or user root given, saved or set, velkhost walks the\n"
    "                     plug-ins of these folders through a view it keeps in <prefs>/LinuxPlugIns\n"
    "                     (the folders in $HOME as the user domain, the others as the local one)\n"
    "  " HOST_RUNTIME_DIR_VARIABLE "   folder of the scanner's pipe (default $XDG_RUNTIME_DIR/velk, else\n"
    "                     /tmp/velk-UID; a private folder is made when it is not yours alone)\n"
    "  " HOST_TRANSLATIONS_VARIABLE "  translation file for the dialog texts (a JSON object)\n"
    "  VELK_SCAN_JOBS     plug-ins the scanner probes at once (1 to 64; default 8, at most the cores)\n"
    "  VELK_SCAN_TIMEOUT  seconds a plug-in may take before the Scan Timeout question (default 10)\n"
    "  VELK_SCAN_MEMORY   MiB of address space per probe (default 4096; 0 for no bound)\n"
    "  VELK_SCAN_TOTAL_MEMORY\n"
    "                     MiB of memory the probes in flight hold together, the scan's bound;\n"
    "                     past it the biggest probe fails (default 4096; 0 for no bound)\n"
    "  XDG_CONFIG_HOME, HOME, XDG_RUNTIME_DIR, TMPDIR\n"
    "                     the defaults of the preferences and runtime folders, the probes' homes\n";

// The main footer puts this text first, before the environment and the exit statuses.
static const char *kExample =
    "Example: the plug-ins installed in this machine's Linux plug-in folders (/usr/lib/vst, ...):\n"
    "  velkhost startup\n"
    "  velkhost --yes scan full\n"
    "  velkhost list vst effects\n";

// The mode words and numbers described here are those of kScanModes, which check_mode tests
// against. A new mode has to be added in both places, and in the short list that check_mode
// prints.
static const char *kScanHelp =
    "Modes:\n"
    "  default  probe the new and changed plug-ins that are not blacklisted; turns complete\n"
    "           scanning on; no question\n"
    "  partial  forget the blacklist and probe those plug-ins again, with the new and changed ones\n"
    "  full     forget everything the scanner knew and probe every plug-in\n"
    "  reset    remove the scanner's results, turn complete scanning off and run the start-up\n"
    "           again: only the records of the fast scan remain\n"
    "  0 to 3   the same modes by number\n"
    "After default, partial and full the scanner's results decide which records remain: a record\n"
    "of a plug-in it no longer knows is deleted. partial, full and reset ask first (--yes answers\n"
    "yes); without a terminal and without --yes they do not run.\n"
    "Ctrl-C cancels the scan (nothing is imported, exit status 8); a second Ctrl-C quits.\n";

// The keywords here repeat kListKeywords, singular and plural forms alike. A keyword described
// here but absent from that list would be refused by check_keywords.
static const char *kListHelp =
    "Kinds (one or more keywords; none lists everything):\n"
    "  instrument, instruments  records whose category holds Synth, Generator or Instrument\n"
    "  effect, effects          records with any other category\n"
    "  blacklist, blacklisted   the plug-ins the scanner blacklisted\n"
    "A record without a category (the fast scan writes none) is listed only when both kinds are.\n"
    "The listing runs the start-up first, so the records are in step when they are listed.\n"
    "With --json each VST and VST3 line carries \"path\", the bundle its record describes, and\n"
    "\"real_path\", where it really is: the Linux path of a plug-in of the Linux plug-in folders,\n"
    "else the bundle's path with its links resolved.\n";

// The two settable keys are spelled out again in check_config, which refuses any other name. The
// folder keys are shown by config but are not accepted as NAME VALUE pairs.
static const char *kConfigHelp =
    "Keys:\n"
    "  vstscanmode N  non-zero: complete scanning (every start-up runs a default scan); 0: fast\n"
    "  islib N        non-zero: the module asks before a partial, full or reset scan; with 0\n"
    "                 velkhost asks the same question itself\n"
    "Values are saved in velkhost.json in the preferences folder. config also shows the\n"
    "remembered folders (local_root, user_root, au_registry, app); they are set by giving\n"
    "--local-root, --user-root, --au-registry or --app to any command, and an empty value\n"
    "(--au-registry '') forgets one. Beneath them, KEY_source lines tell where each folder comes\n"
    "from (option, saved in velkhost.json, environment, Linux default or default), and\n"
    "linux_folder lines give the Linux plug-in folders of a domain that uses them, in search\n"
    "order, with their format, domain, source and whether each is there.\n";

// The reasons given for passing a plug-in over match the sighting verdicts that the walk in
// folderrules.cpp records, so a new verdict there needs its words here.
static const char *kWhyHelp =
    "NAME-OR-PATH is a plug-in's name (ZamComp), a bundle's file name (ZamComp.vst) or a bundle's path,\n"
    "or a plug-in's path in a Linux plug-in folder (/usr/lib/vst/ZamComp.so, through a link too).\n"
    "For each bundle or plug-in of that name it tells:\n"
    "  - where it is installed in the Linux plug-in folders (the path, the folder and its source);\n"
    "  - where the fast scan's walk found it (the root and the format), or why it passed it over:\n"
    "    the suffix's case, the other format's suffix, deeper than 128 folders, not a folder, or\n"
    "    outside both roots' plug-in folders; and when its name had to change for its record;\n"
    "  - the record that holds it (plug_name, manu_name, category, listed as instrument, effect or\n"
    "    neither) and which other plug-ins share that record's name;\n"
    "  - what the scanner made of it (described, passed over, blacklisted and why, and when);\n"
    "  - what to do next, as commands.\n"
    "It reads only: no record is written, no scan runs, velkhost.json is not written, and it\n"
    "works before any scan has run. With --json it prints one object.\n";

// Footer of the unblacklist command; add_commands appends the line about the host options to it,
// as to the other commands' footers, so the text must end with a line end.
static const char *kUnblacklistHelp =
    "NAME-OR-PATH is a blacklisted bundle's path, its file name (Crashy.vst) or its name less the\n"
    "suffix (Crashy), as the known-plug-ins files list it. A name that several blacklisted bundles\n"
    "share is refused with their paths (exit status 1). The scanner program of the application\n"
    "bundle (--app) takes that one bundle off its format's blacklist; the next default scan\n"
    "(velkhost scan) probes it again. The other blacklisted plug-ins stay as they are.\n";

// Used for two things: the exact test of a mode, and the pool from which a hint is chosen. The
// one-digit entries pass the test but are never offered as a hint, because closest_word skips
// words of one character.
static const std::vector<std::string> kScanModes = {"default", "partial", "full", "reset", "0", "1", "2", "3"};
static const std::vector<std::string> kListKeywords = {"instrument", "instruments", "effect",
                                                       "effects", "blacklist", "blacklisted"};
// Used for the hint and for the list of commands in error messages. The parser does not read it:
// the names that really select a command are those passed to add_subcommand, so the two must be
// kept equal.
static const std::vector<std::string> kCommands = {"startup", "list", "scan", "config", "why", "unblacklist"};

// The folder options bind to plain strings, with no environment variable of
// their own: the environment ranks below a saved value, so an option must
// count as given only when it is on the command line (see given_folders).
static void add_host_options(CLI::App &app, options &opts, std::string &timeout,
                             std::array<std::string, kFolderSettingCount> &folders,
                             std::array<CLI::Option *, kFolderSettingCount> &folder_options)
{
    // CLI11 fills opts.prefs from the variable when the option is absent, so after the parse the
    // string alone does not tell where it came from. parse_command_line compares it with the
    // variable for that reason.
    app.add_option("--prefs", opts.prefs, "Host preferences folder (default $XDG_CONFIG_HOME/Velk, else ~/.config/Velk)")
        ->envname(HOST_PREFS_VARIABLE);
    // The index ties three arrays together: kFolderSettings names the option, folders receives its
    // value and folder_options keeps the handle that given_folders asks for a count. CLI11 keeps a
    // reference to folders[i], so the array must stay in place until the parse is over.
    for (size_t i = 0; i < kFolderSettingCount; ++i)
        folder_options[i] = app.add_option(kFolderSettings[i].option, folders[i], kFolderSettings[i].help);
    app.add_option("--module", opts.module, "Module to load (default: vesper.so beside velkhost)")
        ->envname(VELKHOST_MODULE_VARIABLE);
    app.add_flag("--yes", opts.yes, "Answer the question before a partial, full or reset scan with yes");
    // Kept as text here and turned into an on_timeout value after the parse. The IsMember check
    // makes CLI11 refuse other words, which is what lets the later lookup take the word for
    // granted.
    app.add_option("--on-timeout", timeout,
                   "Answer to the Scan Timeout question: ask, skip, cancel or wait (default: ask on a terminal, wait otherwise)")
        ->check(CLI::IsMember({"ask", "skip", "cancel", "wait"}));
    app.add_flag("--json", opts.json, "Machine-readable output, one JSON object per line");
    app.add_flag("--verbose", opts.verbose, "On a terminal, print every status line of a scan, not only what needs attention");
    // Without this flag the command waits for its turn at the preferences folder; with it the
    // outcome is exit status 6, EXIT_PREFS_IN_USE.
    app.add_flag("--no-wait", opts.no_wait,
                 "When another velkhost is using the preferences folder, exit with 6 instead of waiting");
}

// The folder options on this command line, an empty value included.
static folder_values given_folders(const std::array<std::string, kFolderSettingCount> &folders,
                                   const std::array<CLI::Option *, kFolderSettingCount> &folder_options)
{
    // An entry left unset means the option was not given; an entry holding "" means it was given
    // empty, which forgets the saved folder. Copying folders[i] without the count would merge the
    // two and wipe each saved folder on every run.
    folder_values given;
    for (size_t i = 0; i < kFolderSettingCount; ++i) {
        if (folder_options[i]->count() > 0)
            given[i] = folders[i];
    }
    return given;
}

// CLI11 reads "--au-registry=" as the option without its value and takes
// the next word instead; an empty value forgets a saved folder, so the word
// is split in two: the option, then "".
static std::vector<std::string> split_empty_folder_values(int argc, char **argv)
{
    // The strings are copies because a split adds a word that argv does not have. For example
    // {"velkhost", "--app=", "list"} becomes {"velkhost", "--app", "", "list"}, and "list" is
    // still read as the command.
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        bool split = false;
        // Only an exact match with nothing after the '=' is split, so "--app=/x" passes through
        // whole. Word 0 is the program's name and is left as it is.
        for (const folder_setting_names &setting : kFolderSettings)
            split = split || (i > 0 && arg == std::string(setting.option) + "=");
        if (split) {
            args.push_back(arg.substr(0, arg.size() - 1));
            args.push_back("");
        } else {
            args.push_back(arg);
        }
    }
    return args;
}

// Levenshtein distance: the fewest single-character insertions, deletions and replacements that
// turn a into b. It compares bytes and keeps one row of the table instead of the whole, so memory
// grows with b alone.
static size_t edit_distance(const std::string &a, const std::string &b)
{
    // row[j] is the cost of turning the part of a read so far into the first j characters of b.
    // Before any character of a is read, that is j insertions.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // diagonal holds the previous row's value at j - 1, which the loop has already overwritten
        // in row; above saves the value at j before it is replaced, to become the next diagonal.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            size_t same = a[i - 1] == b[j - 1] ? 0 : 1;
            // The three choices are deleting from a, inserting from b, and keeping or replacing a
            // character. For "ful" against "full" the row starts 0 1 2 3 4, becomes 1 0 1 2 3
            // after 'f' and ends 3 2 1 0 1, so the distance is 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + same});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string closest_word(const std::string &text, const std::vector<std::string> &words)
{
    std::string best;
    // Starting at 3 with a strict comparison accepts distances 0 to 2. On a tie the earlier word
    // of the list stays, so the order of the list decides.
    size_t best_distance = 3;
    for (const std::string &word : words) {
        size_t distance = edit_distance(text, word);
        // One-character words are left out because nearly any short input is close to them: the
        // mode "4" is one edit from "0", and suggesting that would be noise.
        if (distance < best_distance && word.size() > 1) {
            best = word;
            best_distance = distance;
        }
    }
    return best;
}

// An empty list gives an empty string; the separator is added only once there is text before it.
static std::string joined(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &word : words)
        text += (text.empty() ? "" : ", ") + word;
    return text;
}

// "velkhost scan: unknown mode 'fulll'; did you mean 'full'? (...)"
static int usage_error(const std::string &where, const std::string &what, const std::string &text,
                       const std::vector<std::string> &valid, const std::string &valid_text)
{
    // where is the command's name, or empty when the mistake concerns the command itself, so that
    // the message begins "velkhost:" instead of "velkhost scan:".
    std::cerr << "velkhost" << (where.empty() ? "" : " " + where) << ": unknown " << what << " '" << text << "'";
    // valid feeds the hint while valid_text is what the user reads. They are separate so that the
    // modes can be shown as "0 to 3" and still be matched one by one.
    if (std::string hint = closest_word(text, valid); !hint.empty())
        std::cerr << "; did you mean '" << hint << "'?";
    std::cerr << " (" << valid_text << ")\nRun with --help for more information.\n";
    return EXIT_USAGE;
}

// An exact, case-sensitive match: "Full" is not a mode, though it is near enough to "full" for a
// hint.
static bool is_one_of(const std::string &text, const std::vector<std::string> &words)
{
    return std::find(words.begin(), words.end(), text) != words.end();
}

// The whole text is one decimal integer that fits in a long long.
static bool is_integer(const std::string &text)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
    // make a good number look out of range.
    errno = 0;
    strtoll(text.c_str(), &end, 10);
    // Each test catches a different input: errno a number too large such as 99999999999999999999,
    // *end trailing text such as "12x" or no digits at all such as "-", and isspace a leading
    // blank, which strtoll would skip. "-3" and "+3" pass. The cast keeps isspace defined for
    // bytes above 127.
    return errno == 0 && *end == '\0' && !isspace(static_cast<unsigned char>(text[0]));
}

static std::optional<int> check_config(const std::vector<std::string> &assignments)
{
    // Checked before the loop, which reads assignments[i + 1] for each even i and would run past
    // the end on an odd count. No assignments at all is an even count and passes: config then only
    // shows the values.
    if (assignments.size() % 2 != 0) {
        std::cerr << "velkhost config: expected pairs of NAME VALUE\n";
        return EXIT_USAGE;
    }
    // All pairs are checked here before the command runs, so a mistake in the second pair does not
    // leave the first one applied.
    for (size_t i = 0; i < assignments.size(); i += 2) {
        const std::string &name = assignments[i];
        if (name != "vstscanmode" && name != "islib")
            return usage_error("config", "key", name, {"vstscanmode", "islib"}, "vstscanmode, islib");
        if (!is_integer(assignments[i + 1])) {
            std::cerr << "velkhost config: " << name << " takes an integer\n";
            return EXIT_USAGE;
        }
    }
    return std::nullopt;
}

// A root given that is not there is a typing slip: walked, it would give
// no plug-ins and the start-up would delete every record of that root.
static std::optional<int> check_given_roots(const folder_values &given)
{
    for (size_t i = 0; i < kFolderSettingCount; ++i) {
        // Three cases are passed over: settings that are not roots, roots not given on this
        // command line, and roots given empty, which forget a saved folder and so name nothing to
        // look at. Saved roots and those from the environment do not come through here.
        if (!kFolderSettings[i].root || !given[i] || given[i]->empty())
            continue;
        // root_fault gives the words to print, and an empty text means there is nothing to report.
        if (std::string fault = root_fault(folder_setting(i), *given[i]); !fault.empty()) {
            std::cerr << "velkhost: " << kFolderSettings[i].option << " " << *given[i] << ": " << fault << "\n";
            return EXIT_USAGE;
        }
    }
    return std::nullopt;
}

// What the parser left over: an unknown command where the command belongs,
// else an argument or option that nothing takes.
static int leftover_error(const std::vector<std::string> &remaining, bool command_given)
{
    // remaining must not be empty. Only its first word is reported, even if there are more.
    const std::string &first = remaining.front();
    // A word that starts with '-' was meant as an option, so it is not compared with the commands.
    // "velkhost scna" is told about 'scan', whereas "velkhost --jsn" is told that the argument is
    // unexpected.
    if (!command_given && first.rfind("-", 0) != 0)
        return usage_error("", "command", first, kCommands, joined(kCommands));
    std::cerr << "velkhost: unexpected argument '" << first << "'\nRun with --help for more information.\n";
    return EXIT_USAGE;
}

static const char *kAbout =
    "velkhost - the stand-in host of the plug-in registry module. It keeps the host's\n"
    "records of the installed VST, VST3 and AudioUnit plug-ins in step with what is\n"
    "installed, runs full scans with the scanner program and lists what is known.\n"
    "Options may come before or after the command. Console lines of the module go\n"
    "to standard error.";

// The commands' parsers, in the order of kCommands.
struct command_parsers {
    // Owned by the CLI::App that add_subcommand was called on, so these pointers are good only as
    // long as that app lives.
    CLI::App *startup, *list, *scan, *config, *why, *unblacklist;

    // Lets add_commands and check_leftovers treat the commands alike. A new command has to be
    // added to this list and its size, or its parser keeps CLI11's default handling of extra
    // words.
    std::array<CLI::App *, 6> all() const { return {startup, list, scan, config, why, unblacklist}; }
};

// Binds each command's arguments to fields of *line, which CLI11 fills during the parse. why and
// unblacklist can share line->target because at most one command is accepted per run.
static command_parsers add_commands(CLI::App &app, command_line *line)
{
    command_parsers c{};
    c.startup = app.add_subcommand("startup", "Run the module's start-up: keep the plug-in records in step with what is installed");
    c.startup->footer("Under complete scanning (vstscanmode non-zero) the start-up runs a default scan and\n"
                      "startup waits for it as scan does.\n");

    c.list = app.add_subcommand("list", "List the plug-ins of one format: instruments, effects, blacklisted");
    // The format is checked by CLI11 itself, unlike the keywords and modes, so a wrong or missing
    // format ends in parse_arguments, before any of the later checks.
    c.list->add_option("format", line->format, "vst, vst3 or au")->required()->check(CLI::IsMember({"vst", "vst3", "au"}));
    c.list->add_option("keywords", line->keywords, "instrument(s), effect(s), blacklist(ed); none lists everything");
    c.list->footer(kListHelp);

    c.scan = app.add_subcommand("scan", "Run a full scan with the scanner program and show its progress");
    // No check is attached here on purpose: check_mode tests the word later and can add a hint.
    // Without a mode the string stays empty.
    c.scan->add_option("mode", line->mode, "default, partial, full, reset, or 0 to 3 (default: default)");
    c.scan->footer(kScanHelp);

    c.config = app.add_subcommand("config", "Show the host's vstscanmode, islib and folders; set vstscanmode or islib first when given");
    c.config->add_option("assignments", line->assignments, "vstscanmode N and/or islib N");
    c.config->footer(kConfigHelp);

    c.why = app.add_subcommand("why", "Tell why a plug-in is listed or missing: where it was found, its record, the scanner's verdict");
    c.why->add_option("name-or-path", line->target, "a plug-in name, a bundle name or a bundle path")->required();
    c.why->footer(kWhyHelp);

    c.unblacklist = app.add_subcommand("unblacklist", "Take one bundle off the blacklist, so that the next scan probes it again");
    c.unblacklist->add_option("name-or-path", line->target, "a blacklisted bundle's path, file name or name")->required();
    c.unblacklist->footer(kUnblacklistHelp);

    // This must come after the footers above, since it appends to them. fallthrough hands options
    // that the command does not know to the main app, which is why "velkhost scan --yes" works as
    // "velkhost --yes scan" does. allow_extras keeps unknown words for check_leftovers instead of
    // raising CLI11's own error.
    for (CLI::App *sub : c.all()) {
        sub->fallthrough();
        sub->allow_extras();
        sub->footer(sub->get_footer() + "The host options of velkhost --help may come before or after the command.\n");
    }
    return c;
}

// Parses the arguments, an empty folder value split off; the exit status
// when CLI11 ended the run (--help, --version, a usage error it reports).
static std::optional<int> parse_arguments(CLI::App &app, int argc, char **argv)
{
    std::vector<std::string> args = split_empty_folder_values(argc, argv);
    // Pointers into the strings of args, for CLI11's argc and argv form of parse. They are taken
    // only once args is complete, because a later push_back could move the strings.
    std::vector<char *> arg_pointers;
    for (std::string &arg : args)
        arg_pointers.push_back(arg.data());
    try {
        app.parse(int(arg_pointers.size()), arg_pointers.data());
    } catch (const CLI::ParseError &e) {
        // app.exit prints the help, the version or the error and returns 0 for the first two.
        // CLI11's own error codes are folded into EXIT_USAGE so that they do not mix with the
        // statuses listed in the help.
        return app.exit(e) == 0 ? EXIT_OK : EXIT_USAGE;
    }
    return std::nullopt;
}

// What neither velkhost nor its command took, and a missing command.
static std::optional<int> check_leftovers(CLI::App &app, const command_parsers &commands)
{
    // Extra words may be held by the main app or by the command's parser, so both are gathered,
    // the app's first. That order decides which word leftover_error reports.
    std::vector<std::string> remaining = app.remaining();
    for (CLI::App *sub : commands.all()) {
        std::vector<std::string> more = sub->remaining();
        remaining.insert(remaining.end(), more.begin(), more.end());
    }
    // require_subcommand(0, 1) bounds the count to none or one, so anything but 1 means that no
    // command was recognised.
    bool command_given = app.get_subcommands().size() == 1;
    if (!remaining.empty())
        return leftover_error(remaining, command_given);
    // Reached only without left-overs: a misspelt command is reported as unknown above, and this
    // message is for a line that has no command word at all.
    if (!command_given) {
        std::cerr << "velkhost: a command is required (" << joined(kCommands)
                  << ")\nRun with --help for more information.\n";
        return EXIT_USAGE;
    }
    return std::nullopt;
}

// Stops at the first unknown keyword. An empty list passes, and repeated keywords are accepted.
static std::optional<int> check_keywords(const std::vector<std::string> &keywords)
{
    for (const std::string &keyword : keywords) {
        if (!is_one_of(keyword, kListKeywords))
            return usage_error("list", "keyword", keyword, kListKeywords, joined(kListKeywords));
    }
    return std::nullopt;
}

// An empty mode means that none was given and is accepted as it stands; it is not replaced by
// "default" here.
static std::optional<int> check_mode(const std::string &mode)
{
    if (!mode.empty() && !is_one_of(mode, kScanModes))
        return usage_error("scan", "mode", mode, kScanModes, "default, partial, full, reset, or 0 to 3");
    return std::nullopt;
}

// The command given, with the checks of its arguments.
static std::optional<int> take_command(const command_parsers &commands, command_line *line)
{
    // command is set before the arguments are checked, so *line is already partly filled when a
    // status comes back; it is meant to be used only when no status is returned.
    if (commands.list->parsed()) {
        line->command = command::list;
        return check_keywords(line->keywords);
    }
    if (commands.scan->parsed()) {
        line->command = command::scan;
        return check_mode(line->mode);
    }
    if (commands.config->parsed()) {
        line->command = command::config;
        return check_config(line->assignments);
    }
    // These three have no argument checks of their own here. startup is what remains when no other
    // parser ran, so this relies on check_leftovers having made sure that a command was given.
    line->command = commands.why->parsed()           ? command::why
                    : commands.unblacklist->parsed() ? command::unblacklist
                                                     : command::startup;
    return std::nullopt;
}

std::optional<int> parse_command_line(int argc, char **argv, command_line *line)
{
    CLI::App app{kAbout};
    // The parts are kept apart by one empty line each; every part ends with its own line end.
    app.footer(std::string(kExample) + "\n" + kEnvironment + "\n" + kExitCodes);
    app.set_version_flag("--version", "velkhost " VELK_VERSION);
    // Zero commands are allowed so that check_leftovers can word the error itself and list the
    // commands.
    app.require_subcommand(0, 1);
    // Left-overs are judged below, where an unknown command can be named.
    app.allow_extras();

    // These three are bound by reference in add_host_options and written during the parse, so they
    // are declared here and not inside that function.
    std::string timeout;
    std::array<std::string, kFolderSettingCount> folders;
    std::array<CLI::Option *, kFolderSettingCount> folder_options{};
    add_host_options(app, line->opts, timeout, folders, folder_options);
    const command_parsers commands = add_commands(app, line);

    if (std::optional<int> status = parse_arguments(app, argc, argv))
        return status;
    // Valid only after the parse, because the options' counts are zero before it.
    line->opts.folders = given_folders(folders, folder_options);
    const char *prefs_variable = getenv(HOST_PREFS_VARIABLE);
    // A value equal to the variable is taken as coming from the environment, since both arrive in
    // the same string. With the variable set to /a, a parsed /b counts as given on the command
    // line and /a does not.
    line->opts.prefs_on_command_line =
        !line->opts.prefs.empty() && (!prefs_variable || line->opts.prefs != prefs_variable);

    // Comes before take_command, which would otherwise take a missing command for startup.
    if (std::optional<int> status = check_leftovers(app, commands))
        return status;
    if (std::optional<int> status = take_command(commands, line))
        return status;
    // Last of the checks, so a mistake in the command is reported before the file system is looked
    // at.
    if (std::optional<int> status = check_given_roots(line->opts.folders))
        return status;

    static const std::map<std::string, on_timeout> answers = {
        {"ask", on_timeout::ask}, {"skip", on_timeout::skip}, {"cancel", on_timeout::cancel}, {"wait", on_timeout::wait}};
    // Empty means the option was not given, and timeout_answer keeps the value it had. at() cannot
    // throw here, because the option's IsMember check admits just the four keys of the map.
    if (!timeout.empty())
        line->opts.timeout_answer = answers.at(timeout);
    return std::nullopt;
}

}  // namespace velkhost
