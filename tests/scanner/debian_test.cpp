// End to end over Debian's plug-ins, whichever of them are installed, as a
// user meets them: no folder options, so velkhost takes the Linux plug-in
// folders (here named by LXVST_PATH, VST_PATH and VST3_PATH, Debian's own,
// with an empty home) through its view; then the start-up, a full scan and
// the listing. Every VST 2 shared object below /usr/lib/vst and
// /usr/lib/lxvst and every VST3 bundle of /usr/lib/vst3 must be in the view
// once, and the scanner's results are checked against what each plug-in says
// of itself through a path of the test's own: a minimal VST 2 loader in child
// processes, and the VST3 bundles' moduleinfo.json or the LV2 description
// that some packages ship beside them.
#include "scanner_tree.h"

#include "scanner/vst2abi.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

using namespace scannertest;
namespace fs = std::filesystem;

namespace {

const fs::path kVst2Folders[] = {"/usr/lib/vst", "/usr/lib/lxvst"};
const fs::path kVst3Folder = "/usr/lib/vst3";
// Some packages describe the same plug-ins for LV2 as well.
const fs::path kLv2Folder = "/usr/lib/lv2";

// Every .so below the VST 2 folders, linked folders followed; a file
// reached by two ways counts once (by its real path).
std::vector<fs::path> vst2_libraries()
{
    std::set<fs::path> found;
    for (const fs::path &folder : kVst2Folders) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::follow_directory_symlink, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code file_ec;
            if (it->path().extension() == ".so" && fs::is_regular_file(it->path(), file_ec))
                found.insert(fs::canonical(it->path(), file_ec));
        }
    }
    found.erase(fs::path());
    return {found.begin(), found.end()};
}

std::vector<fs::path> vst3_bundles()
{
    std::vector<fs::path> out;
    for (const std::string &name : testsupport::list_dir(kVst3Folder))
        if (fs::path(name).extension() == ".vst3" && fs::is_directory(kVst3Folder / name))
            out.push_back(kVst3Folder / name);
    return out;
}

// --- What a plug-in says of itself, loaded by the test ----------------------------
enum LoadState : char {
    LOAD_FAILED = 'n',     // dlopen refused it
    NO_ENTRY = 'x',        // loads, but has no entry point of its own
    NO_EFFECT = 'e',       // the entry point gave no VST 2 effect
    PLUGIN = 'p',          // a plug-in: the texts and numbers below
    TIMED_OUT = 't',       // the child did not end in time
    NO_REPORT = '?',       // the child ended without a word
};

// One child's report through its pipe: small enough to be written at once.
struct Report {
    char state = NO_REPORT;
    char name[512] = {0}, product[512] = {0}, vendor[512] = {0};
    int64_t category = 0;
    int32_t flags = 0, inputs = 0, outputs = 0;
    uint32_t unique_id = 0;
};
static_assert(sizeof(Report) <= PIPE_BUF, "one atomic write");

intptr_t version_only(vst2_effect *, int32_t opcode, int32_t, intptr_t, void *, float)
{
    return opcode == VST2_HOST_VERSION ? VST2_HOST_VERSION_ANSWER : 0;
}

// The symbol belongs to the library itself, not to one it depends on.
void *own_symbol(void *handle, const char *name, const fs::path &library)
{
    void *symbol = dlsym(handle, name);
    Dl_info info {};
    std::error_code ec;
    if (!symbol || !dladdr(symbol, &info) || !info.dli_fname ||
        fs::canonical(info.dli_fname, ec) != fs::canonical(library, ec))
        return nullptr;
    return symbol;
}

void ask_text(vst2_effect *effect, int32_t opcode, char (&text)[512])
{
    memset(text, 0, sizeof text);
    effect->dispatcher(effect, opcode, 0, 0, text, 0.0f);
    text[sizeof text - 1] = '\0';
}

