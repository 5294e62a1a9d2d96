// bench_driver WORK N RUNS LARGE_N
//
// Generates the work in WORK (an empty temporary folder), measures every row
// RUNS times with the module and its floors interleaved, and prints one table:
// for each row the median time of the module and of each floor, and the
// median and min-max of the per-run ratios, each run's module time divided by
// the floor measured right beside it on the same files.
//
// Two floors stand beside the start-up, import and listing rows: the least
// work that gives the run's result ("floor": bench_floor once, with the parts
// that row's goal names), and the replay of the run's own file operations
// ("replay floor": bench_floor replay). A counting run of each kind, with
// libbench_countio.so preloaded, logs the folders listed and the files read,
// written and deleted; both floors are taken from that log, and the
// counts are checked against the files on disk. The timed runs are not
// preloaded.
//
// LARGE_N (0 for none) is the size of the memory row's work: one cold
// start-up settles it, then RUNS warm start-ups give the peak resident size
// and their time against the floors. A tree of 200,000 folders
// (bench_generate --folders) measures a start-up over more folders than
// there are path IDs against a plain walk. N bare VST 2 libraries in Linux
// folders (bench_generate --linux) measure velkhost's warm start-up over the
// view of the Linux folders against the same start-up over the libraries
// wrapped as bundles. Where the Debian collection is installed, velkhost
// finds it on its own through the view, and the full scan runs with 8
// probes at once and with 1, against the scanner's probes each run alone.
// The helper programs are found beside this one.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/settings.h"
#include "iolog.h"

extern char **environ;

namespace {

typedef std::map<std::string, std::string> env_map;
typedef std::map<std::string, double> figures;

std::string s_bin;    // folder of this program and its helpers
std::string s_work;

double now_seconds()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const std::string &what)
{
    fprintf(stderr, "bench: %s\n", what.c_str());
    exit(1);
}

