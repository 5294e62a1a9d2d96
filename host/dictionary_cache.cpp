// The dictionary files of one maintenance run, each read from disk once.
//
// A start-up asks for most records twice: the folder scans read each
// bundle's record to decide whether to keep it, and the import reads the
// same files again for the plug-ins the scanner listed. While the module's
// run is open the first read keeps what the file gave (its block, or that it
// was missing), and the later reads take that. The process's own writes put
// what they wrote in its place, and its deletions forget the file.
//
// Another process that changes a record during a run goes unseen until the
// run ends: the run keeps the view it had. That is what the run would have
// done had the change come just after the run's last read of that file, an
// order that the reads alone cannot rule out, so the run acts on one
// consistent view of each file and never on a mix. Records are derived data
// that the next run brings in step again, and no process that keeps to the
// rules changes them during a run: velkhost holds the preferences folder's
// lock while it may touch records, and the scanner writes only its
// known-plug-ins and guard files, never a record.
//
// The cache's memory is bounded (kBudget): past it, files go unkept and are
// read again, so a very large collection costs reads, not memory.
#include "dictionary_cache.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "host/dictionaries.h"

namespace {

using hostcore::record_block;

// About 40,000 records of about 300 bytes (the table's slots included):
// those of some 15,000 plug-ins in the three formats.
constexpr size_t kBudget = size_t(12) << 20;
// Folders a run reads from: the info folders and a few more; past this the
// files of further folders go unkept.
constexpr size_t kMaxFolders = 64;

struct file_key {
    std::string_view folder;   // up to and with the last '/'
    std::string_view name;
};

// A full path as its folder and name; false for one without a name.
bool key_of(const char *path, file_key *key)
{
    const char *slash = strrchr(path, '/');
    if (!slash || !slash[1])
        return false;
    key->folder = std::string_view(path, size_t(slash + 1 - path));
    key->name = std::string_view(slash + 1);
    return true;
}

uint64_t hash_of(uint32_t folder, std::string_view name)
{
    return std::hash<std::string_view>()(name) ^ (uint64_t(folder + 1) * 0x9e3779b97f4a7c15ull);
}

// Whether b, which the table keeps, is the file's.
bool names_file(const record_block *b, uint32_t folder, std::string_view name, uint64_t hash)
{
    return b->hash == hash && b->folder == folder && b->name_room > name.size() &&
           memcmp(b->name(), name.data(), name.size()) == 0 && b->name()[name.size()] == '\0';
}

// One table for the process, locked for every look and change: open
// addressing with linear probing, at most half full, each slot the hash
// beside the block so that a probe reads no block that is not the one. A
// removal moves the blocks after it back, so that no probe meets an empty
// slot before its block. Each block kept is held by the table and carries
// its file's name.
class file_cache {
public:
    void begin()
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++depth_;
        open_.store(true, std::memory_order_relaxed);
    }

    void end()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (depth_ == 0 || --depth_ > 0)
            return;
        open_.store(false, std::memory_order_relaxed);
        clear();
    }

    bool open() const { return open_.load(std::memory_order_relaxed); }

    hostcore::cached_file find(const char *path, const record_block **block)
    {
        file_key key;
        if (!open() || !key_of(path, &key))
            return hostcore::cached_file::unknown;
        std::lock_guard<std::mutex> guard(lock_);
        uint32_t folder = 0;
        size_t at = 0;
        if (depth_ == 0 || !folder_index(key.folder, false, &folder) ||
            !locate(folder, key.name, hash_of(folder, key.name), &at))
            return hostcore::cached_file::unknown;
        const record_block *b = slots_[at].block;
        if (b->missing)
            return hostcore::cached_file::missing;
        hostcore::record_block_retain(b);
        *block = b;
        return hostcore::cached_file::found;
    }

    // Takes over the hold of block; none: no file is there.
    void keep(const char *path, const record_block *block)
    {
        file_key key;
        if (!open() || !key_of(path, &key)) {
            hostcore::record_block_release(block);
            return;
        }
        std::lock_guard<std::mutex> guard(lock_);
        uint32_t folder = 0;
        if (depth_ == 0 || !folder_index(key.folder, true, &folder)) {
            hostcore::record_block_release(block);
            return;
        }
        const uint64_t hash = hash_of(folder, key.name);
        size_t at = 0;
        if (locate(folder, key.name, hash, &at)) {
            if (slots_[at].block == block) {
                hostcore::record_block_release(block);
                return;
            }
            remove_at(at);
        }
        if (!block)
            block = missing_block(key.name.size());
        if (!block)
            return;
        // A block stands in the table once: kept for another file (the same
        // entries written under a second name), it is not kept here.
        bool nameable = !block->kept && block->name_room > key.name.size();
        if (!nameable || bytes_ + block->bytes + growth_bytes() > kBudget || !make_room()) {
            hostcore::record_block_release(block);
            return;
        }
        name_block(const_cast<record_block *>(block), folder, key.name, hash);
        insert(slot{hash, block});
        bytes_ += block->bytes;
    }

    void forget(const char *path)
    {
        file_key key;
        if (!open() || !key_of(path, &key))
            return;
        std::lock_guard<std::mutex> guard(lock_);
        uint32_t folder = 0;
        size_t at = 0;
        if (depth_ > 0 && folder_index(key.folder, false, &folder) &&
            locate(folder, key.name, hash_of(folder, key.name), &at))
            remove_at(at);
    }

