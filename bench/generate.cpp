// bench_generate ROOT N
// bench_generate --linux ROOT N
// bench_generate --folders ROOT FOLDERS BUNDLES
//
// Makes the benchmark's work in ROOT, an empty folder: N VST and N VST3
// bundles in vendor folders of the local and user domains, an AudioUnit
// registry of N/2 components, and the scanner's three known-plug-ins files
// listing every plug-in, in ROOT/prefs. Bundles are empty folders: the fast
// scan never looks inside one.
//
// Names are made to exercise the record naming: groups of three plug-ins of
// different vendors share one name (with distinct categories, as a scanner
// reports them), names are shared across the formats, some names are not
// ASCII, some reported names hold '/', ':' or '|' and differ from their
// bundle's file name, categories are joined with '|', a few bundles sit in
// the top plug-in folder or one folder deeper, and a few AudioUnits belong
// to a manufacturer that the module passes over.
//
// Within one format a shared name never repeats a category and AudioUnits of
// one name never share a type word, so that after one start-up the records
// are stable and a second start-up writes nothing: the warm figure then
// measures keeping records, not rewriting them.
//
// With --linux it makes N bare VST 2 libraries instead, laid out as Linux
// hosts find them, in the vendor folders above (the user domain's vendors in
// ROOT/home/.lxvst, the others in ROOT/linux/lxvst or ROOT/linux/vst), each
// an empty file: a start-up reads no library. Beside them ROOT/wrapped holds
// the same libraries wrapped as bundles of the local and user domains, laid
// out as the view of the Linux folders lays them out; ROOT/linux/vst3 is an
// empty folder.
//
// With --folders it makes one large tree instead, plug-in folders that hold
// sample libraries: FOLDERS folders below ROOT/local/Library/Audio/Plug-Ins/
// VST3 (vendors, their libraries, and the libraries' sets), with BUNDLES
// empty VST3 bundles spread evenly over the sets in the order they are made,
// and an empty ROOT/prefs. Nothing else: no files, no registry, no
// known-plug-ins files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char *const kAdjectives[] = {
    "Vintage", "Analog", "Deep", "Bright", "Warm", "Crystal", "Dark", "Smooth", "Punchy", "Wide",
    "Tiny", "Grand", "Silver", "Golden", "Electric", "Liquid", "Frozen", "Solar", "Lunar", "Urban",
    "Äther", "Schöne", "Mañana", "Ljós", "Мягкий", "和音", "Ελαφρύ", "Café", "Naïve", "Søt",
    "Hyper", "Micro", "Macro", "Retro", "Neo", "Quantum", "Velvet", "Iron", "Glass", "Paper",
};
const char *const kNouns[] = {
    "Compressor", "Reverb", "Delay", "Chorus", "Flanger", "Phaser", "Limiter", "Gate", "Saturator",
    "Exciter", "Filter", "Equalizer", "Synth", "Sampler", "Piano", "Organ", "Strings", "Pad",
    "Bass", "Drums", "Vocoder", "Tuner", "Analyzer", "Meter", "Panner", "Widener", "Echo",
    "Tremolo", "Vibrato", "Distortion", "Bitcrusher", "Granulator", "Looper", "Arpeggiator",
    "Sequencer", "Harmonizer", "Transient", "Deesser", "Expander", "Ducker", "Clipper", "Console",
    "Tape", "Tube", "Spring", "Plate", "Room", "Hall", "Shimmer", "Glitch",
};
const char *const kSharedNames[] = {
    "Compressor", "Reverb", "Delay", "EQ", "Limiter", "Chorus", "Synth", "Piano", "Drums",
    "Bass", "Gate", "Filter", "Saturation", "Tuner", "Analyzer", "Vocoder", "Phaser", "Flanger",
    "Échantillonneur", "Hall",
};
const char *const kVendorWords[] = {
    "Acme", "Blue Cat", "Sonic", "Waveform", "Klang", "Nebula", "Orbit", "Pulse", "Quartz",
    "Resonance", "Signal", "Tonal", "Vertex", "Zenith", "Arcadia", "Boreal", "Cobalt", "Delta",
    "Ember", "Fjord", "Sønik", "Ströme", "Audiología", "Звук", "音響", "Harmonic", "Ivory",
    "Jade", "Kinetic", "Lumen", "Mosaic", "Nimbus", "Onyx", "Prism", "Quill", "Raven", "Sable",
    "Tundra", "Umbra", "Vesta", "Willow", "Xenon", "Yonder", "Zephyr", "Atlas", "Beacon",
    "Cipher", "Dune", "Echo Park", "Flux",
};
const char *const kVendorTails[] = {
    "Audio", "Labs", "Sound", "DSP", "Instruments", "Works", "Systems", "Devices", "Studio",
    "Music", "Digital", "Analog", "Research", "Tools", "Design", "Acoustics", "Electronics",
    "Software", "Plugins", "FX",
};
// Categories as a scanner reports them; the first five hold an instrument word.
const char *const kCategories[] = {
    "Instrument|Synth", "Instrument|Sampler", "Synth", "Generator", "Instrument|Piano",
    "Fx", "Fx|Delay", "Fx|Reverb", "Fx|Dynamics", "Fx|EQ", "Fx|Filter", "Fx|Distortion",
    "Fx|Modulation", "Fx|Spatial", "Analyzer",
};
// The three categories of a shared name's three plug-ins: all distinct.
const char *const kSharedCategories[] = {"Fx|Dynamics", "Instrument|Synth", "Fx|Reverb"};

