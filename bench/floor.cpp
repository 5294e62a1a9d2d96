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
//   in the replay there, as the run found it in PREFS. Prints
//   seconds=<total> walk= read= parse= write= delete=
//
// bench_floor walk FOLDER
//   Lists FOLDER and every folder below it with readdir, links not followed,
//   and prints seconds=<total> folders=<folders listed>
//
// bench_floor probes SCANNER JOBS BUNDLE...
//   Runs the scanner's probe of each bundle alone, one after the other, and
//   prints seconds=<sum / probes at once> sum= longest= probes=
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
        const std::string &path = exists(mirror) ? mirror : op.path;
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

int run_replay(const std::string &log, const std::string &prefs, const std::string &scratch)
{
    std::vector<io_op> ops;
    if (!iolog_read(log, &ops)) {
        fprintf(stderr, "bench_floor: cannot read %s\n", log.c_str());
        return 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    for (const char *folder : {"VSTs", "VST3s", "AudioUnits"})
        std::filesystem::create_directories(scratch + "/" + folder, ec);
    replay r;
    r.prefs = prefs;
    r.scratch = scratch;
    for (const io_op &op : ops)
        replay_op(r, op);
    std::filesystem::remove_all(scratch, ec);
    double total = r.walk + r.read + r.parse + r.write + r.erase;
    printf("seconds=%.6f walk=%.6f read=%.6f parse=%.6f write=%.6f delete=%.6f\n", total, r.walk, r.read,
           r.parse, r.write, r.erase);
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

// One probe as the scanner runs it: its report descriptor 3 is a pipe that is
// drained until the probe closes it; then the probe is reaped.
bool run_probe(const std::string &scanner, const std::string &bundle, double *seconds)
{
    bool vst3 = bundle.size() > 5 && bundle.compare(bundle.size() - 5, 5, ".vst3") == 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::string parent = std::to_string(long(getpid()));
    std::vector<std::string> args = {scanner, "--probe", vst3 ? "vst3" : "vst", "--bundle", bundle,
                                     "--parent", parent};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    double start = now_seconds();
    pid_t pid = 0;
    int rc = posix_spawn(&pid, scanner.c_str(), &actions, nullptr, argv.data(), environ);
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
    return true;
}

int run_probes(const std::string &scanner, int jobs, const std::vector<std::string> &bundles)
{
    double sum = 0, longest = 0;
    long probes = 0;
    for (const std::string &bundle : bundles) {
        double seconds = 0;
        if (!run_probe(scanner, bundle, &seconds)) {
            fprintf(stderr, "bench_floor: could not probe %s\n", bundle.c_str());
            continue;
        }
        sum += seconds;
        longest = std::max(longest, seconds);
        ++probes;
    }
    long at_once = std::max(1L, std::min(long(jobs), probes));
    printf("seconds=%.6f sum=%.6f longest=%.6f probes=%ld\n", sum / double(at_once), sum, longest, probes);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "replay") == 0)
        return run_replay(argv[2], argv[3], argv[4]);
    if (argc == 3 && strcmp(argv[1], "walk") == 0)
        return run_walk(argv[2]);
    if (argc >= 4 && strcmp(argv[1], "probes") == 0)
        return run_probes(argv[2], atoi(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
    fprintf(stderr, "usage: bench_floor replay LOG PREFS SCRATCH | walk FOLDER | probes SCANNER JOBS BUNDLE...\n");
    return 2;
}