Report load_vst2(const fs::path &library)
{
    Report r;
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        r.state = LOAD_FAILED;
        return r;
    }
    void *symbol = own_symbol(handle, "VSTPluginMain", library);
    if (!symbol)
        symbol = own_symbol(handle, "main", library);
    if (!symbol) {
        r.state = NO_ENTRY;
        return r;
    }
    vst2_entry entry = nullptr;
    memcpy(&entry, &symbol, sizeof entry);
    vst2_effect *effect = entry(version_only);
    if (!effect || effect->magic != VST2_MAGIC || !effect->dispatcher) {
        r.state = NO_EFFECT;
        return r;
    }
    ask_text(effect, VST2_EFF_GET_EFFECT_NAME, r.name);
    ask_text(effect, VST2_EFF_GET_PRODUCT_STRING, r.product);
    ask_text(effect, VST2_EFF_GET_VENDOR_STRING, r.vendor);
    r.category = effect->dispatcher(effect, VST2_EFF_GET_PLUG_CATEGORY, 0, 0, nullptr, 0.0f);
    r.flags = effect->flags;
    r.inputs = effect->num_inputs;
    r.outputs = effect->num_outputs;
    r.unique_id = uint32_t(effect->unique_id);
    r.state = PLUGIN;
    return r;
}

// A VST3 binary loads and exports its factory (which is not called).
Report load_vst3(const fs::path &library)
{
    Report r;
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    r.state = !handle ? LOAD_FAILED : own_symbol(handle, "GetPluginFactory", library) ? PLUGIN : NO_ENTRY;
    return r;
}

struct Child {
    pid_t pid;
    int fd;
    size_t index;
    std::chrono::steady_clock::time_point started;
};

// Loads each library in a child process of its own (its own process group,
// HOME in the test's folder, output thrown away), a few at once. A child
// that outlives the time limit is killed with its group.
std::vector<Report> load_in_children(const std::vector<fs::path> &libraries, bool vst3, const fs::path &home)
{
    const size_t at_once = 8;
    const auto limit = std::chrono::seconds(60);
    std::vector<Report> reports(libraries.size());
    std::vector<Child> running;
    size_t next = 0;
    while (next < libraries.size() || !running.empty()) {
        while (next < libraries.size() && running.size() < at_once) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0)
                break;
            pid_t pid = fork();
            if (pid == 0) {
                setpgid(0, 0);
                int null_fd = open("/dev/null", O_RDWR);
                dup2(null_fd, 0);
                dup2(null_fd, 1);
                dup2(null_fd, 2);
                setenv("HOME", home.c_str(), 1);
                Report r = vst3 ? load_vst3(libraries[next]) : load_vst2(libraries[next]);
                _exit(write(fds[1], &r, sizeof r) == ssize_t(sizeof r) ? 0 : 1);
            }
            close(fds[1]);
            if (pid < 0) {
                close(fds[0]);
                break;
            }
            fcntl(fds[0], F_SETFL, O_NONBLOCK);
            running.push_back({pid, fds[0], next++, std::chrono::steady_clock::now()});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::erase_if(running, [&](const Child &c) {
            bool late = std::chrono::steady_clock::now() - c.started > limit;
            if (late)
                kill(-c.pid, SIGKILL);
            if (waitpid(c.pid, nullptr, late ? 0 : WNOHANG) != c.pid)
                return false;
            Report r;
            if (late)
                r.state = TIMED_OUT;
            else if (read(c.fd, &r, sizeof r) != ssize_t(sizeof r))
                r.state = NO_REPORT;
            reports[c.index] = r;
            close(c.fd);
            return true;
        });
    }
    return reports;
}

// --- The documented names, worked out afresh ------------------------------------
std::string trimmed(const std::string &text)
{
    size_t start = text.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string::npos)
        return std::string();
    return text.substr(start, text.find_last_not_of(" \t\r\n\v\f") + 1 - start);
}