private:
    static constexpr size_t kFirstSlots = 1024;

    struct slot {
        uint64_t hash;
        const record_block *block;   // none: an empty slot
    };

    static const record_block *missing_block(size_t name_length)
    {
        record_block *b = hostcore::record_block_new(0, 0, name_length + 1);
        if (b)
            b->missing = 1;
        return b;
    }

    static void name_block(record_block *b, uint32_t folder, std::string_view name, uint64_t hash)
    {
        memcpy(b->name(), name.data(), name.size());
        b->name()[name.size()] = '\0';
        b->hash = hash;
        b->folder = folder;
        b->kept = 1;
    }

    // The folder's number in this run; a new one is added when add is set.
    bool folder_index(std::string_view folder, bool add, uint32_t *index)
    {
        if (last_folder_ < folders_.size() && folders_[last_folder_] == folder) {
            *index = uint32_t(last_folder_);
            return true;
        }
        for (size_t i = 0; i < folders_.size(); ++i) {
            if (folders_[i] == folder) {
                last_folder_ = i;
                *index = uint32_t(i);
                return true;
            }
        }
        if (!add || folders_.size() >= kMaxFolders)
            return false;
        try {
            folders_.emplace_back(folder);
        } catch (const std::bad_alloc &) {
            return false;
        }
        last_folder_ = folders_.size() - 1;
        *index = uint32_t(last_folder_);
        return true;
    }

    size_t mask() const { return slots_.size() - 1; }

    bool locate(uint32_t folder, std::string_view name, uint64_t hash, size_t *at) const
    {
        if (slots_.empty())
            return false;
        for (size_t i = size_t(hash) & mask();; i = (i + 1) & mask()) {
            const slot &s = slots_[i];
            if (!s.block)
                return false;
            if (s.hash == hash && names_file(s.block, folder, name, hash)) {
                *at = i;
                return true;
            }
        }
    }

    bool full() const { return (used_ + 1) * 2 > slots_.size(); }
    size_t grown_size() const { return slots_.empty() ? kFirstSlots : slots_.size() * 2; }
    // What the table grows by for one more block.
    size_t growth_bytes() const { return full() ? (grown_size() - slots_.size()) * sizeof(slot) : 0; }

    // Room for one more block at most half full; false without memory.
    bool make_room()
    {
        if (!full())
            return true;
        size_t size = grown_size();
        std::vector<slot> grown;
        try {
            grown.assign(size, slot{0, nullptr});
        } catch (const std::bad_alloc &) {
            return false;
        }
        bytes_ += (size - slots_.size()) * sizeof(slot);
        grown.swap(slots_);
        used_ = 0;
        for (const slot &s : grown) {
            if (s.block)
                insert(s);
        }
        return true;
    }

    void insert(const slot &s)
    {
        size_t i = size_t(s.hash) & mask();
        while (slots_[i].block)
            i = (i + 1) & mask();
        slots_[i] = s;
        ++used_;
    }

    void remove_at(size_t at)
    {
        bytes_ -= slots_[at].block->bytes;
        const_cast<record_block *>(slots_[at].block)->kept = 0;
        hostcore::record_block_release(slots_[at].block);
        slots_[at] = slot{0, nullptr};
        --used_;
        // Moves back each block of the run after the hole whose home slot
        // does not lie between the hole and where it stands.
        size_t hole = at;
        for (size_t i = (at + 1) & mask(); slots_[i].block; i = (i + 1) & mask()) {
            size_t home = size_t(slots_[i].hash) & mask();
            bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
            if (stays)
                continue;
            slots_[hole] = slots_[i];
            slots_[i] = slot{0, nullptr};
            hole = i;
        }
    }

    void clear()
    {
        for (const slot &s : slots_) {
            if (s.block)
                const_cast<record_block *>(s.block)->kept = 0;
            hostcore::record_block_release(s.block);
        }
        std::vector<slot>().swap(slots_);
        std::vector<std::string>().swap(folders_);
        used_ = 0;
        bytes_ = 0;
        last_folder_ = 0;
    }

    std::mutex lock_;
    std::atomic<bool> open_{false};
    long depth_ = 0;
    std::vector<std::string> folders_;
    size_t last_folder_ = 0;
    std::vector<slot> slots_;
    size_t used_ = 0;
    size_t bytes_ = 0;
};

file_cache &cache()
{
    static file_cache *instance = new file_cache();   // never destroyed: reads may come late at exit
    return *instance;
}

}  // namespace

namespace hostcore {

cached_file file_cache_find(const char *path, const record_block **block)
{
    return cache().find(path, block);
}

void file_cache_keep(const char *path, const record_block *block)
{
    cache().keep(path, block);
}

void file_cache_keep_missing(const char *path)
{
    cache().keep(path, nullptr);
}

void file_cache_forget(const char *path)
{
    cache().forget(path);
}

bool file_cache_open()
{
    return cache().open();
}

}  // namespace hostcore

void dictionary_filecache_begin(void)
{
    cache().begin();
}

void dictionary_filecache_end(void)
{
    cache().end();
}