template <typename T, size_t Count>
constexpr size_t count_of(T (&)[Count])
{
    return Count;
}

uint32_t fnv1a(const std::string &text)
{
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

std::string hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%x", unsigned(value));
    return text;
}

std::string xml_escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string json_escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

bool make_folders(const std::string &path)
{
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// --- names -------------------------------------------------------------------

std::string vendor_folder(size_t v)
{
    size_t words = count_of(kVendorWords), tails = count_of(kVendorTails);
    std::string name = std::string(kVendorWords[v % words]) + " " + kVendorTails[(v / words) % tails];
    if (v >= words * tails)
        name += " " + std::to_string(v / (words * tails) + 1);
    return name;
}

// What the vendor's plug-ins report as manufacturer: mostly the folder's own
// name, for every fifth vendor a longer company name.
std::string vendor_display(size_t v)
{
    return v % 5 == 0 ? vendor_folder(v) + " Ltd." : vendor_folder(v);
}

bool in_shared_group(size_t i)
{
    return (i / 3) % 7 == 0;
}

std::string plain_name(size_t i)
{
    size_t adjectives = count_of(kAdjectives), nouns = count_of(kNouns);
    std::string name = std::string(kAdjectives[i % adjectives]) + " " + kNouns[(i / adjectives) % nouns];
    if (i >= adjectives * nouns)
        name += " " + std::to_string(i / (adjectives * nouns) + 1);
    return name;
}

std::string shared_name(size_t i)
{
    size_t group = i / 21;   // the n-th shared group
    size_t names = count_of(kSharedNames);
    std::string name = kSharedNames[group % names];
    if (group >= names)
        name += " " + std::to_string(group / names + 1);
    return name;
}

// The name the plug-in reports, and the file name of its bundle (less the
// suffix). Every twentieth plug-in outside a shared group reports a name that
// holds '/', ':' or '|'; its bundle cannot hold a '/'.
struct plugin_names {
    std::string reported;
    std::string bundle;
    std::string category;
};

plugin_names names_of(size_t i)
{
    if (in_shared_group(i)) {
        std::string name = shared_name(i);
        return {name, name, kSharedCategories[i % 3]};
    }
    std::string base = plain_name(i);
    std::string category = kCategories[fnv1a(base) % count_of(kCategories)];
    if (i % 20 != 7)
        return {base, base, category};
    switch ((i / 20) % 3) {
    case 0: return {base + "/Stereo", base + "-Stereo", category};
    case 1: return {base + ": Mono", base + ": Mono", category};
    default: return {base + " | M-S", base + " | M-S", category};
    }
}

// --- VST and VST3 ---------------------------------------------------------------

struct format_spec {
    const char *word;          // "VST"
    const char *bundle_suffix; // ".vst"
    const char *known_file;
};
const format_spec kVST = {"VST", ".vst", "VST_Scanned_64.xml"};
const format_spec kVST3 = {"VST3", ".vst3", "VST3_Scanned_64.xml"};

struct layout {
    std::string root;
    size_t n;
    size_t vendors;
};

std::string plugins_folder(const layout &l, bool user, const format_spec &f)
{
    return l.root + (user ? "/user" : "/local") + "/Library/Audio/Plug-Ins/" + f.word;
}

// Where plug-in i lives below its format's folder: mostly <vendor>, every
// tenth vendor in the user domain, a few in the top folder ("") or a
// sub-folder of their vendor.
std::string bundle_sub(const layout &l, size_t i, size_t *vendor, bool *user)
{
    *vendor = i % l.vendors;
    *user = *vendor % 10 == 9;
    if (!in_shared_group(i) && i % 97 == 5)
        return "";
    std::string sub = vendor_folder(*vendor);
    if (i % 53 == 11)
        sub += "/Effects";
    return sub;
}

std::string bundle_folder(const layout &l, size_t i, const format_spec &f, size_t *vendor)
{
    bool user = false;
    std::string sub = bundle_sub(l, i, vendor, &user);
    std::string top = plugins_folder(l, user, f);
    return sub.empty() ? top : top + "/" + sub;
}

void write_plugin_element(std::ofstream &out, const std::string &name, const char *format,
                          const std::string &category, const std::string &manufacturer,
                          const std::string &file, uint32_t uid, bool instrument)
{
    out << "  <PLUGIN name=\"" << xml_escape(name) << "\" format=\"" << format << "\" category=\""
        << xml_escape(category) << "\" manufacturer=\"" << xml_escape(manufacturer)
        << "\" version=\"1.2.0\" file=\"" << xml_escape(file) << "\" uniqueId=\"" << hex(uid)
        << "\" uid=\"" << hex(uid) << "\" isInstrument=\"" << (instrument ? 1 : 0)
        << "\" fileTime=\"18c5a3f2b10\" infoUpdateTime=\"18c5a3f2c20\" numInputs=\""
        << (instrument ? 0 : 2) << "\" numOutputs=\"2\" isShell=\"0\"/>\n";
}

bool is_instrument(const std::string &category)
{
    return category.find("Synth") != std::string::npos || category.find("Instrument") != std::string::npos ||
           category.find("Generator") != std::string::npos;
}

bool make_format(const layout &l, const format_spec &f)
{
    std::ofstream out(l.root + "/prefs/" + f.known_file);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<KNOWNPLUGINS>\n";
    for (size_t i = 0; i < l.n; ++i) {
        size_t vendor = 0;
        std::string folder = bundle_folder(l, i, f, &vendor);
        plugin_names names = names_of(i);
        std::string bundle = folder + "/" + names.bundle + f.bundle_suffix;
        if (!make_folders(bundle))
            return false;
        uint32_t uid = fnv1a(names.reported + vendor_folder(vendor) + f.word);
        write_plugin_element(out, names.reported, f.word, names.category, vendor_display(vendor), bundle,
                             uid, is_instrument(names.category));
    }
    // Bundles that crashed their probe once.
    for (size_t b = 0; b < 3 + l.n / 2000; ++b)
        out << "  <BLACKLISTED id=\"" << xml_escape(plugins_folder(l, false, f) + "/Broken " +
                                                    std::to_string(b + 1) + f.bundle_suffix)
            << "\"/>\n";
    out << "</KNOWNPLUGINS>\n";
    return bool(out);
}

// --- AudioUnits -------------------------------------------------------------------

struct au_type {
    const char *code;
    const char *folder;    // the identifier's path part
    const char *category;
};
const au_type kEffect = {"aufx", "Effects", "Effect"};
const au_type kMusicEffect = {"aumf", "MusicEffects", "Music Effect"};
const au_type kSynth = {"aumu", "Synths", "Synth"};
const au_type kGenerator = {"augn", "Generators", "Generator"};
const au_type kPanner = {"aupn", "Panners", "Panner"};
// A shared name's three components have three type words.
const au_type *const kSharedTypes[] = {&kEffect, &kSynth, &kGenerator};

const au_type &type_of_component(size_t j)
{
    if (in_shared_group(j))
        return *kSharedTypes[j % 3];
    if (j % 4 == 0)
        return kSynth;
    if (j % 17 == 1)
        return kMusicEffect;
    if (j % 29 == 2)
        return kPanner;
    if (j % 31 == 3)
        return kGenerator;
    return kEffect;
}

std::string code_text(size_t value, char first)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz";
    std::string code(1, first);
    code += letters[(value / 676) % 26];
    code += letters[(value / 26) % 26];
    code += letters[value % 26];
    return code;
}