// A name that fills the 32-byte field and that the product string continues
// is taken from the product, less a closing tag in brackets. Debian's
// plug-ins cut none inside a character, so that rule is not needed here.
std::string expected_vst2_name(const Report &r, const std::string &bundle_name, bool *lengthened)
{
    std::string raw = r.name, product = r.product, name = trimmed(raw);
    *lengthened = false;
    size_t at = product.find(name);
    if (raw.size() >= VST2_NAME_FIELD - 1 && !name.empty() && at != std::string::npos &&
        product.size() > at + name.size()) {
        std::string longer = trimmed(product.substr(at));
        size_t tag = longer.rfind('[');
        if (longer.ends_with(']') && tag != std::string::npos && tag > 0)
            longer = trimmed(longer.substr(0, tag));
        if (longer.size() > name.size() && longer.starts_with(name)) {
            name = longer;
            *lengthened = true;
        }
    }
    if (name.empty())
        name = !product.empty() ? product : bundle_name;
    return name;
}

std::string category_word(int64_t code)
{
    static const std::map<int64_t, const char *> words = {
        {VST2_CATEGORY_UNKNOWN, "Unknown"},         {VST2_CATEGORY_EFFECT, "Effect"},
        {VST2_CATEGORY_SYNTH, "Synth"},             {VST2_CATEGORY_ANALYSIS, "Analysis"},
        {VST2_CATEGORY_MASTERING, "Mastering"},     {VST2_CATEGORY_SPACIALIZER, "Spacializer"},
        {VST2_CATEGORY_ROOMFX, "RoomFx"},           {VST2_CATEGORY_SURROUNDFX, "SurroundFx"},
        {VST2_CATEGORY_RESTORATION, "Restoration"}, {VST2_CATEGORY_OFFLINE, "OfflineProcess"},
        {VST2_CATEGORY_SHELL, "Shell"},             {VST2_CATEGORY_GENERATOR, "Generator"},
    };
    auto found = words.find(code);
    return found == words.end() ? "Unknown" : found->second;
}

std::string hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%x", value);
    return text;
}

// The record name the import gives each PLUGIN of one file (as listed): its
// name, with its category when plug-ins of that name differ in category,
// '|' made '_' then; '/', '\' and ':' escaped.
std::set<std::string> record_names(const std::vector<std::pair<std::string, std::string>> &name_category)
{
    std::map<std::string, std::set<std::string>> categories;
    std::map<std::string, int> counts;
    for (const auto &[name, category] : name_category) {
        counts[name]++;
        categories[name].insert(category);
    }
    std::set<std::string> out;
    for (const auto &[name, category] : name_category) {
        std::string base = name;
        if (counts[name] >= 2 && categories[name].size() >= 2) {
            base += "_" + category;
            std::replace(base.begin(), base.end(), '|', '_');
        }
        std::string escaped;
        for (char c : base)
            escaped += c == '/' ? "&#47;" : c == '\\' ? "&#92;" : c == ':' ? "&#58;" : std::string(1, c);
        out.insert(escaped);
    }
    return out;
}

// The plug-ins of one format in velkhost's view of the Linux folders: each
// bundle's path, as the records name it, and the real path it stands for (a
// VST 2 bundle's library, a VST3 bundle itself).
std::map<std::string, fs::path> view_plugins(const fs::path &format_folder, const std::string &extension)
{
    std::map<std::string, fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(format_folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().extension() != extension)
            continue;
        it.disable_recursion_pending();
        // A VST 2 bundle links its library; a VST 3 bundle, its Contents.
        const bool vst2 = extension == ".vst";
        fs::path target = vst2 ? it->path() / "Contents/x86_64-linux" / (it->path().stem().string() + ".so")
                               : it->path() / "Contents";
        std::error_code target_ec;
        target = fs::canonical(target, target_ec);
        out[it->path().string()] = vst2 ? target : target.parent_path();
    }
    return out;
}

template <typename Map>
std::multiset<fs::path> targets_of(const Map &plugins)
{
    std::multiset<fs::path> out;
    for (const auto &entry : plugins)
        out.insert(entry.second);
    return out;
}