// Runs a program with extra environment; gives its exit code and standard
// output. Standard error is the driver's, or /dev/null when quiet.
int run(const std::vector<std::string> &args, const env_map &extra, std::string *out, bool quiet = false)
{
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        if (!extra.count(entry.substr(0, entry.find('='))))
            env_text.push_back(entry);
    }
    for (const auto &[key, value] : extra)
        env_text.push_back(key + "=" + value);
    std::vector<char *> envp, argv;
    for (std::string &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args_copy = args;
    for (std::string &a : args_copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        fail("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        fail("cannot start " + args[0]);
    }
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        if (out)
            out->append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// "key=value key=value" into numbers.
figures parse_figures(const std::string &line)
{
    figures f;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = line.find_first_of(" \n", pos);
        if (end == std::string::npos)
            end = line.size();
        std::string word = line.substr(pos, end - pos);
        size_t eq = word.find('=');
        if (eq != std::string::npos)
            f[word.substr(0, eq)] = atof(word.c_str() + eq + 1);
        pos = end + 1;
    }
    return f;
}

figures run_figures(const std::vector<std::string> &args, const env_map &extra)
{
    std::string out;
    if (run(args, extra, &out) != 0 || out.find("seconds=") == std::string::npos)
        fail("failed: " + args[0] + " " + (args.size() > 1 ? args[1] : ""));
    return parse_figures(out);
}

// "10,000" for 10000.
std::string grouped(long value)
{
    std::string digits = std::to_string(value), text;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

// --- the generated work ------------------------------------------------------------

struct work_tree {
    std::string root, prefs;
    long n;
};

env_map settings_of(const work_tree &t)
{
    return {{"VELK_PREFS", t.prefs},
            {"VELK_LOCAL_ROOT", t.root + "/local"},
            {"VELK_USER_ROOT", t.root + "/user"},
            {"VELK_AU_REGISTRY", t.root + "/au-registry.json"},
            {"VELK_RUNTIME_DIR", s_work + "/run"}};
}

work_tree make_tree(long n)
{
    work_tree t{s_work + "/n" + std::to_string(n), "", n};
    t.prefs = t.root + "/prefs";
    std::filesystem::create_directories(t.root);
    if (run({s_bin + "/bench_generate", t.root, std::to_string(n)}, {}, nullptr) != 0)
        fail("could not generate the work for N=" + std::to_string(n));
    return t;
}

const char *const kRecordFolders[] = {"VSTs", "VST3s", "AudioUnits"};

// No record present: the info folders emptied (records and blacklist files).
void clear_records(const work_tree &t)
{
    std::error_code ec;
    for (const char *folder : kRecordFolders)
        std::filesystem::remove_all(t.prefs + "/" + folder, ec);
}

// The info folders moved out of the way and back, so that a floor sees
// them as a cold start-up finds them (absent) while the records stay.
void set_records_aside(const work_tree &t, bool aside)
{
    for (const char *folder : kRecordFolders) {
        std::string in_place = t.prefs + "/" + folder, away = t.root + "/aside-" + folder;
        if (rename((aside ? in_place : away).c_str(), (aside ? away : in_place).c_str()) != 0)
            fail("cannot move " + in_place + (aside ? " aside" : " back"));
    }
}

// The files in the info folders: records and blacklist files.
std::set<std::string> record_files(const work_tree &t)
{
    std::set<std::string> files;
    std::error_code ec;
    for (const char *folder : kRecordFolders)
        for (const auto &entry : std::filesystem::directory_iterator(t.prefs + "/" + folder, ec))
            if (entry.is_regular_file(ec))
                files.insert(entry.path().string());
    return files;
}

figures module(const work_tree &t, const char *what)
{
    return run_figures({s_bin + "/bench_module", what}, settings_of(t));
}

std::string count_run(const work_tree &t, const char *what, const std::string &tag)
{
    std::string log = s_work + "/" + tag + ".iolog";
    std::error_code ec;
    std::filesystem::remove(log, ec);
    env_map env = settings_of(t);
    env["LD_PRELOAD"] = s_bin + "/libbench_countio.so";
    env["VELK_BENCH_IOLOG"] = log;
    env["VELK_BENCH_IOPREFIX"] = t.root;
    run_figures({s_bin + "/bench_module", what}, env);
    return log;
}

std::vector<io_op> ops_of(const std::string &log)
{
    std::vector<io_op> ops;
    if (!iolog_read(log, &ops))
        fail("cannot read " + log);
    return ops;
}

figures replay_floor(const work_tree &t, const std::string &log)
{
    return run_figures({s_bin + "/bench_floor", "replay", log, t.prefs, t.root + "/floor-scratch"}, {});
}

figures once_floor(const work_tree &t, const std::string &parts, const std::string &log)
{
    return run_figures({s_bin + "/bench_floor", "once", parts, log, t.prefs, t.root + "/floor-scratch"}, {});
}

// --- statistics ------------------------------------------------------------------

struct spread {
    double median = 0, low = 0, high = 0;
};

spread spread_of(std::vector<double> values)
{
    spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.low = values.front();
    s.high = values.back();
    return s;
}

std::vector<double> ratios_of(const std::vector<double> &top, const std::vector<double> &bottom)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < top.size() && i < bottom.size(); ++i)
        ratios.push_back(bottom[i] > 0 ? top[i] / bottom[i] : 0);
    return ratios;
}

// One row of the table. A timed row holds the module's time and its
// floors' per run (replay empty where the row has none); a memory row holds
// MiB in module. A row without goal text is reported only.
struct row {
    std::string figure;
    bool memory = false;
    std::vector<double> module, floor, replay;
    std::string goal_text;
    double goal = 0;
};

// What a counting run did, and how each floor's time divides.
struct composition {
    std::string name;
    io_counts run, floor;   // what the counting run did, what the floor does
    figures floor_parts, replay_parts;   // summed over the runs
};

struct measured {
    std::vector<row> goals, others;
    std::vector<std::string> notes;
    std::vector<composition> work;
};

const char *const kParts[] = {"walk", "read", "parse", "write", "delete"};

void add_parts(figures *sum, const figures &f)
{
    for (const char *part : kParts)
        (*sum)[part] += f.count(part) ? f.at(part) : 0;
}

// The counts that bench_floor once reports of what it did.
io_counts floor_counts_of(const figures &f)
{
    auto count = [&](const char *key) { return f.count(key) ? long(f.at(key)) : 0L; };
    io_counts c;
    c.lists = count("lists");
    c.reads = count("reads");
    c.parses = count("parses");
    c.writes = count("writes");
    c.deletes = count("deletes");
    return c;
}

// --- the start-up rows -----------------------------------------------------------

// Each row's floor holds what its goal names.
const char *const kWarmParts = "walk,read,parse";
const char *const kColdParts = "walk,parse,write";
const char *const kImportParts = "read,parse,write,delete";
const char *const kListParts = "read";

struct kind_run {
    row r;
    composition c;
    std::string log;
    std::string parts;
};

