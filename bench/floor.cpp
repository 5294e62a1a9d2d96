// The floor: the file-system work of a run, done by plain code.
//
// bench_floor replay LOG PREFS SCRATCH
//   Repeats the operations that a counting run logged (see countio.cpp), in
//   the run's order: every folder it listed is listed with readdir, every
//   file it opened to read is opened, read and closed (a known-plug-ins file
//   is parsed with pugixml instead), every record it put in place is written
//   once to a temporary file and renamed, every file it deleted is deleted.
//   Writes and deletes go to SCRATCH, a folder laid out like PREFS, so that
//   the real records stay as they are; a read finds a file written earlier
//   in the replay there, as the run found it in PREFS, and a read that failed
//   in the run looks there too (so PREFS may hold the records meanwhile).
//   Prints seconds=<total> walk= read= parse= write= delete=
//
// bench_floor once PARTS LOG PREFS SCRATCH
//   The least work that gives the run's result (iolog_once): each folder
//   listed once, each file that was there before the run read once, each
//   known-plug-ins file parsed once, each file that ends on disk written
//   once (a record of the usual size) to a temporary file and renamed, each
//   file that is gone at
//   the end deleted once. PARTS, a comma-separated list of walk, read,
//   parse, write and delete, picks which of them this floor holds; reads of
//   files outside PREFS (the AudioUnit registry) belong to the walk, as the
//   plug-ins' source beside the folders. Writes and deletions go to SCRATCH,
//   where a file the run replaced or deleted is laid out beforehand, untimed:
//   PREFS must show the state before the run, and is only read. Prints the figures of replay and the counts
//   lists= reads= parses= writes= deletes=
//
// bench_floor walk FOLDER
//   Lists FOLDER and every folder below it with readdir, links not followed,
//   and prints seconds=<total> folders=<folders listed>
//
// bench_floor probes SCANNER JOBS BUNDLE...
//   Runs the scanner's probe of each bundle alone, one after the other, as
//   the scanner runs it, and prints
//   seconds=<the larger of sum / JOBS and the longest probe> sum= longest= probes=
//   failed=<probes that did not exit 0> (with JOBS 1 seconds is the sum).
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
#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "iolog.h"

extern char **environ;

namespace {

double now_seconds()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// --- the plain operations -----------------------------------------------------

long list_folder(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return 0;
    long entries = 0;
    while (readdir(dir))
        ++entries;
    closedir(dir);
    return entries;
}

long read_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buffer[16384];
    long total = 0;
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        total += n;
    close(fd);
    return total;
}

bool parse_xml(const std::string &path)
{
    pugi::xml_document document;
    return bool(document.load_file(path.c_str()));
}

// A record of the size the module writes.
const std::string kRecord = [] {
    std::string r = "{\"plug_name\":\"Vintage Compressor\",\"manu_name\":\"Acme Audio\",\"juce_id\":"
                    "\"/tmp/velk-bench/local/Library/Audio/Plug-Ins/VST3/Acme Audio/Vintage Compressor.vst3\","
                    "\"category\":\"Fx|Dynamics\",\"plug_id\":-1412563252}";
    r.resize(300, ' ');
    return r;
}();

bool write_through_rename(const std::string &target)
{
    std::string temp = target + ".floor.tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, kRecord.data(), kRecord.size()) == ssize_t(kRecord.size());
    ok = close(fd) == 0 && ok;
    return ok && rename(temp.c_str(), target.c_str()) == 0;
}

// --- replay -------------------------------------------------------------------------

struct replay {
    std::string prefs, scratch;
    double walk = 0, read = 0, parse = 0, write = 0, erase = 0;
    std::set<std::string> written;
};

// The path in SCRATCH of a file below PREFS; other paths stay as they are.
std::string mirror_of(const replay &r, const std::string &path)
{
    if (path.compare(0, r.prefs.size() + 1, r.prefs + "/") != 0)
        return path;
    return r.scratch + path.substr(r.prefs.size());
}