std::string subtype_of(size_t j)
{
    // Unique for every component up to 26^4.
    return code_text(j % 17576, "abcdefghijklmnopqrstuvwxyz"[(j / 17576) % 26]);
}

bool make_audiounits(const layout &l)
{
    size_t count = l.n / 2;
    std::ofstream registry(l.root + "/au-registry.json");
    std::ofstream known(l.root + "/prefs/AudioUnit_Scanned_64.xml");
    registry << "[\n";
    known << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<KNOWNPLUGINS>\n";
    for (size_t j = 0; j < count; ++j) {
        size_t vendor = j % l.vendors;
        const au_type &type = type_of_component(j);
        std::string name = in_shared_group(j) ? shared_name(j) : plain_name(j);
        // One component in a hundred is of a manufacturer the module passes over.
        std::string manufacturer = j % 101 == 50 ? "cop1" : code_text(vendor, 'Q');
        std::string subtype = subtype_of(j);
        // A few registry names have no manufacturer part.
        bool bare = j % 61 == 3;
        std::string manu_name = bare ? "" : vendor_display(vendor);
        std::string registry_name = bare ? name : manu_name + ": " + name;
        registry << (j ? ",\n" : "") << "  {\"type\": \"" << type.code << "\", \"subtype\": \"" << subtype
                 << "\", \"manufacturer\": \"" << manufacturer << "\", \"name\": \""
                 << json_escape(registry_name) << "\"}";
        std::string identifier =
            std::string("AudioUnit:") + type.folder + "/" + type.code + "," + subtype + "," + manufacturer;
        uint32_t uid = fnv1a(identifier);
        write_plugin_element(known, name, "AudioUnit", type.category, manu_name, identifier, uid,
                             type.code == kSynth.code || type.code == kGenerator.code);
    }
    for (size_t b = 0; b < 2 + count / 2000; ++b)
        known << "  <BLACKLISTED id=\"AudioUnit:Effects/aufx," << code_text(b, 'z') << ",Qzzz\"/>\n";
    registry << "\n]\n";
    known << "</KNOWNPLUGINS>\n";
    return bool(registry) && bool(known);
}

