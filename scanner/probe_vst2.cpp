// Probing a VST bundle through the VST 2 binary interface (probe process only).
#include "scanner/names.h"
#include "scanner/scanner.h"
#include "scanner/vst2abi.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>

// Category words by the plug-in's category code; instruments say "Synth".
static const char *const s_category_words[] = {
    "Unknown",     "Effect",     "Synth",       "Analysis",       "Mastering", "Spacializer",
    "RoomFx",      "SurroundFx", "Restoration", "OfflineProcess", "Shell",     "Generator",
};

static const char *category_word(intptr_t code)
{
    if (code < 0 || code >= intptr_t(sizeof s_category_words / sizeof s_category_words[0]))
        return s_category_words[VST2_CATEGORY_UNKNOWN];
    return s_category_words[code];
}

// The version query answered with 2400 is all that Debian's plug-ins need;
// sample rate and block size save some of them a guess.
static intptr_t host_callback(vst2_effect *, int32_t opcode, int32_t, intptr_t, void *, float)
{
    switch (opcode) {
    case VST2_HOST_VERSION:
        return VST2_HOST_VERSION_ANSWER;
    case VST2_HOST_GET_SAMPLE_RATE:
        return 44100;
    case VST2_HOST_GET_BLOCK_SIZE:
        return 512;
    default:
        return 0;
    }
}

// Plug-ins write past the documented string limits; a roomy zeroed buffer,
// terminated after the call, keeps that harmless.
static std::string dispatch_string(vst2_effect *effect, int32_t opcode)
{
    char text[512];
    memset(text, 0, sizeof text);
    effect->dispatcher(effect, opcode, 0, 0, text, 0.0f);
    text[sizeof text - 1] = '\0';
    return std::string(text);
}

// 1000 means 1.0.0.0 in the decimal convention; larger values pack one
// byte per part (0x010203 is 1.2.3).
static std::string version_text(intptr_t version)
{
    char text[64];
    uint32_t v = uint32_t(version);
    if (v == 0)
        return std::string();
    if (v < 10000)
        snprintf(text, sizeof text, "%u.%u.%u.%u", v / 1000, v / 100 % 10, v / 10 % 10, v % 10);
    else if (v < 0x1000000)
        snprintf(text, sizeof text, "%u.%u.%u", v >> 16, (v >> 8) & 0xff, v & 0xff);
    else
        snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff,
                 v & 0xff);
    return std::string(text);
}

// The entry point only counts when it belongs to this library itself: a
// lookup through a handle also searches the library's dependencies.
static vst2_entry find_entry(void *handle)
{
    link_map *map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map)
        return nullptr;
    for (const char *name : {"VSTPluginMain", "main"}) {
        void *symbol = dlsym(handle, name);
        Dl_info info {};
        if (symbol && dladdr(symbol, &info) && info.dli_fname && map->l_name &&
            strcmp(info.dli_fname, map->l_name) == 0) {
            vst2_entry entry;
            memcpy(&entry, &symbol, sizeof entry);
            return entry;
        }
    }
    return nullptr;
}

static std::string base_name(const std::string &path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    return name.substr(0, name.find_last_of('.'));
}

// Asks an opened effect for its description and closes it.
static known_plugin describe_effect(vst2_effect *effect, const std::string &bundle_path,
                                    const std::string &binary)
{
    known_plugin plugin;
    effect->dispatcher(effect, VST2_EFF_OPEN, 0, 0, nullptr, 0.0f);
    effect->dispatcher(effect, VST2_EFF_SET_SAMPLE_RATE, 0, 0, nullptr, 44100.0f);
    effect->dispatcher(effect, VST2_EFF_SET_BLOCK_SIZE, 0, 512, nullptr, 0.0f);

    std::string raw_name = dispatch_string(effect, VST2_EFF_GET_EFFECT_NAME);
    std::string product = dispatch_string(effect, VST2_EFF_GET_PRODUCT_STRING);
    std::string name = vst2_full_name(raw_name, product);
    plugin.manufacturer = dispatch_string(effect, VST2_EFF_GET_VENDOR_STRING);
    intptr_t category = effect->dispatcher(effect, VST2_EFF_GET_PLUG_CATEGORY, 0, 0, nullptr, 0.0f);
    intptr_t version = effect->dispatcher(effect, VST2_EFF_GET_VENDOR_VERSION, 0, 0, nullptr, 0.0f);

    plugin.name = !name.empty() ? name : !product.empty() ? product : base_name(binary);
    plugin.descriptive_name = product.empty() ? plugin.name : product;
    plugin.format = "VST";
    plugin.is_instrument = (effect->flags & VST2_FLAG_IS_SYNTH) || category == VST2_CATEGORY_SYNTH;
    plugin.category = plugin.is_instrument ? "Synth" : category_word(category);
    plugin.is_shell = category == VST2_CATEGORY_SHELL;
    plugin.version = version_text(version);
    plugin.file = bundle_path;
    plugin.unique_id = uint32_t(effect->unique_id);
    plugin.uid = plugin.unique_id;
    plugin.num_inputs = effect->num_inputs;
    plugin.num_outputs = effect->num_outputs;
    plugin.info_update_ms = now_ms();

    effect->dispatcher(effect, VST2_EFF_CLOSE, 0, 0, nullptr, 0.0f);
    return plugin;
}

// Tries the bundle's binaries in turn; the first with an entry point is the
// plug-in. A binary that does not load makes the bundle fail unless another
// one is the plug-in; binaries that load but have no entry are not plug-ins.
probe_result probe_vst2_bundle(const std::string &bundle_path)
{
    probe_result result;
    std::vector<std::string> binaries = bundle_binaries(bundle_path);
    if (binaries.empty())
        return probe_failure(REASON_NO_BINARY, "no binary in Contents/x86_64-linux");
    std::string load_error;
    for (const std::string &binary : binaries) {
        void *handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *why = dlerror();
            load_error = why ? why : "cannot load";
            continue;
        }
        vst2_entry entry = find_entry(handle);
        if (!entry) {
            dlclose(handle);
            continue;
        }
        vst2_effect *effect = entry(host_callback);
        if (!effect || effect->magic != VST2_MAGIC || !effect->dispatcher) {
            dlclose(handle);
            return probe_failure(REASON_LOAD_FAILED, effect ? "not a VST 2 effect (magic)"
                                                            : "entry point gave no effect");
        }
        known_plugin plugin = describe_effect(effect, bundle_path, binary);
        dlclose(handle);
        result.outcome = PROBE_PLUGIN;
        result.plugins.push_back(plugin);
        return result;
    }
    if (!load_error.empty())
        return probe_failure(REASON_LOAD_FAILED, load_error);
    result.outcome = PROBE_NOT_PLUGIN;
    return result;
}
