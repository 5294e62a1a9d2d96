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

// An interface is an object whose first word points at its table of calls,
// each taking the object first: the C++ virtual-call layout, written out so
// that foreign objects are called without claiming a C++ type for them.
struct vst3_factory_info;
struct vst3_class_info;
struct vst3_class_info2;
struct vst3_factory;

struct vst3_factory_calls {
    // The unknown interface, the first three calls of every interface.
    vst3_result (*query_interface)(vst3_factory *self, const vst3_tuid iid, void **object);
    uint32_t (*add_ref)(vst3_factory *self);
    uint32_t (*release)(vst3_factory *self);
    // The plug-in factory.
    vst3_result (*get_factory_info)(vst3_factory *self, vst3_factory_info *info);
    int32_t (*count_classes)(vst3_factory *self);
    vst3_result (*get_class_info)(vst3_factory *self, int32_t index, vst3_class_info *info);
    vst3_result (*create_instance)(vst3_factory *self, const char *cid, const char *iid,
                                   void **object);
    // The second factory interface only: the table of an object that
    // query_interface gave for VST3_IID_PLUGIN_FACTORY2.
    vst3_result (*get_class_info2)(vst3_factory *self, int32_t index, vst3_class_info2 *info);
};

struct vst3_factory {
    const vst3_factory_calls *calls;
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

// 0007B650-F24B-4C0B-A464-EDB9F00B2ABB
constexpr vst3_tuid VST3_IID_PLUGIN_FACTORY2 = {
    '\x00', '\x07', '\xB6', '\x50', '\xF2', '\x4B', '\x4C', '\x0B',
    '\xA4', '\x64', '\xED', '\xB9', '\xF0', '\x0B', '\x2A', '\xBB'};

constexpr const char *VST3_AUDIO_CLASS = "Audio Module Class";

typedef vst3_factory *(*vst3_get_factory)();
typedef bool (*vst3_module_entry)(void *library_handle);
typedef bool (*vst3_module_exit)();