// Name, maker and main audio ports (side chains left out) as a plug-in's
// LV2 description, shipped beside its VST3 bundle by some packages, gives
// them.
struct Lv2Info {
    std::string name, maker;
    int audio_inputs = 0, audio_outputs = 0;
};
// The quoted text after the first key at or after from; empty when none.
std::string quoted_after(const std::string &text, const std::string &key, size_t from = 0)
{
    size_t at = text.find(key + " \"", from);
    if (at == std::string::npos)
        return std::string();
    size_t start = at + key.size() + 2;
    size_t end = text.find('"', start);
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// Each port is a "[ ... ]" block; an audio one says lv2:AudioPort in it.
void count_audio_ports(const std::string &ttl, Lv2Info *info)
{
    for (size_t at = ttl.find("lv2:AudioPort"); at != std::string::npos;
         at = ttl.find("lv2:AudioPort", at + 1)) {
        size_t start = ttl.rfind('[', at), end = ttl.find(']', at);
        if (start == std::string::npos || end == std::string::npos)
            continue;
        std::string port = ttl.substr(start, end - start);
        if (port.find("lv2:isSideChain") != std::string::npos)
            continue;
        info->audio_inputs += port.find("lv2:InputPort") != std::string::npos;
        info->audio_outputs += port.find("lv2:OutputPort") != std::string::npos;
    }
}

bool lv2_info(const std::string &base, Lv2Info *info)
{
    fs::path ttl_file = kLv2Folder / (base + ".lv2") / (base + "_dsp.ttl");
    if (!fs::is_regular_file(ttl_file))
        return false;
    std::string ttl = testsupport::read_file(ttl_file);
    size_t maintainer = ttl.find("doap:maintainer");
    if (maintainer == std::string::npos)
        return false;
    info->name = quoted_after(ttl, "doap:name");
    info->maker = quoted_after(ttl, "foaf:name", maintainer);
    count_audio_ports(ttl, info);
    return !info->name.empty() && !info->maker.empty();
}

// The audio classes a VST3 bundle's moduleinfo.json describes: name, its
// '|'-joined sub-categories and vendor; false without a readable file.
struct Vst3Class {
    std::string name, category, vendor;
    auto operator<=>(const Vst3Class &) const = default;
};
std::string member_text(const rapidjson::Value &object, const char *key)
{
    auto it = object.IsObject() ? object.FindMember(key) : object.MemberEnd();
    return it != object.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
}
bool moduleinfo_classes(const fs::path &bundle, std::multiset<Vst3Class> *classes, std::string *vendor)
{
    fs::path info = bundle / "Contents/Resources/moduleinfo.json";
    if (!fs::exists(info))
        return false;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag>(
        testsupport::read_file(info).c_str());
    if (doc.HasParseError() || !doc.IsObject())
        return false;
    auto factory = doc.FindMember("Factory Info");
    *vendor = factory != doc.MemberEnd() ? member_text(factory->value, "Vendor") : "";
    auto list = doc.FindMember("Classes");
    if (list == doc.MemberEnd() || !list->value.IsArray())
        return true;
    for (const auto &cls : list->value.GetArray()) {
        if (member_text(cls, "Category") != "Audio Module Class")
            continue;
        std::string category;
        auto sub = cls.FindMember("Sub Categories");
        if (sub != cls.MemberEnd() && sub->value.IsString())
            category = sub->value.GetString();
        else if (sub != cls.MemberEnd() && sub->value.IsArray())
            for (const auto &word : sub->value.GetArray())
                if (word.IsString())
                    category += (category.empty() ? "" : "|") + std::string(word.GetString());
        std::string class_vendor = member_text(cls, "Vendor");
        classes->insert({member_text(cls, "Name"), category, class_vendor.empty() ? *vendor : class_vendor});
    }
    return true;
}

// One plug-in of the collection as the view presents it.
struct Laid {
    fs::path library;
    Report report;
    std::string expected_name;
    bool lengthened = false;
};

}  // namespace