void replay_op(replay &r, const io_op &op)
{
    std::string mirror = mirror_of(r, op.path);
    switch (op.kind) {
    case IO_LIST: {
        double start = now_seconds();
        list_folder(op.path);
        r.walk += now_seconds() - start;
        break;
    }
    case IO_READ:
    case IO_READ_FAILED: {
        // A read that failed in the run fails here too, in SCRATCH, whatever
        // PREFS holds now.
        const std::string &path = op.kind == IO_READ_FAILED || exists(mirror) ? mirror : op.path;
        double start = now_seconds();
        if (iolog_is_xml(path)) {
            parse_xml(path);
            r.parse += now_seconds() - start;
        } else {
            read_file(path);
            r.read += now_seconds() - start;
        }
        break;
    }
    case IO_WRITE: {
        // Every record once, however often the run wrote it.
        if (!r.written.insert(op.path).second)
            break;
        double start = now_seconds();
        if (!write_through_rename(mirror))
            fprintf(stderr, "bench_floor: could not write %s\n", mirror.c_str());
        r.write += now_seconds() - start;
        break;
    }
    case IO_DELETE: {
        if (!exists(mirror))
            write_through_rename(mirror);   // not timed: the file the run found
        double start = now_seconds();
        unlink(mirror.c_str());
        r.erase += now_seconds() - start;
        break;
    }
    }
}

// The run's log, and an empty SCRATCH with the record folders to write in.
bool begin_replay(const std::string &log, const std::string &prefs, const std::string &scratch,
                  std::vector<io_op> *ops, replay *r)
{
    r->prefs = prefs;
    r->scratch = scratch;
    if (!iolog_read(log, ops)) {
        fprintf(stderr, "bench_floor: cannot read %s\n", log.c_str());
        return false;
    }
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    for (const char *folder : {"VSTs", "VST3s", "AudioUnits"})
        std::filesystem::create_directories(scratch + "/" + folder, ec);
    return true;
}

int run_replay(const std::string &log, const std::string &prefs, const std::string &scratch)
{
    std::vector<io_op> ops;
    replay r;
    if (!begin_replay(log, prefs, scratch, &ops, &r))
        return 1;
    std::error_code ec;
    for (const io_op &op : ops)
        replay_op(r, op);
    std::filesystem::remove_all(scratch, ec);
    double total = r.walk + r.read + r.parse + r.write + r.erase;
    printf("seconds=%.6f walk=%.6f read=%.6f parse=%.6f write=%.6f delete=%.6f\n", total, r.walk, r.read,
           r.parse, r.write, r.erase);
    return 0;
}

// --- once ------------------------------------------------------------------------------

struct floor_parts {
    bool walk = false, read = false, parse = false, write = false, erase = false;
};

bool parse_parts(const std::string &text, floor_parts *parts)
{
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(pos, end - pos);
        if (part == "walk")
            parts->walk = true;
        else if (part == "read")
            parts->read = true;
        else if (part == "parse")
            parts->parse = true;
        else if (part == "write")
            parts->write = true;
        else if (part == "delete")
            parts->erase = true;
        else
            return false;
        pos = end + 1;
    }
    return true;
}

// One operation of the selection, with what it needs made beforehand.
struct once_step {
    io_op op;
    std::string mirror;
};

bool below(const std::string &path, const std::string &folder)
{
    return path.compare(0, folder.size() + 1, folder + "/") == 0;
}

bool wanted(const floor_parts &parts, const io_op &op, const std::string &prefs)
{
    switch (op.kind) {
    case IO_LIST: return parts.walk;
    case IO_READ:
        if (!below(op.path, prefs))
            return parts.walk;
        return iolog_is_xml(op.path) ? parts.parse : parts.read;
    case IO_WRITE: return parts.write;
    case IO_DELETE: return parts.erase;
    case IO_READ_FAILED: return false;
    }
    return false;
}

