// Probing a VST3 bundle: the classes come from its moduleinfo.json when it
// has one, otherwise from the plug-in factory of its binary; the channel
// counts come from each class's component, made by the factory, whenever the
// binary loads (probe process only).
#include "scanner/scanner.h"
#include "scanner/vst3abi.h"

#include "host/embed.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <atomic>
#include <cstring>

// More buses, or more channels on one bus, than these are no real plug-in's:
// such a bus counts for nothing.
static const int32_t MAX_BUSES = 64;
static const int32_t MAX_BUS_CHANNELS = 256;

struct class_id {
    unsigned char bytes[16];
};

// A 32-bit id from a 16-byte class ID (FNV-1a): the class ID is the VST3
// plug-in's identity, and plug-ins of one maker often share its first bytes.
static uint32_t uid_of_cid(const unsigned char cid[16])
{
    uint32_t hash = 2166136261u;
    for (int i = 0; i < 16; ++i) {
        hash ^= cid[i];
        hash *= 16777619u;
    }
    return hash;
}

static std::string bounded(const char *text, size_t size)
{
    return std::string(text, strnlen(text, size));
}

static bool is_instrument(const std::string &sub_categories)
{
    return sub_categories.find("Instrument") != std::string::npos;
}

static known_plugin audio_class(const std::string &bundle_path, const std::string &name,
                                const std::string &vendor, const std::string &version,
                                const std::string &sub_categories, const unsigned char cid[16])
{
    known_plugin plugin;
    plugin.name = name;
    plugin.descriptive_name = name;
    plugin.format = "VST3";
    plugin.category = sub_categories;
    plugin.manufacturer = vendor;
    plugin.version = version;
    plugin.file = bundle_path;
    plugin.unique_id = uid_of_cid(cid);
    plugin.uid = plugin.unique_id;
    plugin.is_instrument = is_instrument(sub_categories);
    plugin.info_update_ms = now_ms();
    return plugin;
}

// --- moduleinfo.json ---------------------------------------------------------------
static bool cid_from_text(const char *text, unsigned char cid[16])
{
    if (strlen(text) != 32)
        return false;
    for (int i = 0; i < 16; ++i) {
        unsigned value = 0;
        for (int j = 0; j < 2; ++j) {
            char c = text[2 * i + j];
            unsigned digit = (c >= '0' && c <= '9')   ? unsigned(c - '0')
                             : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10)
                             : (c >= 'A' && c <= 'F') ? unsigned(c - 'A' + 10)
                                                      : 16u;
            if (digit > 15)
                return false;
            value = value * 16 + digit;
        }
        cid[i] = static_cast<unsigned char>(value);
    }
    return true;
}

static std::string member_text(const rapidjson::Value &object, const char *key)
{
    if (!object.IsObject())
        return std::string();
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString())
        return std::string();
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

// "Sub Categories" is an array of words, or in some files one '|' text.
static std::string sub_categories_of(const rapidjson::Value &cls)
{
    auto it = cls.FindMember("Sub Categories");
    if (it == cls.MemberEnd())
        return std::string();
    if (it->value.IsString())
        return it->value.GetString();
    std::string joined;
    if (it->value.IsArray()) {
        for (const auto &word : it->value.GetArray()) {
            if (!word.IsString())
                continue;
            if (!joined.empty())
                joined += '|';
            joined += word.GetString();
        }
    }
    return joined;
}

// The audio classes the file lists, and each one's class ID in *cids.
static probe_result probe_moduleinfo(const std::string &bundle_path, const std::string &info_path,
                                     std::vector<class_id> *cids)
{
    probe_result result;
    // A pipe or a device in the file's place would hold the probe until its
    // timeout, or fill its memory.
    char *text = nullptr;
    size_t length = 0;
    if (int err = host_read_regular_file(info_path.c_str(), MAX_MODULEINFO_BYTES, &text, &length)) {
        result.error = std::string("moduleinfo.json cannot be read (") + host_read_error_text(err) + ")";
        return result;
    }
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag>(text, length);
    sysmem_freeptr(text);
    if (doc.HasParseError() || !doc.IsObject()) {
        result.error = std::string("moduleinfo.json: ") +
                       (doc.HasParseError() ? rapidjson::GetParseError_En(doc.GetParseError())
                                            : "not an object");
        return result;
    }
    std::string factory_vendor;
    auto factory = doc.FindMember("Factory Info");
    if (factory != doc.MemberEnd())
        factory_vendor = member_text(factory->value, "Vendor");
    auto classes = doc.FindMember("Classes");
    if (classes != doc.MemberEnd() && classes->value.IsArray()) {
        for (const auto &cls : classes->value.GetArray()) {
            class_id cid;
            if (!cls.IsObject() || member_text(cls, "Category") != VST3_AUDIO_CLASS ||
                !cid_from_text(member_text(cls, "CID").c_str(), cid.bytes))
                continue;
            std::string vendor = member_text(cls, "Vendor");
            result.plugins.push_back(audio_class(bundle_path, member_text(cls, "Name"),
                                                 vendor.empty() ? factory_vendor : vendor,
                                                 member_text(cls, "Version"),
                                                 sub_categories_of(cls), cid.bytes));
            cids->push_back(cid);
        }
    }
    result.outcome = PROBE_PLUGIN;
    return result;
}

