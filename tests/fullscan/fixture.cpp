/*
 * Runs the module against a scripted scanner in a temporary host tree and records what it
 * announces. SetUp puts the folders and environment in place before the host and module load, then
 * registers the callbacks. A request runs on the test's thread; notifications, console lines and
 * dialogs come back through static callbacks that find the fixture in ctx and store under mu_.
 * on_notify also wakes cv_, on which the wait methods sleep, and the accessors hand out copies
 * taken under the same mutex. What the scanner did is read from files named after the script.
 */
#include "fixture.h"

#include <cstdlib>
#include <fstream>
#include <thread>

namespace fullscantest {

using namespace std::chrono_literals;

// Generous: a scan of the scripted scanner takes well under a second, but a
// loaded machine may be slow.
static constexpr auto kWait = 60s;

// The order matters: the environment must be set before host_init and ext_main run. The listener,
// console and dialogs are registered only afterwards, so what loading the module announces is not
// in the records.
void FullscanTest::SetUp()
{
    folders = testsupport::use_host_folders(tmp.path());
    setenv("VELK_APP", SCRIPTED_APP, 1);
    script = tmp / "script";
    setenv("SCRIPTED_SCANNER_SCRIPT", script.c_str(), 1);
    set_script("exit 0\n");
    host_init();
    ext_main(nullptr);
    host_application_set_listener(on_notify, this);
    host_set_console(on_console, this);
    dialog_provider_.showtext = on_showtext;
    dialog_provider_.ctx = this;
    host_set_dialogs(&dialog_provider_);
    set_attr("islib", 0);
    set_attr("vstscanmode", 0);
}

void FullscanTest::TearDown()
{
    // A supervisor still running would outlive the temporary folder.
    if (g_infullscan) {
        g_kill = 1;
        wait_complete();
    }
}

void FullscanTest::set_script(const std::string &text)
{
    testsupport::write_file(script, text);
}

void FullscanTest::use_missing_scanner()
{
    fs::path app = tmp / "Empty.app";
    testsupport::make_dirs(app / "Contents" / "Resources");
    setenv("VELK_APP", app.c_str(), 1);
}

void FullscanTest::set_attr(const char *name, long long value)
{
    object_attr_setlong(host_application(), gensym(name), value);
}

long long FullscanTest::attr(const char *name)
{
    return object_attr_getlong(host_application(), gensym(name));
}

void FullscanTest::answer_dialogs(long answer)
{
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = answer;
}

// wait_complete needs a count above this mark: with two completions heard so far, it waits for the
// third. Take the mark before the scan can start, or a fast scan may finish first and its
// completion be missed.
void FullscanTest::mark_request()
{
    std::lock_guard<std::mutex> lock(mu_);
    completes_before_request_ = completes_;
}

void FullscanTest::request(const atom *mode)
{
    mark_request();
    atom copy;
    if (mode)
        copy = *mode;
    // What fullscan() defers, run here, rather than fullscan() and a drain of
    // the main queue: a drain also runs what other threads queue meanwhile,
    // and on a busy machine the scan can end and queue its follow-up (the
    // import) before the drain is over, which the tests look at after.
    fullscan_imp(nullptr, nullptr, mode ? 1 : 0, mode ? &copy : nullptr);
}

void FullscanTest::request_symbol(const char *mode)
{
    atom a;
    atom_setsym(&a, gensym(mode));
    request(&a);
}

void FullscanTest::request_long(long long mode)
{
    atom a;
    atom_setlong(&a, mode);
    request(&a);
}

// Both phases share one deadline, so the whole wait is bounded by kWait. The lock is dropped
// before polling g_infullscan, leaving callbacks free to take mu_.
bool FullscanTest::wait_complete()
{
    auto deadline = Clock::now() + kWait;
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_until(lock, deadline, [this] { return completes_ > completes_before_request_; }))
            return false;
    }
    // The supervisor clears its running mark right after the last notification.
    while (g_infullscan && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return !g_infullscan;
}