int run_once(const std::string &parts_text, const std::string &log, const std::string &prefs,
             const std::string &scratch)
{
    floor_parts parts;
    if (!parse_parts(parts_text, &parts)) {
        fprintf(stderr, "bench_floor: unknown parts %s\n", parts_text.c_str());
        return 2;
    }
    std::vector<io_op> ops;
    replay r;
    if (!begin_replay(log, prefs, scratch, &ops, &r))
        return 1;
    std::error_code ec;

    // Untimed: in SCRATCH each file that the run replaced or deleted, as the
    // run found it.
    std::vector<once_step> steps;
    for (const io_op &op : iolog_once(ops)) {
        if (!wanted(parts, op, prefs))
            continue;
        once_step step{op, mirror_of(r, op.path)};
        if ((op.kind == IO_WRITE || op.kind == IO_DELETE) && exists(op.path)) {
            std::filesystem::create_directories(std::filesystem::path(step.mirror).parent_path(), ec);
            write_through_rename(step.mirror);
        }
        steps.push_back(step);
    }

    io_counts counts;
    for (const once_step &step : steps) {
        const io_op &op = step.op;
        double start = now_seconds();
        switch (op.kind) {
        case IO_LIST:
            list_folder(op.path);
            r.walk += now_seconds() - start;
            counts.lists++;
            break;
        case IO_READ:
            if (iolog_is_xml(op.path)) {
                parse_xml(op.path);
                r.parse += now_seconds() - start;
                counts.parses++;
            } else {
                if (read_file(op.path) < 0)
                    fprintf(stderr, "bench_floor: could not read %s\n", op.path.c_str());
                if (below(op.path, prefs)) {
                    r.read += now_seconds() - start;
                    counts.reads++;
                } else {
                    r.walk += now_seconds() - start;
                }
            }
            break;
        case IO_WRITE:
            if (!write_through_rename(step.mirror))
                fprintf(stderr, "bench_floor: could not write %s\n", step.mirror.c_str());
            r.write += now_seconds() - start;
            counts.writes++;
            break;
        case IO_DELETE:
            unlink(step.mirror.c_str());
            r.erase += now_seconds() - start;
            counts.deletes++;
            break;
        case IO_READ_FAILED: break;
        }
    }
    std::filesystem::remove_all(scratch, ec);
    double total = r.walk + r.read + r.parse + r.write + r.erase;
    printf("seconds=%.6f walk=%.6f read=%.6f parse=%.6f write=%.6f delete=%.6f lists=%ld reads=%ld parses=%ld "
           "writes=%ld deletes=%ld\n",
           total, r.walk, r.read, r.parse, r.write, r.erase, counts.lists, counts.reads, counts.parses,
           counts.writes, counts.deletes);
    return 0;
}

// --- walk --------------------------------------------------------------------------

// The plainest walk: one opendir/readdir per folder, d_type to find the
// folders (a stat only where the file system gives no type).
long walk_folder(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return 0;
    std::vector<std::string> subs;
    while (const dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        bool folder = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            folder = fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (folder)
            subs.push_back(path + "/" + e->d_name);
    }
    closedir(dir);
    long folders = 1;
    for (const std::string &sub : subs)
        folders += walk_folder(sub);
    return folders;
}

int run_walk(const std::string &folder)
{
    double start = now_seconds();
    long folders = walk_folder(folder);
    double seconds = now_seconds() - start;
    printf("seconds=%.6f folders=%ld\n", seconds, folders);
    return folders > 0 ? 0 : 1;
}

// --- probes -------------------------------------------------------------------------

// The probes' environment as the scanner gives it: none of the host's
// variables, HOME and the XDG folders in a throwaway home, no leak report.
std::vector<std::string> probe_environment(const std::string &home)
{
    std::vector<std::string> env;
    std::string asan_options;
    for (char **e = environ; *e; ++e) {
        bool host_variable = strncmp(*e, "VELK_", 5) == 0 && strncmp(*e, "VELK_TEST_", 10) != 0;
        bool replaced = strncmp(*e, "HOME=", 5) == 0 || strncmp(*e, "XDG_", 4) == 0;
        if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
            asan_options = *e + 13;
        else if (!host_variable && !replaced)
            env.emplace_back(*e);
    }
    env.push_back("ASAN_OPTIONS=" + (asan_options.empty() ? std::string() : asan_options + ":") + "detect_leaks=0");
    env.push_back("HOME=" + home);
    env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
    env.push_back("XDG_DATA_HOME=" + home + "/.local/share");
    env.push_back("XDG_CACHE_HOME=" + home + "/.cache");
    env.push_back("XDG_STATE_HOME=" + home + "/.local/state");
    env.push_back("XDG_RUNTIME_DIR=" + home + "/.runtime");
    return env;
}