// --- The host's context ------------------------------------------------------------------
// What a component is initialised with: it answers for the unknown and the
// host-application interfaces, names the host and creates nothing. One
// object for the whole probe that is never freed, whatever its count.
static std::atomic<uint32_t> s_host_refs {1};

static vst3_result host_query_interface(vst3_host_application *self, const vst3_tuid iid,
                                        void **object)
{
    if (!object)
        return VST3_NO_INTERFACE;
    if (memcmp(iid, VST3_IID_UNKNOWN, sizeof(vst3_tuid)) == 0 ||
        memcmp(iid, VST3_IID_HOST_APPLICATION, sizeof(vst3_tuid)) == 0) {
        ++s_host_refs;
        *object = self;
        return VST3_OK;
    }
    *object = nullptr;
    return VST3_NO_INTERFACE;
}

static uint32_t host_add_ref(vst3_host_application *)
{
    return ++s_host_refs;
}

static uint32_t host_release(vst3_host_application *)
{
    return --s_host_refs;
}

static vst3_result host_get_name(vst3_host_application *, char16_t name[128])
{
    static const char16_t velk[] = u"Velk";
    memcpy(name, velk, sizeof velk);
    return VST3_OK;
}

static vst3_result host_create_instance(vst3_host_application *, vst3_tuid, vst3_tuid,
                                        void **object)
{
    if (object)
        *object = nullptr;
    return VST3_NO_INTERFACE;
}

static const vst3_host_application_calls s_host_calls = {
    host_query_interface, host_add_ref, host_release, host_get_name, host_create_instance};
static vst3_host_application s_host = {&s_host_calls};

// The context as the component's initialize takes it: its table starts with
// the unknown interface's three calls.
static vst3_unknown *host_context()
{
    return reinterpret_cast<vst3_unknown *>(&s_host);
}

// --- The component's buses -----------------------------------------------------------------
// The channels of the main audio buses of one direction; auxiliary buses
// (side chains) and event buses are not counted.
static int main_channels(vst3_component *component, int32_t direction)
{
    int32_t buses = component->calls->get_bus_count(component, VST3_MEDIA_AUDIO, direction);
    int channels = 0;
    for (int32_t i = 0; i < std::min(buses, MAX_BUSES); ++i) {
        vst3_bus_info info;
        memset(&info, 0, sizeof info);
        if (component->calls->get_bus_info(component, VST3_MEDIA_AUDIO, direction, i, &info) !=
            VST3_OK)
            continue;
        if (info.bus_type == VST3_BUS_MAIN && info.channel_count > 0 &&
            info.channel_count <= MAX_BUS_CHANNELS)
            channels += info.channel_count;
    }
    return channels;
}

// Counts the class's main audio channels on a component of its own. One
// that cannot be created or initialised leaves the counts as they are: the
// plug-in is described all the same.
static void read_channels(vst3_factory *factory, const class_id &cid, known_plugin *plugin)
{
    void *object = nullptr;
    if (factory->calls->create_instance(factory, reinterpret_cast<const char *>(cid.bytes),
                                        VST3_IID_COMPONENT, &object) != VST3_OK ||
        !object)
        return;
    auto *component = static_cast<vst3_component *>(object);
    if (component->calls->initialize(component, host_context()) == VST3_OK) {
        plugin->num_inputs = main_channels(component, VST3_BUS_INPUT);
        plugin->num_outputs = main_channels(component, VST3_BUS_OUTPUT);
        component->calls->terminate(component);
    }
    component->calls->release(component);
}

// --- The factory ----------------------------------------------------------------------
static void read_factory(vst3_factory *factory, const std::string &bundle_path,
                         probe_result *result)
{
    vst3_factory_info info;
    memset(&info, 0, sizeof info);
    std::string factory_vendor;
    if (factory->calls->get_factory_info(factory, &info) == VST3_OK)
        factory_vendor = bounded(info.vendor, sizeof info.vendor);

    void *second = nullptr;
    vst3_factory *factory2 = nullptr;
    if (factory->calls->query_interface(factory, VST3_IID_PLUGIN_FACTORY2, &second) == VST3_OK &&
        second)
        factory2 = static_cast<vst3_factory *>(second);

    int32_t count = factory->calls->count_classes(factory);
    for (int32_t i = 0; i < count; ++i) {
        vst3_class_info2 cls;
        memset(&cls, 0, sizeof cls);
        if (factory2) {
            if (factory2->calls->get_class_info2(factory2, i, &cls) != VST3_OK)
                continue;
        } else {
            vst3_class_info plain;
            memset(&plain, 0, sizeof plain);
            if (factory->calls->get_class_info(factory, i, &plain) != VST3_OK)
                continue;
            memcpy(cls.cid, plain.cid, sizeof cls.cid);
            memcpy(cls.category, plain.category, sizeof cls.category);
            memcpy(cls.name, plain.name, sizeof cls.name);
        }
        if (bounded(cls.category, sizeof cls.category) != VST3_AUDIO_CLASS)
            continue;
        std::string vendor = bounded(cls.vendor, sizeof cls.vendor);
        class_id cid;
        memcpy(cid.bytes, cls.cid, sizeof cid.bytes);
        known_plugin plugin = audio_class(
            bundle_path, bounded(cls.name, sizeof cls.name), vendor.empty() ? factory_vendor : vendor,
            bounded(cls.version, sizeof cls.version),
            bounded(cls.sub_categories, sizeof cls.sub_categories), cid.bytes);
        read_channels(factory, cid, &plugin);
        result->plugins.push_back(plugin);
    }
    if (factory2)
        factory2->calls->release(factory2);
    result->outcome = PROBE_PLUGIN;
}

