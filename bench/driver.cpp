// bench_driver WORK N RUNS [FULLSCAN_TREE]
//
// Generates the work in WORK (an empty temporary folder), measures every row
// RUNS times with the module and its floor interleaved, and prints one table
// of ratios: median and min-max of the per-run ratios, each run's module
// figure divided by the floor measured right beside it on the same files.
// A tree of 200,000 folders (bench_generate --folders) measures a start-up
// over more folders than there are path IDs against a plain walk.
// FULLSCAN_TREE, when given, is a plug-in tree of real plug-ins in the
// layout that scripts/make-demo-tree makes; without it the full-scan row is
// left out. The helper programs are found beside this one.
//
// A counting run of each measured kind, with libbench_countio.so preloaded,
// logs the folders listed and the files read, written and deleted; the floor
// repeats that log. The timed runs are not preloaded.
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
#include <map>
#include <string>
#include <thread>
#include <vector>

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

// No record present: the info folders emptied (records and blacklist files).
void clear_records(const work_tree &t)
{
    std::error_code ec;
    for (const char *folder : {"VSTs", "VST3s", "AudioUnits"})
        std::filesystem::remove_all(t.prefs + "/" + folder, ec);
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

figures floor_of(const work_tree &t, const std::string &log)
{
    return run_figures({s_bin + "/bench_floor", "replay", log, t.prefs, t.root + "/floor-scratch"}, {});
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

struct row {
    std::string figure, unit, goal_text;
    double goal;
    std::vector<double> values;
    std::string note;
};

struct composition {
    io_counts counts;
    figures floor_parts;   // summed over the runs
};

// --- the rows --------------------------------------------------------------------------

struct measured {
    std::vector<row> rows;
    std::vector<std::pair<std::string, composition>> work;
};

void add_floor_parts(composition *c, const figures &f)
{
    for (const char *part : {"walk", "read", "parse", "write", "delete"})
        c->floor_parts[part] += f.count(part) ? f.at(part) : 0;
}

void measure_startup_rows(const work_tree &t, int runs, measured *m)
{
    fprintf(stderr, "bench: N=%ld: counting runs\n", t.n);
    clear_records(t);
    std::string cold_log = count_run(t, "startup", "cold");
    std::string warm_log = count_run(t, "startup", "warm");
    std::string finish_log = count_run(t, "finishscan", "finishscan");
    module(t, "startup");   // the post-scan import deleted records only the fast scan keeps
    std::string list_log = count_run(t, "list", "list");

    composition cw, cc, cf, cl;
    std::vector<io_op> ops;
    iolog_read(warm_log, &ops);
    cw.counts = iolog_count(ops);
    ops.clear();
    iolog_read(cold_log, &ops);
    cc.counts = iolog_count(ops);
    ops.clear();
    iolog_read(finish_log, &ops);
    cf.counts = iolog_count(ops);
    ops.clear();
    iolog_read(list_log, &ops);
    cl.counts = iolog_count(ops);

    row warm{"warm start-up", "x", "<= 1.3x", 1.3, {}, ""};
    row cold{"cold start-up", "x", "<= 1.3x", 1.3, {}, ""};
    row finish{"post-scan import", "x", "<= 1.3x", 1.3, {}, ""};
    row list{"listing one kind", "x", "<= 1.2x", 1.2, {}, ""};
    row memory{"memory", " MiB", "<= 48 MiB", 48, {}, ""};
    for (int r = 0; r < runs; ++r) {
        fprintf(stderr, "bench: N=%ld: run %d of %d\n", t.n, r + 1, runs);
        // Alternate which goes first, so that neither always finds the cache
        // as the other left it.
        figures fw, mw;
        if (r % 2) {
            fw = floor_of(t, warm_log);
            mw = module(t, "startup");
        } else {
            mw = module(t, "startup");
            fw = floor_of(t, warm_log);
        }
        warm.values.push_back(mw["seconds"] / fw["seconds"]);
        memory.values.push_back(mw["maxrss_kib"] / 1024.0);
        add_floor_parts(&cw, fw);

        clear_records(t);
        figures fc = floor_of(t, cold_log);
        clear_records(t);
        figures mc = module(t, "startup");   // leaves every record in place again
        cold.values.push_back(mc["seconds"] / fc["seconds"]);
        add_floor_parts(&cc, fc);

        figures ff = floor_of(t, finish_log);
        figures mf = module(t, "finishscan");
        module(t, "startup");   // back to the state before the import
        finish.values.push_back(mf["seconds"] / ff["seconds"]);
        add_floor_parts(&cf, ff);

        figures fl, ml;
        if (r % 2) {
            fl = floor_of(t, list_log);
            ml = module(t, "list");
        } else {
            ml = module(t, "list");
            fl = floor_of(t, list_log);
        }
        list.values.push_back(ml["seconds"] / fl["seconds"]);
        add_floor_parts(&cl, fl);
    }
    m->rows.push_back(warm);
    m->rows.push_back(cold);
    m->rows.push_back(finish);
    m->rows.push_back(list);
    memory.figure += " (N=" + std::to_string(t.n) + ")";
    m->rows.push_back(memory);
    m->work.push_back({"warm start-up", cw});
    m->work.push_back({"cold start-up", cc});
    m->work.push_back({"post-scan import", cf});
    m->work.push_back({"listing one kind", cl});
}

void measure_scaling(const std::vector<work_tree> &trees, int runs, measured *m)
{
    std::vector<std::string> logs;
    for (const work_tree &t : trees) {
        fprintf(stderr, "bench: N=%ld: settling\n", t.n);
        module(t, "startup");
        logs.push_back(count_run(t, "startup", "warm-" + std::to_string(t.n)));
    }
    row scaling{"scaling (4N / N)", "x", "<= 4.6x", 4.6, {}, ""};
    std::vector<double> floor_ratio, double_ratio;
    for (int r = 0; r < runs; ++r) {
        fprintf(stderr, "bench: scaling: run %d of %d\n", r + 1, runs);
        std::vector<double> module_s, floor_s;
        for (size_t i = 0; i < trees.size(); ++i) {
            module_s.push_back(module(trees[i], "startup")["seconds"]);
            floor_s.push_back(floor_of(trees[i], logs[i])["seconds"]);
        }
        scaling.values.push_back(module_s.back() / module_s.front());
        double_ratio.push_back(module_s[1] / module_s.front());
        floor_ratio.push_back(floor_s.back() / floor_s.front());
    }
    spread f = spread_of(floor_ratio), d = spread_of(double_ratio);
    char note[200];
    snprintf(note, sizeof note, "2N / N %.2fx (%.2f-%.2f); the floor itself 4N / N %.2fx (%.2f-%.2f)", d.median,
             d.low, d.high, f.median, f.low, f.high);
    scaling.note = note;
    m->rows.push_back(scaling);
}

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
    for (const std::string &sub : subs)
        find_bundles(sub, bundles);
}

void measure_fullscan(const std::string &tree, int runs, measured *m)
{
    std::vector<std::string> bundles;
    for (const char *domain : {"local", "user"})
        for (const char *format : {"VST", "VST3"})
            find_bundles(tree + "/" + domain + "/Library/Audio/Plug-Ins/" + format, &bundles);
    const char *jobs_setting = getenv("VELK_SCAN_JOBS");
    int jobs = jobs_setting ? atoi(jobs_setting) : 8;
    jobs = std::clamp(jobs, 1, int(std::max(1u, std::thread::hardware_concurrency())));

    std::string prefs = s_work + "/fullscan-prefs";
    env_map env = {{"VELK_PREFS", prefs},
                   {"VELK_LOCAL_ROOT", tree + "/local"},
                   {"VELK_USER_ROOT", tree + "/user"},
                   {"VELK_AU_REGISTRY", tree + "/au-registry.json"},
                   {"VELK_RUNTIME_DIR", s_work + "/run"}};
    std::vector<std::string> scan = {s_bin + "/velkhost", "--yes", "--on-timeout", "skip", "scan", "full"};
    std::vector<std::string> probes = {s_bin + "/bench_floor", "probes",
                                       s_bin + "/Velk.app/Contents/Resources/VelkPlugInScanner",
                                       std::to_string(jobs)};
    probes.insert(probes.end(), bundles.begin(), bundles.end());
    std::filesystem::create_directories(prefs);
    run(scan, env, nullptr, true);   // a first scan lays out the preferences folder

    row full{"full scan", "x", "<= 1.3x", 1.3, {}, ""};
    std::vector<double> longest_share, against_longest;
    for (int r = 0; r < runs; ++r) {
        fprintf(stderr, "bench: full scan: run %d of %d\n", r + 1, runs);
        double start = now_seconds();
        if (run(scan, env, nullptr, true) != 0)
            fail("velkhost scan full failed");
        double seconds = now_seconds() - start;
        figures f = run_figures(probes, env);
        full.values.push_back(seconds / f["seconds"]);
        longest_share.push_back(f["longest"] / f["seconds"]);
        against_longest.push_back(seconds / std::max(f["seconds"], f["longest"]));
    }
    spread share = spread_of(longest_share), bound = spread_of(against_longest);
    char note[300];
    snprintf(note, sizeof note,
             "%zu probes, %d at once; the longest single probe alone takes %.2fx the floor; against the "
             "larger of the floor and that probe the scan takes %.2fx (%.2f-%.2f)",
             bundles.size(), jobs, share.median, bound.median, bound.low, bound.high);
    full.note = note;
    m->rows.push_back(full);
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

    char title[80];
    snprintf(title, sizeof title, "start-up over %ld folders", kLargeTreeFolders);
    row large{title, "x", "", 0, {}, ""};
    std::vector<double> module_s, floor_s, memory, records;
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
        large.values.push_back(fm["seconds"] / ff["seconds"]);
        module_s.push_back(fm["seconds"]);
        floor_s.push_back(ff["seconds"]);
        memory.push_back(fm["maxrss_kib"] / 1024.0);
        records.push_back(double(count_records(prefs + "/VST3s", ".vst3info")));
        folders = ff["folders"];
    }
    spread ms = spread_of(module_s), ws = spread_of(floor_s), mem = spread_of(memory), rec = spread_of(records);
    char note[400];
    snprintf(note, sizeof note,
             "start-up %.2f s (%.2f-%.2f) against a plain walk of %.0f folders %.2f s (%.2f-%.2f); peak memory "
             "%.2f MiB (%.2f-%.2f); records written %.0f (%.0f-%.0f) of %ld bundles",
             ms.median, ms.low, ms.high, folders, ws.median, ws.low, ws.high, mem.median, mem.low, mem.high,
             rec.median, rec.low, rec.high, kLargeTreeBundles);
    large.note = note;
    m->rows.push_back(large);
}