// --- one large tree ---------------------------------------------------------------

constexpr size_t kTreeVendors = 200;
constexpr size_t kTreeLibraries = 10;   // per vendor

// How a large tree shares its sets and bundles out, and how far it got.
struct tree_plan {
    size_t libraries;   // over all vendors
    size_t sets;        // over all libraries
    size_t bundles;
    size_t every;       // one set in every holds a bundle; 0: none
    size_t set = 0;     // sets made
    size_t made = 0;    // bundles made
};

// The sets of the index-th library, each a folder, with a bundle in one in every.
bool make_sets(const std::string &library, size_t index, tree_plan &plan)
{
    char name[64];
    // The sets left over from an even share go to the first libraries.
    size_t count = plan.sets / plan.libraries + (index < plan.sets % plan.libraries ? 1 : 0);
    for (size_t k = 0; k < count; ++k, ++plan.set) {
        snprintf(name, sizeof name, "/Set %04zu", k);
        std::string folder = library + name;
        if (mkdir(folder.c_str(), 0755) != 0)
            return false;
        if (plan.every && plan.made < plan.bundles && plan.set % plan.every == plan.every / 2) {
            snprintf(name, sizeof name, "/Tree%04zu.vst3", plan.made++);
            if (mkdir((folder + name).c_str(), 0755) != 0)
                return false;
        }
    }
    return true;
}

// mkdir only: the tree is made in seconds even at hundreds of thousands.
bool make_large_tree(const std::string &root, size_t folders, size_t bundles)
{
    std::string top = root + "/local/Library/Audio/Plug-Ins/VST3";
    size_t libraries = kTreeVendors * kTreeLibraries;
    if (folders < kTreeVendors + libraries || !make_folders(root + "/prefs") || !make_folders(top))
        return false;
    size_t sets = folders - kTreeVendors - libraries;
    tree_plan plan{libraries, sets, bundles, bundles ? std::max<size_t>(1, sets / bundles) : 0};
    char name[64];
    for (size_t v = 0; v < kTreeVendors; ++v) {
        std::string vendor = top + "/" + vendor_folder(v);
        if (mkdir(vendor.c_str(), 0755) != 0)
            return false;
        for (size_t b = 0; b < kTreeLibraries; ++b) {
            snprintf(name, sizeof name, "/Library %02zu", b);
            std::string library = vendor + name;
            if (mkdir(library.c_str(), 0755) != 0 || !make_sets(library, v * kTreeLibraries + b, plan))
                return false;
        }
    }
    return plan.made == bundles;
}

