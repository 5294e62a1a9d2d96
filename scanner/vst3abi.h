// The VST 3 binary interface as the probe uses it: the module entry points,
// the plug-in factory interfaces and their info structures, the component
// interface for its buses, and the host-application context the component
// is initialised with. Written from the published interface; checked against
// Debian's plug-ins.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t vst3_result;
// The result codes of Linux builds, which are not the COM ones.
constexpr vst3_result VST3_OK = 0;
constexpr vst3_result VST3_FALSE = 1;
constexpr vst3_result VST3_NO_INTERFACE = -1;
typedef uint8_t vst3_bool;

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

// --- The component --------------------------------------------------------------
struct vst3_bus_info;
struct vst3_component;
struct vst3_unknown;   // below

struct vst3_component_calls {
    // The unknown interface.
    vst3_result (*query_interface)(vst3_component *self, const vst3_tuid iid, void **object);
    uint32_t (*add_ref)(vst3_component *self);
    uint32_t (*release)(vst3_component *self);
    // The plug-in base: a component is initialised with the host's context
    // before anything else is asked of it, and terminated before release.
    vst3_result (*initialize)(vst3_component *self, vst3_unknown *context);
    vst3_result (*terminate)(vst3_component *self);
    // The component itself.
    vst3_result (*get_controller_class_id)(vst3_component *self, vst3_tuid class_id);
    vst3_result (*set_io_mode)(vst3_component *self, int32_t mode);
    int32_t (*get_bus_count)(vst3_component *self, int32_t media_type, int32_t direction);
    vst3_result (*get_bus_info)(vst3_component *self, int32_t media_type, int32_t direction,
                                int32_t index, vst3_bus_info *info);
    vst3_result (*get_routing_info)(vst3_component *self, void *in_info, void *out_info);
    vst3_result (*activate_bus)(vst3_component *self, int32_t media_type, int32_t direction,
                                int32_t index, vst3_bool state);
    vst3_result (*set_active)(vst3_component *self, vst3_bool state);
    vst3_result (*set_state)(vst3_component *self, void *stream);
    vst3_result (*get_state)(vst3_component *self, void *stream);
};

struct vst3_component {
    const vst3_component_calls *calls;
};

struct vst3_bus_info {
    int32_t media_type;
    int32_t direction;
    int32_t channel_count;
    char16_t name[128];
    int32_t bus_type;
    uint32_t flags;
};
static_assert(offsetof(vst3_bus_info, bus_type) == 268, "layout of the bus info");
static_assert(sizeof(vst3_bus_info) == 276, "layout of the bus info");

constexpr int32_t VST3_MEDIA_AUDIO = 0;
constexpr int32_t VST3_MEDIA_EVENT = 1;
constexpr int32_t VST3_BUS_INPUT = 0;
constexpr int32_t VST3_BUS_OUTPUT = 1;
constexpr int32_t VST3_BUS_MAIN = 0;
constexpr int32_t VST3_BUS_AUX = 1;

// --- The host's context -----------------------------------------------------------
// Any interface, seen only as far as its first three calls go: the context
// handed to initialize is one.
struct vst3_unknown_calls {
    vst3_result (*query_interface)(vst3_unknown *self, const vst3_tuid iid, void **object);
    uint32_t (*add_ref)(vst3_unknown *self);
    uint32_t (*release)(vst3_unknown *self);
};
struct vst3_unknown {
    const vst3_unknown_calls *calls;
};

struct vst3_host_application;
struct vst3_host_application_calls {
    vst3_result (*query_interface)(vst3_host_application *self, const vst3_tuid iid,
                                   void **object);
    uint32_t (*add_ref)(vst3_host_application *self);
    uint32_t (*release)(vst3_host_application *self);
    vst3_result (*get_name)(vst3_host_application *self, char16_t name[128]);
    vst3_result (*create_instance)(vst3_host_application *self, vst3_tuid cid, vst3_tuid iid,
                                   void **object);
};

struct vst3_host_application {
    const vst3_host_application_calls *calls;
};

// --- Interface IDs ------------------------------------------------------------------
// 00000000-0000-0000-C000-000000000046
constexpr vst3_tuid VST3_IID_UNKNOWN = {
    '\x00', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00',
    '\xC0', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00', '\x46'};

// 22888DDB-156E-45AE-8358-B34808190625
constexpr vst3_tuid VST3_IID_PLUGIN_BASE = {
    '\x22', '\x88', '\x8D', '\xDB', '\x15', '\x6E', '\x45', '\xAE',
    '\x83', '\x58', '\xB3', '\x48', '\x08', '\x19', '\x06', '\x25'};

// E831FF31-F2D5-4301-928E-BBEE25697802
constexpr vst3_tuid VST3_IID_COMPONENT = {
    '\xE8', '\x31', '\xFF', '\x31', '\xF2', '\xD5', '\x43', '\x01',
    '\x92', '\x8E', '\xBB', '\xEE', '\x25', '\x69', '\x78', '\x02'};

// 58E595CC-DB2D-4969-8B6A-AF8C36A664E5
constexpr vst3_tuid VST3_IID_HOST_APPLICATION = {
    '\x58', '\xE5', '\x95', '\xCC', '\xDB', '\x2D', '\x49', '\x69',
    '\x8B', '\x6A', '\xAF', '\x8C', '\x36', '\xA6', '\x64', '\xE5'};

// 0007B650-F24B-4C0B-A464-EDB9F00B2ABB
constexpr vst3_tuid VST3_IID_PLUGIN_FACTORY2 = {
    '\x00', '\x07', '\xB6', '\x50', '\xF2', '\x4B', '\x4C', '\x0B',
    '\xA4', '\x64', '\xED', '\xB9', '\xF0', '\x0B', '\x2A', '\xBB'};

constexpr const char *VST3_AUDIO_CLASS = "Audio Module Class";

typedef vst3_factory *(*vst3_get_factory)();
typedef bool (*vst3_module_entry)(void *library_handle);
typedef bool (*vst3_module_exit)();
