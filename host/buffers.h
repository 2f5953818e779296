// The host's media buffers and buffer factory, with the accounting a host
// needs to hold a plug-in to its side of the contract.
//
// BufferLedger owns every HostBuffer made during one graph run, also after
// its last reference is gone (the bytes go back to a small pool, the object
// stays as a tombstone), so a second release, a lock after release or a write
// to an input buffer's fields is caught and written down instead of corrupting
// memory. The newest kKeptTombstones tombstones are kept; older ones are
// reused for new buffers, so a run of any length holds bounded memory.
// HostAllocator is the BufferAllocator handed to the plug-in.
//
// Threads: any; the ledger serialises its own state. A contract breach never
// throws or aborts: it becomes one line in violations().
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/interfaces.h"

// Marks a function that runs only on a breach of the contract.
#if defined(__GNUC__)
#define ZELK_BREACH_PATH __attribute__((cold, noinline))
#else
#define ZELK_BREACH_PATH
#endif

namespace zelk::host {

class BufferLedger;

// Who made a buffer: the file source (input, the plug-in only reads it) or
// the allocator (output, the plug-in fills it and sets its fields).
enum class BufferOrigin { Source, Allocator };

class HostBuffer final : public KRT::MediaBuffer {
public:
    HostBuffer(BufferLedger& ledger, uint64_t id, uint32_t capacity, BufferOrigin origin,
               std::unique_ptr<uint8_t[]> bytes);
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    ~HostBuffer() = default;

    void destroySelf(unsigned flags) override;
    int32_t addRef() override;
    int32_t release() override;
    uint8_t* lock() override;
    void unlock() override;

    uint64_t id() const { return id_; }
    uint32_t capacity() const { return capacity_; }
    BufferOrigin origin() const { return origin_; }
    bool alive() const { return references_.load(std::memory_order_acquire) > 0; }
    int32_t lockDepth() const { return locks_.load(std::memory_order_relaxed); }
    // The bytes for the host's own use (filling an input buffer, reading
    // an output one); null once the buffer is gone.
    uint8_t* bytes() { return data_.load(std::memory_order_acquire); }

    // Remembers size, timestamp and duration of an input buffer as handed
    // out, so a later write by the plug-in can be detected.
    void sealFields();
    // Sets and seals those fields of an input buffer and hands it out through
    // `value`, the answer to the plug-in's REQUEST_BUFFER.
    void handOut(uint32_t size, uint32_t begin, uint32_t end, KRT::PropertyValue* value);

private:
    friend class BufferLedger;

    // Makes a tombstone a fresh buffer holding one reference.
    void reuse(uint64_t id, uint32_t capacity, BufferOrigin origin, std::unique_ptr<uint8_t[]> bytes);

    BufferLedger& ledger_;
    uint64_t id_;
    uint32_t capacity_;
    BufferOrigin origin_;
    // Counted by atomics so that lock and unlock, two of each for every
    // frame, need not take the ledger's mutex; references only change under
    // it. data_ mirrors bytes_ for those two, and is null once the bytes are
    // back in the pool.
    std::atomic<int32_t> references_{1};
    std::atomic<int32_t> locks_{0};
    uint32_t sealed_[3] = {};
    std::unique_ptr<uint8_t[]> bytes_;
    std::atomic<uint8_t*> data_{nullptr};
};

class BufferLedger {
public:
    BufferLedger() = default;
    BufferLedger(const BufferLedger&) = delete;
    BufferLedger& operator=(const BufferLedger&) = delete;

    // A new buffer holding one reference for the caller.
    HostBuffer* create(uint32_t capacity, BufferOrigin origin);
    // The ledger's own buffer at this address, or null for a foreign pointer.
    HostBuffer* find(const KRT::MediaBuffer* buffer) const;

    void violation(std::string text);
    // The same for a breach found on a per-buffer path: the message is made
    // by make() out of line, so that the code that builds it stays out of the
    // instruction cache of the path that checks.
    template <typename Make>
    ZELK_BREACH_PATH void breach(Make&& make) { violation(make()); }
    std::vector<std::string> violations() const;

    uint64_t created(BufferOrigin origin) const;
    uint64_t released(BufferOrigin origin) const;
    // Buffers whose last reference has not been dropped.
    uint64_t outstanding() const;
    // Writes one violation per buffer still referenced or still locked.
    void audit();

private:
    friend class HostBuffer;
    // Both with mutex_ held.
    void finalRelease(HostBuffer& buffer);
    void noteLocked(std::string text);
    template <typename Make>
    ZELK_BREACH_PATH void noteBreachLocked(Make&& make) { noteLocked(make()); }

    // Blocks of zeroed or earlier-used bytes for a new buffer of that capacity.
    std::unique_ptr<uint8_t[]> takeBytes(uint32_t capacity);

    static constexpr std::size_t kKeptTombstones = 256;
    static constexpr std::size_t kSpareBlocks = 64;

    // Not recursive, the cheaper kind: taken for every buffer made and
    // released, and for a lookup beyond the newest buffers.
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<HostBuffer>> buffers_;
    std::deque<HostBuffer*> tombstones_;  // oldest first
    std::vector<std::pair<uint32_t, std::unique_ptr<uint8_t[]>>> spare_;
    uint64_t nextId_ = 1;
    std::unordered_map<const KRT::MediaBuffer*, HostBuffer*> index_;
    // The newest buffers, looked at before index_: the buffer a sink is handed
    // is nearly always one of them, and the map's nodes (one per buffer ever
    // made, tombstones included) are cold by the time they are looked up.
    std::array<std::atomic<HostBuffer*>, 4> recent_{};
    std::size_t recentNext_ = 0;
    std::atomic<std::size_t> recentNewest_{0};  // the slot written last
    std::vector<std::string> violations_;
    // Written under the mutex, read without it (the graph's progress check
    // asks after every pull).
    std::atomic<uint64_t> created_[2] = {};
    std::atomic<uint64_t> released_[2] = {};
};

// The BufferAllocator the plug-in fills its output buffers from.
class HostAllocator final : public KRT::BufferAllocator {
public:
    explicit HostAllocator(BufferLedger& ledger) : ledger_(ledger) {}
    ~HostAllocator() = default;

    void destroySelf(unsigned flags) override;
    int32_t addRef() override;
    int32_t release() override;
    KRT::MediaBuffer* allocate(uint32_t size, uint32_t reservedA, uint32_t reservedB) override;

    // Fault injection: allocate answers null for every call (counted from 1)
    // for which the predicate is true.
    void setFailure(std::function<bool(uint64_t call)> fails) { fails_ = std::move(fails); }
    uint64_t calls() const { return calls_; }

private:
    BufferLedger& ledger_;
    std::function<bool(uint64_t)> fails_;
    uint64_t calls_ = 0;
};

}  // namespace zelk::host
