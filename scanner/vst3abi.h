// The VST 3 binary interface as the probe uses it: the module entry points,
// the plug-in factory interfaces and their info structures. Written from the
// published interface; checked against Debian's plug-ins.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t vst3_result;
constexpr vst3_result VST3_OK = 0;

// A 16-byte interface or class ID. On Linux the bytes are in plain order:
// the published text form read left to right (not the reordered form that
// Windows builds use).
typedef char vst3_tuid[16];

// Interfaces are C++ objects with the virtual calls in this order (no
// virtual destructor), so these classes match their vtables.
class vst3_unknown {
public:
    virtual vst3_result query_interface(const vst3_tuid iid, void **object) = 0;
    virtual uint32_t add_ref() = 0;
    virtual uint32_t release() = 0;
};

struct vst3_factory_info {
    char vendor[64];
    char url[256];
    char email[128];
    int32_t flags;
};

struct vst3_class_info {
    vst3_tuid cid;
    int32_t cardinality;
    char category[32];
    char name[64];
};

struct vst3_class_info2 {
    vst3_tuid cid;
    int32_t cardinality;
    char category[32];
    char name[64];
    uint32_t class_flags;
    char sub_categories[128];
    char vendor[64];
    char version[64];
    char sdk_version[64];
};
static_assert(sizeof(vst3_factory_info) == 452, "layout of the factory info");
static_assert(offsetof(vst3_class_info2, sub_categories) == 120, "layout of the class info");
static_assert(sizeof(vst3_class_info2) == 440, "layout of the class info");

class vst3_plugin_factory : public vst3_unknown {
public:
    virtual vst3_result get_factory_info(vst3_factory_info *info) = 0;
    virtual int32_t count_classes() = 0;
    virtual vst3_result get_class_info(int32_t index, vst3_class_info *info) = 0;
    virtual vst3_result create_instance(const char *cid, const char *iid, void **object) = 0;
};

class vst3_plugin_factory2 : public vst3_plugin_factory {
public:
    virtual vst3_result get_class_info2(int32_t index, vst3_class_info2 *info) = 0;
};

// 0007B650-F24B-4C0B-A464-EDB9F00B2ABB
constexpr vst3_tuid VST3_IID_PLUGIN_FACTORY2 = {
    '\x00', '\x07', '\xB6', '\x50', '\xF2', '\x4B', '\x4C', '\x0B',
    '\xA4', '\x64', '\xED', '\xB9', '\xF0', '\x0B', '\x2A', '\xBB'};

constexpr const char *VST3_AUDIO_CLASS = "Audio Module Class";

typedef vst3_plugin_factory *(*vst3_get_factory)();
typedef bool (*vst3_module_entry)(void *library_handle);
typedef bool (*vst3_module_exit)();
