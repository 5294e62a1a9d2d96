// The VST 2 binary interface as the probe uses it: the effect structure a
// plug-in's entry point gives, the dispatcher and host callback opcodes.
// Written from the published layout; checked against Debian's plug-ins.
#pragma once

#include <cstddef>
#include <cstdint>

struct vst2_effect;

typedef intptr_t (*vst2_host_callback)(vst2_effect *effect, int32_t opcode, int32_t index,
                                       intptr_t value, void *ptr, float opt);
typedef intptr_t (*vst2_dispatcher)(vst2_effect *effect, int32_t opcode, int32_t index,
                                    intptr_t value, void *ptr, float opt);
// VSTPluginMain, or main in older plug-ins.
typedef vst2_effect *(*vst2_entry)(vst2_host_callback host);

struct vst2_effect {
    int32_t magic;                  // 'VstP'
    vst2_dispatcher dispatcher;
    void *process_deprecated;
    void *set_parameter;
    void *get_parameter;
    int32_t num_programs;
    int32_t num_params;
    int32_t num_inputs;
    int32_t num_outputs;
    int32_t flags;
    intptr_t reserved1;
    intptr_t reserved2;
    int32_t initial_delay;
    int32_t real_qualities;
    int32_t off_qualities;
    float io_ratio;
    void *object;
    void *user;
    int32_t unique_id;
    int32_t version;
    void *process_replacing;
    void *process_double_replacing;
    char future[56];
};
static_assert(offsetof(vst2_effect, num_inputs) == 48, "layout of the 64-bit interface");
static_assert(offsetof(vst2_effect, flags) == 56, "layout of the 64-bit interface");
static_assert(offsetof(vst2_effect, unique_id) == 112, "layout of the 64-bit interface");
static_assert(sizeof(vst2_effect) == 192, "layout of the 64-bit interface");

// The name field of the interface, terminator included: a plug-in that keeps
// to it cuts a longer name to 31 bytes.
constexpr size_t VST2_NAME_FIELD = 32;

constexpr int32_t VST2_MAGIC = ('V' << 24) | ('s' << 16) | ('t' << 8) | 'P';
constexpr int32_t VST2_FLAG_IS_SYNTH = 1 << 8;

// Dispatcher opcodes.
enum {
    VST2_EFF_OPEN = 0,
    VST2_EFF_CLOSE = 1,
    VST2_EFF_SET_SAMPLE_RATE = 10,
    VST2_EFF_SET_BLOCK_SIZE = 11,
    VST2_EFF_GET_PLUG_CATEGORY = 35,
    VST2_EFF_GET_EFFECT_NAME = 45,
    VST2_EFF_GET_VENDOR_STRING = 47,
    VST2_EFF_GET_PRODUCT_STRING = 48,
    VST2_EFF_GET_VENDOR_VERSION = 49,
};

// Host callback opcodes the probe answers.
enum {
    VST2_HOST_VERSION = 1,
    VST2_HOST_GET_SAMPLE_RATE = 16,
    VST2_HOST_GET_BLOCK_SIZE = 17,
};
constexpr intptr_t VST2_HOST_VERSION_ANSWER = 2400;

// Plug-in category codes (effGetPlugCategory).
enum {
    VST2_CATEGORY_UNKNOWN = 0,
    VST2_CATEGORY_EFFECT = 1,
    VST2_CATEGORY_SYNTH = 2,
    VST2_CATEGORY_ANALYSIS = 3,
    VST2_CATEGORY_MASTERING = 4,
    VST2_CATEGORY_SPACIALIZER = 5,
    VST2_CATEGORY_ROOMFX = 6,
    VST2_CATEGORY_SURROUNDFX = 7,
    VST2_CATEGORY_RESTORATION = 8,
    VST2_CATEGORY_OFFLINE = 9,
    VST2_CATEGORY_SHELL = 10,
    VST2_CATEGORY_GENERATOR = 11,
};