TEST(ScannerDebianPlugins, FullScanThroughVelkhostMatchesWhatEachPluginReports)
{
    std::vector<fs::path> vst2_files = vst2_libraries();
    std::vector<fs::path> vst3_dirs = vst3_bundles();
    if (std::string why = testsupport::debian_plugins_missing(!vst2_files.empty() || !vst3_dirs.empty()); !why.empty())
        SKIP_FOR_MISSING_FIXTURE(why);
    ASSERT_TRUE(fs::exists(testsupport::velkhost_path())) << "velkhost is not built";

    ScanTree tree;
    fs::path load_home = tree.tmp / "load-home";
    fs::create_directories(load_home);
    // No folder options: the roots are velkhost's defaults, the view of the
    // Linux folders, which here are Debian's alone.
    testsupport::ScopedVariable no_local("VELK_LOCAL_ROOT", nullptr), no_user("VELK_USER_ROOT", nullptr),
        home("HOME", tree.home.c_str()), lxvst("LXVST_PATH", "/usr/lib/lxvst"), vst_path("VST_PATH", "/usr/lib/vst"),
        vst3_path("VST3_PATH", kVst3Folder.c_str());

    auto startup = testsupport::run(testsupport::velkhost_command({"startup"}), tree.scan_env(8, 60));
    ASSERT_EQ(startup.status, 0) << startup.err;
    const fs::path view = tree.folders.prefs / "LinuxPlugIns/local/Library/Audio/Plug-Ins";
    const std::map<std::string, fs::path> view_vst = view_plugins(view / "VST", ".vst");
    const std::map<std::string, fs::path> vst3 = view_plugins(view / "VST3", ".vst3");   // bundle -> Debian's
    // Every installed plug-in is in the view, once.
    EXPECT_EQ(targets_of(view_vst), std::multiset<fs::path>(vst2_files.begin(), vst2_files.end()));
    std::multiset<fs::path> debian_vst3;
    for (const fs::path &bundle : vst3_dirs)
        debian_vst3.insert(fs::canonical(bundle));
    EXPECT_EQ(targets_of(vst3), debian_vst3);
    // The start-up recorded each of them from its bundle's name.
    EXPECT_EQ(testsupport::list_dir(tree.folders.prefs / "VSTs").size(), view_vst.size());
    EXPECT_EQ(testsupport::list_dir(tree.folders.prefs / "VST3s").size(), vst3.size());

    // VST 2: what each library says, by the bundle the view gives it.
    std::vector<Report> vst2_reports = load_in_children(vst2_files, false, load_home);
    std::map<fs::path, Report> report_of;
    for (size_t i = 0; i < vst2_files.size(); ++i)
        report_of[vst2_files[i]] = vst2_reports[i];
    std::map<std::string, Laid> vst2;   // bundle path -> plug-in
    for (const auto &[bundle, library] : view_vst) {
        Laid laid {library, report_of[library], "", false};
        if (laid.report.state == PLUGIN)
            laid.expected_name = expected_vst2_name(laid.report, fs::path(bundle).stem().string(), &laid.lengthened);
        vst2[bundle] = laid;
    }

    // VST3: the bundles' binaries loaded only to see that they load.
    std::vector<fs::path> vst3_binaries;
    for (const auto &[bundle, debian] : vst3)
        vst3_binaries.push_back(debian / "Contents/x86_64-linux" / (debian.stem().string() + ".so"));
    std::vector<Report> vst3_reports = load_in_children(vst3_binaries, true, load_home);
    std::map<std::string, Report> vst3_load;
    size_t next_vst3 = 0;
    for (const auto &[bundle, debian] : vst3)
        vst3_load[bundle] = vst3_reports[next_vst3++];

    auto scan = testsupport::run(testsupport::velkhost_command({"--yes", "scan", "full"}), tree.scan_env(8, 60));
    ASSERT_EQ(scan.status, 0) << scan.err;
    KnownFile vst = tree.known("VST_Scanned_64.xml");
    KnownFile vst3_known = tree.known("VST3_Scanned_64.xml");

    // --- VST 2 --------------------------------------------------------------------
    // Nothing that loads fine is blacklisted; what cannot load is.
    std::set<std::string> blacklisted(vst.blacklist.begin(), vst.blacklist.end());
    size_t plugins = 0, lengthened = 0, disambiguated = 0;
    for (const auto &[bundle, laid] : vst2) {
        SCOPED_TRACE(bundle + " -> " + laid.library.string());
        char state = laid.report.state;
        if (state == PLUGIN || state == NO_ENTRY) {
            EXPECT_FALSE(blacklisted.count(bundle)) << "loads fine through the test's own loader";
        } else if (state == LOAD_FAILED || state == NO_EFFECT) {
            EXPECT_TRUE(blacklisted.count(bundle)) << "state " << state;
        }
        plugins += state == PLUGIN;
        lengthened += laid.lengthened;
    }
    std::map<std::pair<std::string, std::string>, int> expected_pairs;
    for (const auto &[bundle, laid] : vst2)
        if (laid.report.state == PLUGIN) {
            bool synth = (laid.report.flags & VST2_FLAG_IS_SYNTH) || laid.report.category == VST2_CATEGORY_SYNTH;
            expected_pairs[{laid.expected_name, synth ? "Synth" : category_word(laid.report.category)}]++;
        }

    std::set<std::string> described;
    std::vector<std::pair<std::string, std::string>> vst_pairs;
    for (const Attrs &p : vst.plugins) {
        SCOPED_TRACE(p.at("file"));
        ASSERT_TRUE(vst2.count(p.at("file"))) << "a record of no plug-in of the view";
        const Laid &laid = vst2.at(p.at("file"));
        const Report &r = laid.report;
        ASSERT_EQ(r.state, PLUGIN) << "the test's own loader found no plug-in in " << laid.library;
        EXPECT_TRUE(described.insert(p.at("file")).second) << "described twice";

        bool synth = (r.flags & VST2_FLAG_IS_SYNTH) || r.category == VST2_CATEGORY_SYNTH;
        std::string category = synth ? "Synth" : category_word(r.category);
        const std::string &name = p.at("name");
        if (expected_pairs[{laid.expected_name, category}] == 1) {
            EXPECT_EQ(name, laid.expected_name);
            EXPECT_EQ(p.count("probedName"), 0u);
        } else {
            ++disambiguated;
            EXPECT_EQ(p.count("probedName") ? p.at("probedName") : "", laid.expected_name);
            EXPECT_TRUE(name.starts_with(laid.expected_name + " (") && name.ends_with(")")) << name;
        }
        std::string product = r.product;
        std::string descriptive = p.count("descriptiveName") ? p.at("descriptiveName") : name;
        EXPECT_EQ(descriptive, product.empty() ? laid.expected_name : product);
        EXPECT_EQ(p.at("manufacturer"), std::string(r.vendor));
        EXPECT_EQ(p.at("category"), category);
        EXPECT_EQ(p.at("isInstrument"), synth ? "1" : "0");
        EXPECT_EQ(p.at("numInputs"), std::to_string(r.inputs));
        EXPECT_EQ(p.at("numOutputs"), std::to_string(r.outputs));
        EXPECT_EQ(p.at("uniqueId"), hex(r.unique_id));
        EXPECT_EQ(p.at("uid"), hex(r.unique_id));
        vst_pairs.push_back({name, category});
    }
    EXPECT_EQ(described.size(), plugins) << "every plug-in is described";

    // --- VST3 ---------------------------------------------------------------------------
    std::map<std::string, std::multiset<Vst3Class>> vst3_found;
    std::vector<std::pair<std::string, std::string>> vst3_pairs;
    std::set<std::pair<std::string, std::string>> vst3_ids;
    std::map<std::pair<std::string, std::string>, int> vst3_probed_pairs;
    for (const Attrs &p : vst3_known.plugins)
        vst3_probed_pairs[{p.count("probedName") ? p.at("probedName") : p.at("name"), p.at("category")}]++;
    for (const Attrs &p : vst3_known.plugins) {
        SCOPED_TRACE(p.at("file"));
        ASSERT_TRUE(vst3.count(p.at("file"))) << "a record of no bundle of the view";
        std::string probed = p.count("probedName") ? p.at("probedName") : p.at("name");
        if (vst3_probed_pairs[{probed, p.at("category")}] > 1) {
            ++disambiguated;
            EXPECT_TRUE(p.at("name").starts_with(probed + " (") && p.at("name").ends_with(")")) << p.at("name");
        } else {
            EXPECT_EQ(p.count("probedName"), 0u);
        }
        vst3_found[p.at("file")].insert({probed, p.at("category"), p.at("manufacturer")});
        EXPECT_EQ(p.at("isInstrument"), p.at("category").find("Instrument") != std::string::npos ? "1" : "0");
        vst3_pairs.push_back({p.at("name"), p.at("category")});
        vst3_ids.insert({p.at("file"), p.at("uid")});
    }
    EXPECT_EQ(vst3_ids.size(), vst3_known.plugins.size()) << "one record per class";
    size_t vst3_checked = 0;
    for (const auto &[bundle, debian] : vst3) {
        SCOPED_TRACE(bundle);
        std::multiset<Vst3Class> classes;
        std::string vendor;
        if (moduleinfo_classes(debian, &classes, &vendor)) {
            ++vst3_checked;
            EXPECT_EQ(vst3_found[bundle], classes);
            EXPECT_EQ(std::count(vst3_known.blacklist.begin(), vst3_known.blacklist.end(), bundle), 0);
        }
        Lv2Info lv2;
        if (lv2_info(debian.stem().string(), &lv2)) {
            ++vst3_checked;
            std::vector<const Attrs *> records;
            for (const Attrs &p : vst3_known.plugins)
                if (p.at("file") == bundle)
                    records.push_back(&p);
            ASSERT_EQ(records.size(), 1u);
            const Attrs &p = *records.front();
            EXPECT_EQ(p.count("probedName") ? p.at("probedName") : p.at("name"), lv2.name);
            EXPECT_EQ(p.at("manufacturer"), lv2.maker);
            // The main buses of the plug-in's component are its LV2 audio ports.
            EXPECT_GT(lv2.audio_outputs, 0);
            EXPECT_EQ(p.at("numInputs"), std::to_string(lv2.audio_inputs));
            EXPECT_EQ(p.at("numOutputs"), std::to_string(lv2.audio_outputs));
        }
        if (vst3_load.at(bundle).state == PLUGIN) {
            EXPECT_EQ(std::count(vst3_known.blacklist.begin(), vst3_known.blacklist.end(), bundle), 0);
            EXPECT_FALSE(vst3_found[bundle].empty()) << "a bundle that loads and has a factory is described";
        }
    }

    // --- The host's lists: one record per plug-in, under the documented names ------------
    std::set<std::string> listed_vst = listed({"list", "vst"}, "plug_vst");
    std::set<std::string> listed_vst3 = listed({"list", "vst3"}, "plug_vst3");
    EXPECT_EQ(listed_vst, record_names(vst_pairs));
    EXPECT_EQ(listed_vst.size(), plugins);
    EXPECT_EQ(listed_vst3, record_names(vst3_pairs));
    EXPECT_EQ(listed_vst3.size(), vst3_known.plugins.size());
    std::set<std::string> instruments = listed({"list", "vst", "instruments"}, "plug_vst");
    std::set<std::string> effects = listed({"list", "vst", "effects"}, "plug_vst");
    size_t synths = 0;
    for (const auto &[name, category] : vst_pairs)
        synths += is_instrument(category);
    EXPECT_EQ(instruments.size(), synths);
    EXPECT_EQ(instruments.size() + effects.size(), listed_vst.size());

    std::cout << "Debian collection: VST 2 libraries " << vst2_files.size() << ", plug-ins " << plugins
              << ", described " << vst.plugins.size() << ", blacklisted " << vst.blacklist.size() << ", listed "
              << listed_vst.size() << ", names lengthened " << lengthened
              << "; VST3 bundles " << vst3_dirs.size() << ", described " << vst3_known.plugins.size()
              << " (checked against moduleinfo.json or LV2: " << vst3_checked << "), blacklisted "
              << vst3_known.blacklist.size() << ", listed " << listed_vst3.size() << "; names made distinct "
              << disambiguated << std::endl;
}
