// The process-wide symbol table. Symbols are never freed, so a symbol pointer
// stays valid (and comparable by identity) for the life of the process.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/symbols.h"

namespace {

// Looks texts up without copying them into a std::string first.
struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

struct symbol_table {
    std::shared_mutex mutex;
    // Nodes of an unordered_map never move, so each key's text is a stable
    // home for symbol::name.
    std::unordered_map<std::string, symbol, text_hash, std::equal_to<>> symbols;
};

// Made once and never destroyed: threads may still intern while the process
// runs its exit handlers.
symbol_table &table()
{
    static symbol_table *t = new symbol_table;
    return *t;
}

// Recently interned texts (record keys, names) are remembered in a small
// table, so that most calls take neither the table's lock nor a full hash.
// The slot is chosen from the length and the first and last bytes; a full
// compare decides. Any thread may overwrite a slot: every symbol in one is
// a live symbol (they are never freed), so a lost or replaced entry only
// costs a lookup.
constexpr size_t kRecentSlots = 256;
std::atomic<symbol *> s_recent[kRecentSlots];

size_t recent_slot(const char *text, size_t length)
{
    uint64_t head = 0, tail = 0;
    memcpy(&head, text, length < 8 ? length : 8);
    if (length > 8)
        memcpy(&tail, text + length - 8, 8);
    uint64_t mix = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ length;
    return size_t(mix >> 56) % kRecentSlots;
}

symbol *intern(const char *text)
{
    symbol_table &t = table();
    {
        std::shared_lock<std::shared_mutex> lock(t.mutex);
        auto found = t.symbols.find(std::string_view(text));
        if (found != t.symbols.end())
            return &found->second;
    }
    std::unique_lock<std::shared_mutex> lock(t.mutex);
    auto [it, inserted] = t.symbols.try_emplace(text);
    if (inserted)
        it->second = symbol{it->first.c_str(), nullptr};
    return &it->second;
}

}  // namespace

symbol *gensym(const char *text)
{
    if (!text)
        text = "";
    size_t length = strlen(text);
    std::atomic<symbol *> &slot = s_recent[recent_slot(text, length)];
    symbol *known = slot.load(std::memory_order_acquire);
    if (known && strcmp(known->name, text) == 0)
        return known;
    symbol *s = intern(text);
    slot.store(s, std::memory_order_release);
    return s;
}

common_symbols *common_symbols_gettable(void)
{
    static common_symbols s_common = [] {
        common_symbols c;
        c.empty = gensym("");
        c.application = gensym("velk");
        c.name = gensym("name");
        c.category = gensym("category");
        c.file = gensym("file");
        c.id = gensym("id");
        c.notify = gensym("notify");
        c.box = gensym("box");
        c.nobox = gensym("nobox");
        c.jsonreader = gensym("jsonreader");
        c.parse = gensym("parse");
        c.write = gensym("write");
        return c;
    }();
    return &s_common;
}