// bench_generate --folders ROOT FOLDERS BUNDLES
int large_tree_command(const char *root, const char *folders_text, const char *bundles_text)
{
    size_t folders = strtoul(folders_text, nullptr, 10), bundles = strtoul(bundles_text, nullptr, 10);
    if (!make_large_tree(root, folders, bundles)) {
        fprintf(stderr, "bench_generate: could not make a tree of %zu folders and %zu bundles in %s\n", folders,
                bundles, root);
        return 1;
    }
    return 0;
}

// --- bare VST 2 libraries in Linux folders ----------------------------------------

// The Linux folder of a vendor's libraries: the user's ~/.lxvst for the
// user domain's vendors, else one of two system folders.
std::string linux_folder(const layout &l, size_t vendor, bool user)
{
    if (user)
        return l.root + "/home/.lxvst";
    return l.root + (vendor % 2 ? "/linux/vst" : "/linux/lxvst");
}

bool make_empty_file(const std::string &path)
{
    std::ofstream out(path);
    return bool(out);
}

// Library i as a Linux host finds it, and the same library wrapped as the
// bundle that stands for it in the view, below ROOT/wrapped.
bool make_library(const layout &l, const layout &wrapped, size_t i)
{
    size_t vendor = 0;
    bool user = false;
    std::string sub = bundle_sub(l, i, &vendor, &user);
    std::string name = names_of(i).bundle;
    std::string folder = linux_folder(l, vendor, user) + (sub.empty() ? "" : "/" + sub);
    std::string library = folder + "/" + name + ".so";
    std::string binary = plugins_folder(wrapped, user, kVST) + (sub.empty() ? "" : "/" + sub) + "/" + name +
                         ".vst/Contents/x86_64-linux";
    return make_folders(folder) && make_folders(binary) && make_empty_file(library) &&
           symlink(library.c_str(), (binary + "/" + name + ".so").c_str()) == 0;
}

bool make_libraries(const layout &l)
{
    layout wrapped{l.root + "/wrapped", l.n, l.vendors};
    for (const char *folder : {"/home/.lxvst", "/linux/lxvst", "/linux/vst", "/linux/vst3"})
        if (!make_folders(l.root + folder))
            return false;
    for (bool user : {false, true})
        for (const format_spec *f : {&kVST, &kVST3})
            if (!make_folders(plugins_folder(wrapped, user, *f)))
                return false;
    for (size_t i = 0; i < l.n; ++i)
        if (!make_library(l, wrapped, i))
            return false;
    return true;
}

bool make_collection(const layout &l)
{
    return make_folders(l.root + "/prefs") && make_folders(plugins_folder(l, false, kVST)) &&
           make_folders(plugins_folder(l, false, kVST3)) && make_folders(plugins_folder(l, true, kVST)) &&
           make_folders(plugins_folder(l, true, kVST3)) && make_format(l, kVST) && make_format(l, kVST3) &&
           make_audiounits(l);
}

// bench_generate [--linux] ROOT N
int collection_command(const char *root, const char *n_text, bool linux_libraries)
{
    char *real = realpath(root, nullptr);
    if (!real) {
        fprintf(stderr, "bench_generate: no folder %s\n", root);
        return 2;
    }
    layout l{real, size_t(strtoul(n_text, nullptr, 10)), 0};
    free(real);
    if (l.n < 10) {
        fprintf(stderr, "bench_generate: N must be at least 10\n");
        return 2;
    }
    // About 40 bundles per vendor folder, as in large collections.
    l.vendors = l.n / 40 < 3 ? 3 : l.n / 40;
    if (!(linux_libraries ? make_libraries(l) : make_collection(l))) {
        fprintf(stderr, "bench_generate: could not write the work into %s\n", l.root.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "--folders") == 0)
        return large_tree_command(argv[2], argv[3], argv[4]);
    if (argc == 4 && strcmp(argv[1], "--linux") == 0)
        return collection_command(argv[2], argv[3], true);
    if (argc != 3) {
        fprintf(stderr, "usage: bench_generate ROOT N | --linux ROOT N | --folders ROOT FOLDERS BUNDLES\n");
        return 2;
    }
    return collection_command(argv[1], argv[2], false);
}