// Counts over the whole log since SetUp, not since the last request, and repeats count too. A
// status already heard often enough returns at once, so after an earlier scan count must include
// that scan's entries.
bool FullscanTest::wait_status(const std::string &status, int count)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
        int seen = 0;
        for (const Status &s : log_)
            seen += s.status == status;
        return seen >= count;
    });
}

std::vector<Status> FullscanTest::log()
{
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
}

std::vector<std::string> FullscanTest::statuses()
{
    std::vector<std::string> names;
    for (const Status &s : log())
        names.push_back(s.status);
    return names;
}

// Only neighbours are merged: a, a, b, a becomes a, b, a.
std::vector<std::string> FullscanTest::course()
{
    std::vector<std::string> names;
    for (const std::string &s : statuses())
        if (names.empty() || names.back() != s)
            names.push_back(s);
    return names;
}

int FullscanTest::completes()
{
    std::lock_guard<std::mutex> lock(mu_);
    return completes_;
}

std::vector<Dialog> FullscanTest::dialogs()
{
    std::lock_guard<std::mutex> lock(mu_);
    return dialogs_;
}

std::vector<std::string> FullscanTest::console()
{
    std::lock_guard<std::mutex> lock(mu_);
    return console_;
}

// One line is counted per launch, and a missing file gives 0. Removing the file starts the count
// afresh, which lets a test look at one request at a time.
int FullscanTest::launches()
{
    std::ifstream in(script.string() + ".count");
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        n++;
    return n;
}

// Launches are numbered from 1, with one argument per line. A launch that left no file gives an
// empty list.
std::vector<std::string> FullscanTest::args(int launch)
{
    std::ifstream in(script.string() + ".args." + std::to_string(launch));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

long FullscanTest::pid(int launch)
{
    std::ifstream in(script.string() + ".pid." + std::to_string(launch));
    long value = 0;
    in >> value;
    return value;
}

void FullscanTest::on_notify(void *ctx, symbol *message, void *sender, void *data)
{
    (void)sender;
    auto *self = static_cast<FullscanTest *>(ctx);
    Status s;
    if (message == ps_scanstatus && data) {
        auto *d = static_cast<dictionary *>(data);
        symbol *none = gensym("");
        s.status = dictionary_getdefsym(d, ps_status, none)->name;
        // The default -2.0 marks a dictionary without a progress entry, distinct from the -1.0 the
        // broadcaster holds in that case.
        s.progress = dictionary_getdeffloat(d, ps_progress, -2.0);
        s.format = dictionary_getdefsym(d, gensym("format"), none)->name;
        s.current = dictionary_getdefsym(d, gensym("current"), none)->name;
    }
    s.at = Clock::now();
    {
        std::lock_guard<std::mutex> lock(self->mu_);
        // A scanstatus without a dictionary is still logged, with empty strings and progress 0.
        // Other messages store nothing but still wake the waiters, which recheck their condition.
        if (message == ps_scanstatus)
            self->log_.push_back(s);
        else if (message == ps_scanstatus_complete)
            self->completes_++;
    }
    self->cv_.notify_all();
}

void FullscanTest::on_console(void *ctx, const char *line)
{
    auto *self = static_cast<FullscanTest *>(ctx);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->console_.push_back(line);
}

long FullscanTest::on_showtext(void *ctx, const char *text, const char *question, long flags)
{
    auto *self = static_cast<FullscanTest *>(ctx);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->dialogs_.push_back({text, question, flags});
    return self->answer_;
}

void write_known_plugins(const fs::path &prefs)
{
    testsupport::write_file(prefs / "VST_Scanned_64.xml",
                            "<?xml version=\"1.0\"?>\n<KNOWNPLUGINS>\n"
                            "  <PLUGIN name=\"Foo\" format=\"VST\" category=\"Effect\" "
                            "manufacturer=\"Acme\" file=\"/plugins/Foo.vst\" uid=\"1a\"/>\n"
                            "</KNOWNPLUGINS>\n");
}

}  // namespace fullscantest
