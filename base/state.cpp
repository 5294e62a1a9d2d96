// The state that several folders of the module share.
#include "base/state.h"

std::atomic<uint8_t> g_done{0};
std::atomic<uint8_t> g_quit{0};
hashtab *s_scanned = nullptr;

vstglobal *s_vstglobal_instance = nullptr;

defer_fn g_startup = nullptr;