kind_run make_kind(const std::string &figure, const std::string &name, const std::string &log, const char *parts,
                   const char *goal_text, double goal)
{
    kind_run k;
    k.r.figure = figure;
    k.r.goal_text = goal_text;
    k.r.goal = goal;
    k.c.name = name;
    k.log = log;
    k.parts = parts;
    k.c.run = iolog_count(ops_of(log));
    return k;
}

// The module and both floors of one kind, in an order that alternates with
// the run so that neither always finds the cache as the other left it.
void measure_read_only(const work_tree &t, kind_run *k, const char *what, int r, double *maxrss_kib)
{
    figures m, f, p;
    if (r % 2) {
        p = replay_floor(t, k->log);
        f = once_floor(t, k->parts, k->log);
        m = module(t, what);
    } else {
        m = module(t, what);
        f = once_floor(t, k->parts, k->log);
        p = replay_floor(t, k->log);
    }
    k->r.module.push_back(m["seconds"]);
    k->r.floor.push_back(f["seconds"]);
    k->r.replay.push_back(p["seconds"]);
    add_parts(&k->c.floor_parts, f);
    add_parts(&k->c.replay_parts, p);
    k->c.floor = floor_counts_of(f);
    if (maxrss_kib)
        *maxrss_kib = m["maxrss_kib"];
}

void take_floors(const work_tree &t, kind_run *k)
{
    figures f = once_floor(t, k->parts, k->log);
    figures p = replay_floor(t, k->log);
    k->r.floor.push_back(f["seconds"]);
    k->r.replay.push_back(p["seconds"]);
    add_parts(&k->c.floor_parts, f);
    add_parts(&k->c.replay_parts, p);
    k->c.floor = floor_counts_of(f);
}

// The floors' selection checked against the disk: the files of the info
// folders after the run are those before it, less the floor's deletions,
// plus the files its writes make.
void check_selection(const char *what, const std::set<std::string> &before, const std::string &log,
                     const std::set<std::string> &after)
{
    std::set<std::string> expected = before;
    for (const io_op &op : iolog_once(ops_of(log))) {
        if (op.kind == IO_WRITE)
            expected.insert(op.path);
        else if (op.kind == IO_DELETE)
            expected.erase(op.path);
    }
    if (expected != after)
        fail(std::string("the floor of the ") + what + " leaves " + std::to_string(expected.size()) +
             " files in the info folders where the run left " + std::to_string(after.size()) +
             "; the log and the floor disagree");
}

void measure_startup_rows(const work_tree &t, int runs, measured *m)
{
    fprintf(stderr, "bench: N=%ld: counting runs\n", t.n);
    clear_records(t);
    std::string cold_log = count_run(t, "startup", "cold");
    check_selection("cold start-up", {}, cold_log, record_files(t));
    std::set<std::string> before = record_files(t);
    std::string warm_log = count_run(t, "startup", "warm");
    check_selection("warm start-up", before, warm_log, record_files(t));
    std::string finish_log = count_run(t, "finishscan", "finishscan");
    check_selection("post-scan import", before, finish_log, record_files(t));
    module(t, "startup");   // the post-scan import deleted records only the fast scan keeps
    std::string list_log = count_run(t, "list", "list");

    std::string n = grouped(t.n);
    kind_run warm = make_kind("warm start-up, N = " + n, "warm start-up", warm_log, kWarmParts, "<= 1.3x", 1.3);
    kind_run cold = make_kind("cold start-up", "cold start-up", cold_log, kColdParts, "<= 1.3x", 1.3);
    kind_run finish = make_kind("post-scan import", "post-scan import", finish_log, kImportParts, "<= 1.3x", 1.3);
    kind_run list = make_kind("listing one kind", "listing one kind", list_log, kListParts, "<= 1.1x", 1.1);
    row memory;
    memory.figure = "memory at " + n;
    memory.memory = true;
    for (int r = 0; r < runs; ++r) {
        fprintf(stderr, "bench: N=%ld: run %d of %d\n", t.n, r + 1, runs);
        double maxrss_kib = 0;
        measure_read_only(t, &warm, "startup", r, &maxrss_kib);
        memory.module.push_back(maxrss_kib / 1024.0);

        // The cold floors find the info folders absent, as the run does.
        if (r % 2) {
            set_records_aside(t, true);
            take_floors(t, &cold);
            set_records_aside(t, false);
        }
        clear_records(t);
        cold.r.module.push_back(module(t, "startup")["seconds"]);   // leaves every record in place again
        if (r % 2 == 0) {
            set_records_aside(t, true);
            take_floors(t, &cold);
            set_records_aside(t, false);
        }

        if (r % 2)
            take_floors(t, &finish);
        finish.r.module.push_back(module(t, "finishscan")["seconds"]);
        module(t, "startup");   // back to the state before the import
        if (r % 2 == 0)
            take_floors(t, &finish);

        measure_read_only(t, &list, "list", r, nullptr);
    }
    for (kind_run *k : {&warm, &cold, &finish, &list}) {
        m->goals.push_back(k->r);
        m->work.push_back(k->c);
    }
    m->goals.push_back(memory);
}

