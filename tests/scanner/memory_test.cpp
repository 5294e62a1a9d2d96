// The scan's memory as a whole: eight plug-ins that touch all the memory
// they can get, probed at once, one of them through a child it forks. The
// probes together stay within the scan's bound (--total-memory), as the
// test weighs the scanner's whole process tree, each of them is blacklisted
// with its reason, and healthy plug-ins beside them are described.
//
// The test cannot eat the machine if the bound regresses: each fixture
// stops at VELK_TEST_HOG_MIB, and outside the sanitizer builds each probe
// has an address-space bound (--memory) under an RLIMIT_AS on the scanner
// itself, so that eight of them hold 4 GiB at the most.
#include "scanner_tree.h"

#include "contract/scanner_contract.h"

#include <rapidjson/document.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

using namespace scannertest;

namespace {

// VmRSS of one process in kB, from its status file; 0 when it is gone.
uint64_t rss_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6));
    }
    return 0;
}

// The resident memory of the process and everything below it, in MiB: the
// scanner, its probes and whatever their plug-ins forked, which all stay
// below the scanner (a subreaper, as each probe is).
double tree_mib(pid_t root)
{
    std::vector<pid_t> tree {root};
    uint64_t kb = 0;
    for (size_t i = 0; i < tree.size() && i < 10000; ++i) {
        kb += rss_kb(tree[i]);
        std::string tasks = "/proc/" + std::to_string(tree[i]) + "/task";
        DIR *dir = opendir(tasks.c_str());
        if (!dir)
            continue;
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream children(tasks + "/" + entry->d_name + "/children");
            long pid = 0;
            while (children >> pid)
                tree.push_back(pid_t(pid));
        }
        closedir(dir);
    }
    return double(kb) / 1024.0;
}

struct SampledRun {
    int status = -1;
    double peak_mib = 0;
};

// Runs the scanner with the options, under an RLIMIT_AS of limit_mib (0:
// none), and samples its tree until it ends.
SampledRun scan_sampled(const ScanTree &tree, const std::vector<std::string> &options,
                 const std::vector<std::string> &env, uint64_t limit_mib)
{
    std::vector<std::string> all_env = tree.scan_env();
    all_env.insert(all_env.end(), env.begin(), env.end());
    std::vector<std::string> argv = {scanner_path().string(), tree.folders.prefs.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    pid_t pid = fork();
    if (pid == 0) {
        for (const std::string &e : all_env)
            putenv(const_cast<char *>(e.c_str()));
        if (limit_mib > 0) {
            rlimit limit {rlim_t(limit_mib) << 20, rlim_t(limit_mib) << 20};
            setrlimit(RLIMIT_AS, &limit);
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        execv(args[0], args.data());
        _exit(127);
    }
    SampledRun run;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return run;
        }
        if (done < 0)
            return run;
        run.peak_mib = std::max(run.peak_mib, tree_mib(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

TEST(ScannerMemory, ProbesThatTakeAllTheMemoryTheyCanStayWithinTheScansBoundTogether)
{
    // A bound of 256 MiB, 32 MiB for each of 8 probes at once (fewer on a
    // machine of fewer cores, the same bound all the same); each fixture
    // would take 512 MiB, 4 GiB together.
    const int bound_mib = 256, hog_mib = 512;
    ScanTree tree;
    std::vector<fs::path> hogs;
    for (int i = 1; i <= 7; ++i)
        hogs.push_back(tree.add_vst("Hog" + std::to_string(i), fixture("Hog")));
    hogs.push_back(tree.add_vst("Hog8", fixture("HogFork")));
    tree.add_vst("TestEcho", fixture("TestEcho"));
    tree.add_vst("TestSynth", fixture("TestSynth"));

    std::vector<std::string> options = {"--full", "--total-memory", std::to_string(bound_mib)};
    uint64_t limit_mib = 0;
    if (!sanitized_build()) {
        options.insert(options.end(), {"--memory", std::to_string(hog_mib + 128)});
        limit_mib = 1024;
    }
    // A timeout far beyond what the fixtures take to reach the bound: a
    // fixture that nothing kills for its memory times out instead.
    SampledRun run = scan_sampled(tree, options,
                                  {"VELK_SCAN_JOBS=8", "VELK_SCAN_TIMEOUT=10",
                                   "VELK_TEST_HOG_MIB=" + std::to_string(hog_mib)},
                                  limit_mib);
    std::cout << "peak resident memory of the scanner's tree: " << run.peak_mib << " MiB (bound "
              << bound_mib << " MiB)\n";
    RecordProperty("peak_mib", int(run.peak_mib));
    ASSERT_EQ(run.status, 0);
    // Generous: the scanner itself comes on top, the probes grow between
    // two weighings and give their memory back only as they die. Measured
    // here: 330 to 560 MiB (500 to 600 under AddressSanitizer); without the
    // bound the tree holds 8 * 512 MiB.
    EXPECT_LT(run.peak_mib, 6.0 * bound_mib);

    KnownFile vst = tree.known("VST_Scanned_64.xml");
    EXPECT_NE(vst.find("TestEcho"), nullptr);
    EXPECT_NE(vst.find("TestSynth"), nullptr);
    std::set<std::string> blacklist(vst.blacklist.begin(), vst.blacklist.end());
    std::string notes = testsupport::read_file(tree.folders.prefs / kScannerBookkeepingFile);
    rapidjson::Document doc;
    doc.Parse(notes.c_str());
    ASSERT_TRUE(!doc.HasParseError() && doc.IsObject()) << notes;
    const std::regex reason("took more than [0-9]+ MiB of memory");
    for (const fs::path &hog : hogs) {
        SCOPED_TRACE(hog.string());
        EXPECT_EQ(blacklist.count(hog.string()), 1u);
        ASSERT_TRUE(doc.HasMember(hog.c_str()) && doc[hog.c_str()].IsObject()) << notes;
        const rapidjson::Value &entry = doc[hog.c_str()];
        ASSERT_TRUE(entry.HasMember(kNoteBlacklisted) && entry[kNoteBlacklisted].IsObject()) << notes;
        const rapidjson::Value &note = entry[kNoteBlacklisted];
        ASSERT_TRUE(note.HasMember(kNoteReason) && note.HasMember(kNoteDetail)) << notes;
        EXPECT_STREQ(note[kNoteReason].GetString(), kBlacklistReasonFailed);
        EXPECT_TRUE(std::regex_match(note[kNoteDetail].GetString(), reason)) << note[kNoteDetail].GetString();
    }
    EXPECT_EQ(blacklist.size(), hogs.size());
}