std::vector<char *> pointers_of(std::vector<std::string> &texts)
{
    std::vector<char *> pointers;
    for (std::string &t : texts)
        pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers;
}

// One probe as the scanner runs it: the same arguments, environment and
// working folder, a process group of its own, its report descriptor 3 a
// pipe that is drained until the probe closes it; then the probe is reaped.
bool run_probe(const std::string &scanner, const std::string &bundle, const std::string &home,
               std::vector<std::string> &env, double *seconds, bool *described)
{
    bool vst3 = bundle.size() > 5 && bundle.compare(bundle.size() - 5, 5, ".vst3") == 0;
    const char *memory = getenv("VELK_SCAN_MEMORY");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::vector<std::string> args = {scanner, "--probe", vst3 ? "vst3" : "vst", "--bundle", bundle, "--parent",
                                     std::to_string(long(getpid()))};
    // The scanner passes its bound on a probe's memory; without the setting
    // that is the scanner's own default, which the probe takes by itself.
    if (memory && *memory) {
        args.push_back("--memory");
        args.push_back(memory);
    }
    std::vector<char *> argv = pointers_of(args), envp = pointers_of(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    double start = now_seconds();
    pid_t pid = 0;
    int rc = posix_spawn(&pid, scanner.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    char buffer[4096];
    while (read(fds[0], buffer, sizeof buffer) > 0) {
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *seconds = now_seconds() - start;
    *described = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return true;
}

// Each probe alone, one after the other, in a throwaway home made for this
// run as the scanner makes one per scan.
int run_probes(const std::string &scanner, int jobs, const std::vector<std::string> &bundles)
{
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "velkfloor-XXXXXX").string();
    std::vector<char> home_text(pattern.begin(), pattern.end());
    home_text.push_back('\0');
    if (!mkdtemp(home_text.data())) {
        fprintf(stderr, "bench_floor: no home folder for the probes\n");
        return 1;
    }
    std::string home(home_text.data());
    std::vector<std::string> env = probe_environment(home);
    double sum = 0, longest = 0;
    long probes = 0, failed = 0;
    for (const std::string &bundle : bundles) {
        double seconds = 0;
        bool described = false;
        if (!run_probe(scanner, bundle, home, env, &seconds, &described)) {
            fprintf(stderr, "bench_floor: could not probe %s\n", bundle.c_str());
            continue;
        }
        sum += seconds;
        longest = std::max(longest, seconds);
        ++probes;
        failed += !described;
    }
    std::filesystem::remove_all(home, ec);
    long at_once = std::max(1L, std::min(long(jobs), probes));
    printf("seconds=%.6f sum=%.6f longest=%.6f probes=%ld failed=%ld\n", std::max(sum / double(at_once), longest),
           sum, longest, probes, failed);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "replay") == 0)
        return run_replay(argv[2], argv[3], argv[4]);
    if (argc == 6 && strcmp(argv[1], "once") == 0)
        return run_once(argv[2], argv[3], argv[4], argv[5]);
    if (argc == 3 && strcmp(argv[1], "walk") == 0)
        return run_walk(argv[2]);
    if (argc >= 4 && strcmp(argv[1], "probes") == 0)
        return run_probes(argv[2], atoi(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
    fprintf(stderr, "usage: bench_floor replay LOG PREFS SCRATCH | once PARTS LOG PREFS SCRATCH | walk FOLDER | probes SCANNER JOBS BUNDLE...\n");
    return 2;
}