// --- the large work: memory at LARGE_N --------------------------------------------------------

void measure_large_n(long large_n, int runs, long small_n, const row &small_warm, measured *m)
{
    double began = now_seconds();
    fprintf(stderr, "bench: generating N=%ld\n", large_n);
    work_tree t = make_tree(large_n);
    double generated = now_seconds();
    fprintf(stderr, "bench: N=%ld: one cold start-up\n", large_n);
    figures cold = module(t, "startup");
    std::string log = count_run(t, "startup", "warm-large");
    kind_run warm = make_kind("warm start-up, N = " + grouped(large_n), "warm start-up, N = " + grouped(large_n),
                              log, kWarmParts, "", 0);
    row memory;
    memory.figure = "memory at " + grouped(large_n);
    memory.memory = true;
    memory.goal_text = "<= 64 MiB";
    memory.goal = 64;
    double settled = now_seconds();
    for (int r = 0; r < runs; ++r) {
        fprintf(stderr, "bench: N=%ld: run %d of %d\n", large_n, r + 1, runs);
        double maxrss_kib = 0;
        measure_read_only(t, &warm, "startup", r, &maxrss_kib);
        memory.module.push_back(maxrss_kib / 1024.0);
    }
    double ended = now_seconds();
    m->goals.push_back(memory);
    m->others.push_back(warm.r);
    m->work.push_back(warm.c);

    spread module_large = spread_of(warm.r.module), floor_large = spread_of(warm.r.floor);
    spread module_small = spread_of(small_warm.module), floor_small = spread_of(small_warm.floor);
    char note[600];
    snprintf(note, sizeof note,
             "N = %s: %.0f s in all: generating %.0f s, one cold start-up %.1f s (peak %.1f MiB), the counting "
             "run %.0f s, %d warm runs with their floors %.0f s. Warm start-up grows %.1fx from N = %s, its "
             "floor %.1fx.",
             grouped(large_n).c_str(), ended - began, generated - began, cold["seconds"],
             cold["maxrss_kib"] / 1024.0, settled - generated - cold["seconds"], runs, ended - settled,
             module_small.median > 0 ? module_large.median / module_small.median : 0,
             grouped(small_n).c_str(),
             floor_small.median > 0 ? floor_large.median / floor_small.median : 0);
    m->notes.push_back(note);
    std::error_code ec;
    std::filesystem::remove_all(t.root, ec);
}

// --- a tree of many folders --------------------------------------------------------------

// Plug-in folders that hold sample libraries: more folders than there are
// path IDs. Records are cleared before every run, so each run writes the
// record of every bundle its walk reaches, and the count shows how far the
// walk got; it is reported, not required.
constexpr long kLargeTreeFolders = 200000;
constexpr long kLargeTreeBundles = 300;

long count_records(const std::string &folder, const std::string &suffix)
{
    long count = 0;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        count += name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return count;
}