template <typename F>
static F symbol_of(void *handle, const char *name)
{
    void *symbol = dlsym(handle, name);
    F fn = nullptr;
    static_assert(sizeof fn == sizeof symbol);
    memcpy(&fn, &symbol, sizeof fn);
    return fn;
}

// A loaded module: the library, entered, and its factory.
struct vst3_module {
    void *handle = nullptr;
    vst3_factory *factory = nullptr;
    vst3_module_exit module_exit = nullptr;
};
enum module_state {
    MODULE_OPEN,        // loaded, entered, factory taken
    MODULE_NOT_VST3,    // loads, but has no factory entry point
    MODULE_FAILED       // cannot be loaded, or refused to enter or give a factory
};

// Loads the binary, enters the module and takes its factory. On anything but
// MODULE_OPEN nothing of it stays loaded, and *error says why it failed.
static module_state module_open(const std::string &binary, vst3_module *module, std::string *error)
{
    void *handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        *error = why ? why : "cannot load";
        return MODULE_FAILED;
    }
    auto get_factory = symbol_of<vst3_get_factory>(handle, "GetPluginFactory");
    auto module_entry = symbol_of<vst3_module_entry>(handle, "ModuleEntry");
    auto module_exit = symbol_of<vst3_module_exit>(handle, "ModuleExit");
    if (!get_factory) {
        dlclose(handle);
        return MODULE_NOT_VST3;
    }
    if (module_entry && !module_entry(handle)) {
        *error = "ModuleEntry failed";
        dlclose(handle);
        return MODULE_FAILED;
    }
    vst3_factory *factory = get_factory();
    if (!factory) {
        *error = "GetPluginFactory gave no factory";
        if (module_exit)
            module_exit();
        dlclose(handle);
        return MODULE_FAILED;
    }
    *module = {handle, factory, module_exit};
    return MODULE_OPEN;
}

// Releases the factory, leaves the module and unloads it.
static void module_close(vst3_module *module)
{
    module->factory->calls->release(module->factory);
    if (module->module_exit)
        module->module_exit();
    dlclose(module->handle);
    *module = {};
}

static probe_result probe_binary(const std::string &bundle_path, const std::string &binary)
{
    probe_result result;
    vst3_module module;
    switch (module_open(binary, &module, &result.error)) {
    case MODULE_OPEN:
        read_factory(module.factory, bundle_path, &result);
        module_close(&module);
        break;
    case MODULE_NOT_VST3:
        result.outcome = PROBE_NOT_PLUGIN;
        break;
    case MODULE_FAILED:
        result.reason = REASON_LOAD_FAILED;   // the loader's or the module's refusal
        break;
    }
    return result;
}

// The channel counts of the classes that moduleinfo.json listed, from the
// binary's factory. A binary that does not load, or has no factory, leaves
// them at 0: the file's classes are described all the same.
static void read_channels_of_binary(const std::string &bundle_path,
                                    const std::vector<class_id> &cids, probe_result *result)
{
    std::vector<std::string> binaries = bundle_binaries(bundle_path);
    vst3_module module;
    std::string why;
    if (binaries.empty() || module_open(binaries.front(), &module, &why) != MODULE_OPEN)
        return;
    for (size_t i = 0; i < cids.size() && i < result->plugins.size(); ++i)
        read_channels(module.factory, cids[i], &result->plugins[i]);
    module_close(&module);
}

probe_result probe_vst3_bundle(const std::string &bundle_path)
{
    std::string info_path = bundle_path + "/Contents/Resources/moduleinfo.json";
    struct stat st {};
    if (stat(info_path.c_str(), &st) == 0) {
        std::vector<class_id> cids;
        probe_result result = probe_moduleinfo(bundle_path, info_path, &cids);
        if (result.outcome == PROBE_PLUGIN)
            read_channels_of_binary(bundle_path, cids, &result);
        return result;
    }
    std::vector<std::string> binaries = bundle_binaries(bundle_path);
    if (binaries.empty())
        return probe_failure(REASON_NO_BINARY, "no binary in Contents/x86_64-linux");
    // The binary named after the bundle is the plug-in.
    return probe_binary(bundle_path, binaries.front());
}
