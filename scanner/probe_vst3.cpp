// Probing a VST3 bundle: its moduleinfo.json when it has one, otherwise the
// plug-in factory of its binary (probe process only).
#include "scanner/scanner.h"
#include "scanner/vst3abi.h"

#include <dlfcn.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstring>
#include <fstream>
#include <sstream>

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

static probe_result probe_moduleinfo(const std::string &bundle_path, const std::string &info_path)
{
    probe_result result;
    std::ifstream in(info_path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag>(text.str().c_str());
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
            unsigned char cid[16];
            if (!cls.IsObject() || member_text(cls, "Category") != VST3_AUDIO_CLASS ||
                !cid_from_text(member_text(cls, "CID").c_str(), cid))
                continue;
            std::string vendor = member_text(cls, "Vendor");
            result.plugins.push_back(audio_class(bundle_path, member_text(cls, "Name"),
                                                 vendor.empty() ? factory_vendor : vendor,
                                                 member_text(cls, "Version"),
                                                 sub_categories_of(cls), cid));
        }
    }
    result.outcome = PROBE_PLUGIN;
    return result;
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
        unsigned char cid[16];
        memcpy(cid, cls.cid, sizeof cid);
        result->plugins.push_back(audio_class(
            bundle_path, bounded(cls.name, sizeof cls.name), vendor.empty() ? factory_vendor : vendor,
            bounded(cls.version, sizeof cls.version),
            bounded(cls.sub_categories, sizeof cls.sub_categories), cid));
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

static probe_result probe_binary(const std::string &bundle_path, const std::string &binary)
{
    probe_result result;
    void *handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        result.error = why ? why : "cannot load";
        return result;
    }
    auto get_factory = symbol_of<vst3_get_factory>(handle, "GetPluginFactory");
    auto module_entry = symbol_of<vst3_module_entry>(handle, "ModuleEntry");
    auto module_exit = symbol_of<vst3_module_exit>(handle, "ModuleExit");
    if (!get_factory) {
        result.outcome = PROBE_NOT_PLUGIN;
        dlclose(handle);
        return result;
    }
    if (module_entry && !module_entry(handle)) {
        result.error = "ModuleEntry failed";
        dlclose(handle);
        return result;
    }
    vst3_factory *factory = get_factory();
    if (factory) {
        read_factory(factory, bundle_path, &result);
        factory->calls->release(factory);
    } else {
        result.error = "GetPluginFactory gave no factory";
    }
    if (module_exit)
        module_exit();
    dlclose(handle);
    return result;
}

probe_result probe_vst3_bundle(const std::string &bundle_path)
{
    std::string info_path = bundle_path + "/Contents/Resources/moduleinfo.json";
    std::ifstream info(info_path);
    if (info.good())
        return probe_moduleinfo(bundle_path, info_path);
    std::vector<std::string> binaries = bundle_binaries(bundle_path);
    if (binaries.empty()) {
        probe_result result;
        result.error = "no binary in Contents/x86_64-linux";
        return result;
    }
    // The binary named after the bundle is the plug-in.
    return probe_binary(bundle_path, binaries.front());
}