void measure_large_tree(int runs, measured *m)
{
    std::string root = s_work + "/large-tree";
    std::filesystem::create_directories(root);
    fprintf(stderr, "bench: generating a tree of %ld folders\n", kLargeTreeFolders);
    if (run({s_bin + "/bench_generate", "--folders", root, std::to_string(kLargeTreeFolders),
             std::to_string(kLargeTreeBundles)},
            {}, nullptr) != 0)
        fail("could not generate the large tree");
    std::string prefs = root + "/prefs";
    env_map env = {{"VELK_PREFS", prefs},
                   {"VELK_LOCAL_ROOT", root + "/local"},
                   {"VELK_USER_ROOT", root + "/user"},
                   {"VELK_AU_REGISTRY", ""},
                   {"VELK_RUNTIME_DIR", s_work + "/run"}};
    std::vector<std::string> plain_walk = {s_bin + "/bench_floor", "walk",
                                           root + "/local/Library/Audio/Plug-Ins/VST3"};

    row large;
    large.figure = "start-up over " + grouped(kLargeTreeFolders) + " folders";
    std::vector<double> memory, records;
    double folders = 0;
    for (int r = 0; r < runs; ++r) {
        fprintf(stderr, "bench: large tree: run %d of %d\n", r + 1, runs);
        std::error_code ec;
        std::filesystem::remove_all(prefs + "/VST3s", ec);
        figures fm, ff;
        if (r % 2) {
            ff = run_figures(plain_walk, {});
            fm = run_figures({s_bin + "/bench_module", "startup"}, env);
        } else {
            fm = run_figures({s_bin + "/bench_module", "startup"}, env);
            ff = run_figures(plain_walk, {});
        }
        large.module.push_back(fm["seconds"]);
        large.floor.push_back(ff["seconds"]);
        memory.push_back(fm["maxrss_kib"] / 1024.0);
        records.push_back(double(count_records(prefs + "/VST3s", ".vst3info")));
        folders = ff["folders"];
    }
    spread mem = spread_of(memory), rec = spread_of(records);
    char note[400];
    snprintf(note, sizeof note,
             "start-up over %s folders: its floor a plain walk of %.0f folders (opendir/readdir); peak memory "
             "%.2f MiB (%.2f-%.2f); records written %.0f (%.0f-%.0f) of %ld bundles",
             grouped(kLargeTreeFolders).c_str(), folders, mem.median, mem.low, mem.high, rec.median, rec.low,
             rec.high, kLargeTreeBundles);
    m->others.push_back(large);
    m->notes.push_back(note);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

// --- velkhost's start-up over the view of the Linux folders -------------------------------------

// One velkhost start-up timed from its launch to its exit; its standard
// output (the records line) in *out.
double timed_velkhost(const std::vector<std::string> &args, const env_map &env, std::string *out)
{
    out->clear();
    std::vector<std::string> command = {s_bin + "/velkhost"};
    command.insert(command.end(), args.begin(), args.end());
    double start = now_seconds();
    if (run(command, env, out, true) != 0)
        fail("velkhost " + args.back() + " failed");
    return now_seconds() - start;
}

// The records a start-up wrote, from its summary line
// ({"summary":{"records":{"written":0,...}}}); -1 when the line is missing.
long written_of(const std::string &out)
{
    const std::string key = "\"written\":";
    size_t at = out.find(key);
    return at == std::string::npos ? -1 : atol(out.c_str() + at + key.size());
}

// N bare VST 2 libraries in Linux folders, presented by the view, against the
// same N libraries wrapped as bundles and given as the roots: the view's own
// cost on a warm start-up, where nothing changed since the last run.
void measure_view_startup(long n, int runs, measured *m)
{
    std::string root = s_work + "/view";
    std::filesystem::create_directories(root);
    fprintf(stderr, "bench: generating %ld bare VST 2 libraries\n", n);
    if (run({s_bin + "/bench_generate", "--linux", root, std::to_string(n)}, {}, nullptr) != 0)
        fail("could not generate the Linux folders");
    env_map common = {{"VELK_PREFS", ""},
                      {"VELK_LOCAL_ROOT", ""},
                      {"VELK_USER_ROOT", ""},
                      {"VELK_AU_REGISTRY", ""},
                      {"VELK_RUNTIME_DIR", s_work + "/run"},
                      {"HOME", root + "/home"}};
    env_map viewed = common;
    viewed["LXVST_PATH"] = root + "/home/.lxvst:" + root + "/linux/lxvst";
    viewed["VST_PATH"] = root + "/linux/vst";
    viewed["VST3_PATH"] = root + "/linux/vst3";
    std::vector<std::string> view_args = {"--json", "--prefs", root + "/prefs-view", "startup"};
    std::vector<std::string> wrapped_args = {"--json", "--prefs", root + "/prefs-wrapped", "--local-root",
                                             root + "/wrapped/local", "--user-root", root + "/wrapped/user",
                                             "startup"};
    // One cold start-up each lays out the view and writes the records.
    std::string out;
    timed_velkhost(view_args, viewed, &out);
    timed_velkhost(wrapped_args, common, &out);
    long view_records = long(count_records(root + "/prefs-view/VSTs", ".vstinfo"));
    long wrapped_records = long(count_records(root + "/prefs-wrapped/VSTs", ".vstinfo"));
    if (view_records != wrapped_records || view_records == 0)
        fail("the view gave " + std::to_string(view_records) + " records and the wrapped bundles " +
             std::to_string(wrapped_records) + " of " + std::to_string(n) + " libraries");

    row r;
    r.figure = "velkhost warm start-up over " + grouped(n) + " bare libraries";
    r.goal_text = "<= 1.1x";
    r.goal = 1.1;
    std::vector<double> written;
    for (int i = 0; i < runs; ++i) {
        fprintf(stderr, "bench: view: run %d of %d\n", i + 1, runs);
        std::string view_out, wrapped_out;
        double view = 0, wrapped = 0;
        if (i % 2) {
            wrapped = timed_velkhost(wrapped_args, common, &wrapped_out);
            view = timed_velkhost(view_args, viewed, &view_out);
        } else {
            view = timed_velkhost(view_args, viewed, &view_out);
            wrapped = timed_velkhost(wrapped_args, common, &wrapped_out);
        }
        r.module.push_back(view);
        r.floor.push_back(wrapped);
        written.push_back(double(written_of(view_out)));
        written.push_back(double(written_of(wrapped_out)));
    }
    spread w = spread_of(written);
    char note[400];
    snprintf(note, sizeof note,
             "velkhost start-up over the view: %s empty files as bare VST 2 libraries in three Linux folders "
             "(one in the home), %ld records either way; its floor the same velkhost start-up over the same "
             "libraries wrapped as bundles and given as --local-root and --user-root; records written per warm "
             "run %.0f-%.0f",
             grouped(n).c_str(), view_records, w.low, w.high);
    m->goals.push_back(r);
    m->notes.push_back(note);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

// --- the full scan of the Debian collection ---------------------------------------------------

// Every bundle folder below the plug-in folders of a tree, as the scanner finds them.
void find_bundles(const std::string &folder, std::vector<std::string> *bundles)
{
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> subs;
    while (const dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = folder + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        bool bundle = (name.size() > 4 && name.compare(name.size() - 4, 4, ".vst") == 0) ||
                      (name.size() > 5 && name.compare(name.size() - 5, 5, ".vst3") == 0);
        (bundle ? bundles : &subs)->push_back(path);
    }
    closedir(dir);
    std::sort(subs.begin(), subs.end());
    for (const std::string &sub : subs)
        find_bundles(sub, bundles);
}

// Occurrences of a text in a file; 0 when it cannot be read.
long occurrences(const std::string &file, const std::string &text)
{
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    std::string body = all.str();
    long count = 0;
    for (size_t pos = body.find(text); pos != std::string::npos; pos = body.find(text, pos + text.size()))
        ++count;
    return count;
}

struct scan_outcome {
    std::vector<double> described, blacklisted;
};

void count_outcome(const std::string &prefs, scan_outcome *o)
{
    long described = 0, blacklisted = 0;
    for (const char *file : {"VST_Scanned_64.xml", "VST3_Scanned_64.xml"}) {
        described += occurrences(prefs + "/" + file, "<PLUGIN ");
        blacklisted += occurrences(prefs + "/" + file, "<BLACKLISTED ");
    }
    o->described.push_back(double(described));
    o->blacklisted.push_back(double(blacklisted));
}

std::string outcome_text(const scan_outcome &o)
{
    spread d = spread_of(o.described), b = spread_of(o.blacklisted);
    char text[160];
    if (d.low == d.high && b.low == b.high)
        snprintf(text, sizeof text, "%.0f described, %.0f blacklisted", d.median, b.median);
    else
        snprintf(text, sizeof text, "%.0f-%.0f described, %.0f-%.0f blacklisted", d.low, d.high, b.low, b.high);
    return text;
}

struct fullscan_setup {
    std::string prefs;
    env_map env;
    std::vector<std::string> bundles;
};

double timed_scan(const fullscan_setup &s, int jobs, scan_outcome *o)
{
    env_map env = s.env;
    env["VELK_SCAN_JOBS"] = std::to_string(jobs);
    double start = now_seconds();
    if (run({s_bin + "/velkhost", "--prefs", s.prefs, "--yes", "--on-timeout", "skip", "scan", "full"}, env, nullptr,
            true) != 0)
        fail("velkhost scan full failed");
    double seconds = now_seconds() - start;
    if (o)
        count_outcome(s.prefs, o);
    return seconds;
}

figures probes_floor(const fullscan_setup &s, int jobs)
{
    std::vector<std::string> args = {s_bin + "/bench_floor", "probes",
                                     s_bin + "/Velk.app/Contents/Resources/VelkPlugInScanner", std::to_string(jobs)};
    args.insert(args.end(), s.bundles.begin(), s.bundles.end());
    return run_figures(args, {});
}

// Whether any of the Linux folders holds anything.
bool any_installed(const std::vector<std::string> &folders)
{
    std::error_code ec;
    for (const std::string &folder : folders)
        if (std::filesystem::directory_iterator(folder, ec) != std::filesystem::directory_iterator())
            return true;
    return false;
}

// The Debian collection as velkhost finds it on its own: no root given or
// saved, the Linux folders named as Debian installs them, an empty home, so
// that the view of the Linux folders is what the module and the scanner walk.
void measure_fullscan(int runs, measured *m)
{
    const std::string lxvst = "/usr/lib/lxvst", vst = "/usr/lib/vst", vst3 = "/usr/lib/vst3";
    if (!any_installed({lxvst, vst, vst3})) {
        fprintf(stderr, "bench: no Debian plug-ins installed (dpf-plugins-vst, lsp-plugins-vst, zam-plugins, ...); "
                        "the full-scan rows are left out\n");
        return;
    }
    fullscan_setup s;
    // The scanner takes at most one probe per core.
    int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    int many = std::min(8, cores);
    s.prefs = s_work + "/fullscan-prefs";
    std::string home = s_work + "/fullscan-home";
    s.env = {{"VELK_PREFS", ""},
             {"VELK_LOCAL_ROOT", ""},
             {"VELK_USER_ROOT", ""},
             {"VELK_AU_REGISTRY", ""},
             {"VELK_RUNTIME_DIR", s_work + "/run"},
             {"LXVST_PATH", lxvst},
             {"VST_PATH", vst},
             {"VST3_PATH", vst3},
             {"HOME", home}};
    std::filesystem::create_directories(home);
    fprintf(stderr, "bench: full scan: a first scan of the Debian collection\n");
    timed_scan(s, many, nullptr);   // lays out the view, the preferences folder and what the scanner keeps
    for (const char *domain : {"local", "user"})
        for (const char *format : {"VST", "VST3"})
            find_bundles(s.prefs + "/" HOST_LINUX_VIEW_FOLDER "/" + domain + "/Library/Audio/Plug-Ins/" + format, &s.bundles);

    row r8, r1;
    r8.figure = "full scan, " + std::to_string(many) + " probes";
    r8.goal_text = "<= 1.15x";
    r8.goal = 1.15;
    r1.figure = "full scan, 1 probe";
    r1.goal_text = "<= 1.1x";
    r1.goal = 1.1;
    scan_outcome o8, o1;
    std::vector<double> sums, longest, failed;
    for (int r = 0; r < runs; ++r) {
        fprintf(stderr, "bench: full scan: run %d of %d\n", r + 1, runs);
        figures f;
        if (r % 2 == 0)
            f = probes_floor(s, many);
        r8.module.push_back(timed_scan(s, many, &o8));
        r1.module.push_back(timed_scan(s, 1, &o1));
        if (r % 2)
            f = probes_floor(s, many);
        r8.floor.push_back(f["seconds"]);
        r1.floor.push_back(f["sum"]);
        sums.push_back(f["sum"]);
        longest.push_back(f["longest"]);
        failed.push_back(f["failed"]);
    }
    spread sum = spread_of(sums), top = spread_of(longest), bad = spread_of(failed);
    char note[600];
    snprintf(note, sizeof note,
             "full scan: %zu bundles of the Debian collection, as the view of the Linux folders presents it, "
             "through velkhost --yes scan full, %d cores; %d "
             "probes: %s; 1 probe: %s. Each probe alone (%.0f-%.0f of them failed): sum %.2f s (%.2f-%.2f), "
             "longest %.3f s (%.3f-%.3f); the %d-probe floor is the larger of sum / %d and the longest",
             s.bundles.size(), cores, many, outcome_text(o8).c_str(), outcome_text(o1).c_str(), bad.low, bad.high,
             sum.median, sum.low, sum.high, top.median, top.low, top.high, many, many);
    m->goals.push_back(r8);
    m->goals.push_back(r1);
    m->notes.push_back(note);
}

// --- output ------------------------------------------------------------------------------

std::string seconds_text(const std::vector<double> &values)
{
    if (values.empty())
        return "-";
    char text[40];
    snprintf(text, sizeof text, "%.3f s", spread_of(values).median);
    return text;
}

std::string ratio_text(const std::vector<double> &top, const std::vector<double> &bottom)
{
    if (bottom.empty())
        return "-";
    spread s = spread_of(ratios_of(top, bottom));
    char text[60];
    snprintf(text, sizeof text, "%.2fx (%.2f-%.2f)", s.median, s.low, s.high);
    return text;
}

void print_row(const row &r)
{
    if (r.memory) {
        spread s = spread_of(r.module);
        const char *met = r.goal_text.empty() ? "-" : s.median <= r.goal ? "yes" : "no";
        printf("| %s | %.1f MiB (%.1f-%.1f) | - | - | - | - | %s | %s |\n", r.figure.c_str(), s.median, s.low,
               s.high, r.goal_text.empty() ? "-" : r.goal_text.c_str(), met);
        return;
    }
    double ratio = spread_of(ratios_of(r.module, r.floor)).median;
    const char *met = r.goal_text.empty() ? "-" : ratio <= r.goal ? "yes" : "no";
    printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), seconds_text(r.module).c_str(),
           seconds_text(r.floor).c_str(), ratio_text(r.module, r.floor).c_str(), seconds_text(r.replay).c_str(),
           ratio_text(r.module, r.replay).c_str(), r.goal_text.empty() ? "-" : r.goal_text.c_str(), met);
}

