// The known-plug-ins import over arbitrary bytes as the XML file. Whatever
// the file holds, the import writes nothing but whole records (and the
// blacklist file) into the info folders, under names that stay inside them.
#include <filesystem>

#include "fuzz_common.h"
#include "import/import.h"
#include "infostore/infostore.h"

namespace fs = std::filesystem;

static const char kKnownPlugins[] = "VST_Scanned_64.xml";

struct info_folder {
    const char *name;
    const char *suffix;
};
static const info_folder kFolders[] = {{"VSTs", ".vstinfo"}, {"VST3s", ".vst3info"}, {"AudioUnits", ".auinfo"}};

static bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Every entry of an info folder is a record of its format that the host
// reads back, or the blacklist file; nothing else, and no sub-folder.
static void check_folder(const info_folder &folder)
{
    std::string path = fuzz::prefs() + "/" + folder.name;
    path_id id = 0;
    if (preferences_path(folder.name, 0, &id) != 0 || !id)
        return;
    std::error_code ec;
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!it->is_regular_file(ec))
            fuzz::fault(path + ": not a file: " + name);
        if (name.size() > 255)
            fuzz::fault("record name longer than a file name");
        if (name != kBlacklistFile && !ends_with(name, folder.suffix))
            fuzz::fault(path + ": stray file " + name);
        dictionary *d = nullptr;
        if (dictionary_read(name.c_str(), id, &d) != 0)
            fuzz::fault(path + ": written but unreadable: " + name);
        object_free(d);
    }
}

static void check_preferences()
{
    std::error_code ec;
    for (auto it = fs::directory_iterator(fuzz::prefs(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name != kKnownPlugins && name != "VSTs" && name != "VST3s" && name != "AudioUnits")
            fuzz::fault("written outside the info folders: " + name);
    }
    for (const info_folder &folder : kFolders)
        check_folder(folder);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Each input starts from empty info folders, so that a fault it finds
    // comes back from the same input alone.
    for (const info_folder &folder : kFolders)
        fuzz::empty_folder(fuzz::prefs() + "/" + folder.name);
    if (!fuzz::write_file(fuzz::prefs() + "/" + kKnownPlugins, data, size))
        return 0;
    path_id prefs = 0;
    preferences_path("", 1, &prefs);
    scan_context *context = vesper_context_new();
    if (!context)
        return 0;
    vesper_scanxml(kKnownPlugins, prefs, context->vst_names, context->vst_folder);
    vesper_context_cleanup(context, 1);
    check_preferences();
    return 0;
}