// --- output ------------------------------------------------------------------------------

void print_table(const measured &m, long n, int runs)
{
    printf("\nN = %ld, %d runs; each figure the median of the per-run ratios (min-max)\n\n", n, runs);
    printf("| figure | median | min-max | goal | met |\n|---|---|---|---|---|\n");
    for (const row &r : m.rows) {
        spread s = spread_of(r.values);
        bool memory = r.unit == " MiB";
        // A row without a goal is reported only.
        const char *met = r.goal_text.empty() ? "-" : s.median <= r.goal ? "yes" : "no";
        printf("| %s | %.2f%s | %.2f-%.2f%s | %s | %s |\n", r.figure.c_str(), s.median, memory ? " MiB" : "x",
               s.low, s.high, memory ? " MiB" : "x", r.goal_text.empty() ? "-" : r.goal_text.c_str(), met);
    }
    for (const row &r : m.rows)
        if (!r.note.empty())
            printf("\n%s: %s", r.figure.c_str(), r.note.c_str());
    printf("\n\nWhat each run did (counted in the run), and where the floor's time goes\n\n");
    printf("| run | folders listed | records read | reads of absent records | known-plug-ins parses "
           "| records written | deleted | floor: walk / read / parse / write / delete |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    for (const auto &[name, c] : m.work) {
        double total = 0;
        for (const auto &[part, seconds] : c.floor_parts)
            total += seconds;
        auto pct = [&](const char *part) { return total > 0 ? 100.0 * c.floor_parts.at(part) / total : 0.0; };
        printf("| %s | %ld | %ld | %ld | %ld | %ld | %ld | %.0f / %.0f / %.0f / %.0f / %.0f %% |\n", name.c_str(),
               c.counts.lists, c.counts.reads, c.counts.failed_reads, c.counts.parses, c.counts.writes,
               c.counts.deletes, pct("walk"), pct("read"), pct("parse"), pct("write"), pct("delete"));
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
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: bench_driver WORK N RUNS [FULLSCAN_TREE]\n");
        return 2;
    }
    s_bin = own_folder();
    s_work = std::filesystem::absolute(argv[1]).string();
    long n = atol(argv[2]);
    int runs = atoi(argv[3]);
    if (n < 10 || runs < 1)
        fail("N must be at least 10 and RUNS at least 1");
    std::filesystem::create_directories(s_work + "/run");

    measured m;
    std::vector<work_tree> trees;
    for (long scale : {1, 2, 4}) {
        fprintf(stderr, "bench: generating N=%ld\n", n * scale);
        trees.push_back(make_tree(n * scale));
    }
    measure_startup_rows(trees[0], runs, &m);
    measure_scaling(trees, runs, &m);
    measure_large_tree(runs, &m);
    if (argc == 5)
        measure_fullscan(argv[4], runs, &m);
    print_table(m, n, runs);
    return 0;
}