void print_shares(const figures &parts)
{
    double total = 0;
    for (const auto &[part, seconds] : parts)
        total += seconds;
    bool first = true;
    for (const char *part : kParts) {
        printf("%s%.0f", first ? "" : " / ", total > 0 ? 100.0 * parts.at(part) / total : 0.0);
        first = false;
    }
    printf(" %%");
}

void print_table(const measured &m, long n, int runs)
{
    printf("\nN = %s, %d runs; times are medians, each ratio the median of the per-run ratios (min-max).\n"
           "floor: the least file work that the goal names for the row (bench/README.md); replay floor: the "
           "run's own file operations repeated; goals against the floor\n\n",
           grouped(n).c_str(), runs);
    printf("| figure | module | floor | ratio | replay floor | ratio | goal | met |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    for (const row &r : m.goals)
        print_row(r);
    if (!m.others.empty()) {
        printf("\nReported beside the goals\n\n");
        printf("| figure | module | floor | ratio | replay floor | ratio | goal | met |\n");
        printf("|---|---|---|---|---|---|---|---|\n");
        for (const row &r : m.others)
            print_row(r);
    }
    printf("\n");
    for (const std::string &note : m.notes)
        printf("%s\n", note.c_str());
    printf("\nWhat each run did (counted in the run; in brackets what its floor does: the AudioUnit registry, "
           "read by the run beside its records, is in the floor's walk), and where each floor's time goes\n\n");
    printf("| run | folders listed | records read | reads of absent records | known-plug-ins parses "
           "| records written | deleted | floor: walk / read / parse / write / delete | replay floor |\n");
    printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const composition &c : m.work) {
        printf("| %s | %ld (%ld) | %ld (%ld) | %ld (0) | %ld (%ld) | %ld (%ld) | %ld (%ld) | ", c.name.c_str(),
               c.run.lists, c.floor.lists, c.run.reads, c.floor.reads, c.run.failed_reads, c.run.parses,
               c.floor.parses, c.run.writes, c.floor.writes, c.run.deletes, c.floor.deletes);
        print_shares(c.floor_parts);
        printf(" | ");
        print_shares(c.replay_parts);
        printf(" |\n");
    }
    printf("\n");
}

std::string own_folder()
{
    char path[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        fail("cannot find my own folder");
    return std::filesystem::path(std::string(path, size_t(n))).parent_path().string();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: bench_driver WORK N RUNS LARGE_N\n");
        return 2;
    }
    s_bin = own_folder();
    s_work = std::filesystem::absolute(argv[1]).string();
    long n = atol(argv[2]);
    int runs = atoi(argv[3]);
    long large_n = atol(argv[4]);
    if (n < 10 || runs < 1 || (large_n != 0 && large_n < 10))
        fail("N must be at least 10, RUNS at least 1, LARGE_N 0 or at least 10");
    std::filesystem::create_directories(s_work + "/run");

    measured m;
    fprintf(stderr, "bench: generating N=%ld\n", n);
    work_tree small = make_tree(n);
    measure_startup_rows(small, runs, &m);
    row small_warm = m.goals.front();
    std::error_code ec;
    std::filesystem::remove_all(small.root, ec);
    if (large_n > 0)
        measure_large_n(large_n, runs, n, small_warm, &m);
    measure_view_startup(n, runs, &m);
    measure_fullscan(runs, &m);
    measure_large_tree(runs, &m);
    print_table(m, n, runs);
    return 0;
}
