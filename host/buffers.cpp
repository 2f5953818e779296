/*
 * Tracks the lifetime of each media buffer exchanged with a plug-in and records misuse as text
 * instead of failing. BufferLedger::create hands out a buffer with one reference; the last
 * release() enters finalRelease, which checks the buffer, moves its bytes to the spare pool and
 * queues the object as a tombstone for a later create. HostAllocator routes the plug-in's
 * allocations into that same ledger. Reference changes, pools and the violation list share the
 * ledger's mutex, while locking, byte access and the counters work through atomics. Code already
 * holding the mutex must use the Locked variants, because it is not recursive.
 */
#include "host/buffers.h"

#include <iterator>

namespace zelk::host {

namespace {

size_t slot(BufferOrigin origin) { return origin == BufferOrigin::Source ? 0 : 1; }

// One more, by the one writer that holds the mutex; readers need not take it.
void bump(std::atomic<uint64_t>& count) {
    // Separate load and store suffice because callers are serialised; two at once could both read
    // 7 and both store 8, losing a count.
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::string describe(const HostBuffer& buffer) {
    return std::string(buffer.origin() == BufferOrigin::Source ? "input" : "output") + " buffer #" +
           std::to_string(buffer.id());
}

}  // namespace

HostBuffer::HostBuffer(BufferLedger& ledger, uint64_t id, uint32_t capacity, BufferOrigin origin,
                       std::unique_ptr<uint8_t[]> bytes)
    : ledger_(ledger), id_(id), capacity_(capacity), origin_(origin), bytes_(std::move(bytes)), data_(bytes_.get()) {}

// Called with the ledger's mutex held, on an object whose bytes went back to the pool at its last
// release. The new id tells later violation lines apart from those of the earlier buffer at the
// same address.
void HostBuffer::reuse(uint64_t id, uint32_t capacity, BufferOrigin origin, std::unique_ptr<uint8_t[]> bytes) {
    id_ = id;
    capacity_ = capacity;
    origin_ = origin;
    references_.store(1, std::memory_order_relaxed);
    locks_.store(0, std::memory_order_relaxed);
    // Cleared together with the live fields below, so an input buffer released without ever being
    // handed out compares as unchanged.
    sealed_[0] = sealed_[1] = sealed_[2] = 0;
    size = 0;
    for (uint32_t& field : hostReserved) field = 0;
    timestamp = 0;
    duration = 0;
    bytes_ = std::move(bytes);
    data_.store(bytes_.get(), std::memory_order_release);
}

// Frees nothing: the ledger owns the object through buffers_, so the call is merely recorded.
void HostBuffer::destroySelf(unsigned) {
    ledger_.violation(describe(*this) + ": slot 0 called; buffers end through release");
}

int32_t HostBuffer::addRef() {
    std::lock_guard<std::mutex> guard(ledger_.mutex_);
    // A count of zero marks a tombstone; refusing to raise it keeps an object already queued for
    // reuse from coming back to life.
    if (references_.load(std::memory_order_relaxed) <= 0) {
        ledger_.noteBreachLocked([this] { return describe(*this) + ": addRef after the last release"; });
        return 0;
    }
    // Changed only under the mutex: a plain store, no locked instruction.
    const int32_t now = references_.load(std::memory_order_relaxed) + 1;
    references_.store(now, std::memory_order_relaxed);
    return now;
}

int32_t HostBuffer::release() {
    std::lock_guard<std::mutex> guard(ledger_.mutex_);
    if (references_.load(std::memory_order_relaxed) <= 0) {
        ledger_.noteBreachLocked([this] { return describe(*this) + ": released again after its last reference"; });
        return 0;
    }
    const int32_t left = references_.load(std::memory_order_relaxed) - 1;
    // The count reaches zero before finalRelease runs, which expects the mutex to be held already.
    references_.store(left, std::memory_order_release);
    if (left == 0) ledger_.finalRelease(*this);
    return left;
}

uint8_t* HostBuffer::lock() {
    if (references_.load(std::memory_order_acquire) <= 0) {
        // breach() takes the mutex itself, so it suits this path, which holds none; addRef and
        // release need noteBreachLocked instead.
        ledger_.breach([this] { return describe(*this) + ": locked after its last release"; });
        return nullptr;
    }
    locks_.fetch_add(1, std::memory_order_relaxed);
    return data_.load(std::memory_order_acquire);
}

void HostBuffer::unlock() {
    // Never below zero, also when two threads unlock the last lock at once.
    int32_t held = locks_.load(std::memory_order_relaxed);
    // A failed exchange reloads held, so the loop ends either by taking one lock off or by seeing
    // zero, which is the breach below.
    while (held > 0 && !locks_.compare_exchange_weak(held, held - 1, std::memory_order_relaxed)) {
    }
    if (held <= 0) ledger_.breach([this] { return describe(*this) + ": unlocked without a lock"; });
}

void HostBuffer::sealFields() {
    sealed_[0] = size;
    sealed_[1] = timestamp;
    sealed_[2] = duration;
}

void HostBuffer::handOut(uint32_t bytes, uint32_t begin, uint32_t end, KRT::PropertyValue* value) {
    size = bytes;
    timestamp = begin;
    // Unsigned: begin 100 and end 126 give 126 - 100 = 26, and an end before begin would wrap.
    duration = end - begin;
    // Sealing must follow the three assignments, since finalRelease compares the fields against
    // this copy. No reference is added here.
    sealFields();
    value->tag = KRT::TagObject;
    value->setPointer(static_cast<KRT::MediaBuffer*>(this));
}

HostBuffer* BufferLedger::create(uint32_t capacity, BufferOrigin origin) {
    std::lock_guard<std::mutex> guard(mutex_);
    const uint64_t id = nextId_++;
    HostBuffer* buffer = nullptr;
    // Reuse starts at 257 tombstones, so the newest 256 stay dead and late calls on them can still
    // be recognised.
    if (tombstones_.size() > kKeptTombstones) {
        buffer = tombstones_.front();
        tombstones_.pop_front();
        buffer->reuse(id, capacity, origin, takeBytes(capacity));
    } else {
        buffers_.push_back(std::make_unique<HostBuffer>(*this, id, capacity, origin, takeBytes(capacity)));
        buffer = buffers_.back().get();
        // Needed for new objects alone: a reused one keeps its address, so its entry still holds.
        index_.emplace(buffer, buffer);
    }
    recent_[recentNext_].store(buffer, std::memory_order_release);
    recentNewest_.store(recentNext_, std::memory_order_release);
    // Wraps over the four slots, 0, 1, 2, 3, 0, overwriting the oldest entry.
    recentNext_ = (recentNext_ + 1) % recent_.size();
    bump(created_[slot(origin)]);
    return buffer;
}

std::unique_ptr<uint8_t[]> BufferLedger::takeBytes(uint32_t capacity) {
    // Newest first: the block released last is still in the cache.
    for (auto it = spare_.rbegin(); it != spare_.rend(); ++it) {
        // The capacity must match exactly; a larger spare block is passed over. Pooled bytes keep
        // their earlier contents, whereas a block made below starts zeroed.
        if (it->first == capacity) {
            std::unique_ptr<uint8_t[]> bytes = std::move(it->second);
            // A reverse iterator's base() points one element past it, so the step by one is what
            // makes erase hit the matched block.
            spare_.erase(std::next(it).base());
            return bytes;
        }
    }
    return std::unique_ptr<uint8_t[]>(new uint8_t[capacity == 0 ? 1 : capacity]());
}

HostBuffer* BufferLedger::find(const KRT::MediaBuffer* buffer) const {
    // A buffer object lives as long as the ledger, so an address among the
    // newest is the answer without the mutex; the newest first, as the
    // buffer a sink is handed is nearly always the one made last.
    const std::size_t newest = recentNewest_.load(std::memory_order_acquire);
    for (std::size_t k = 0; k < recent_.size(); ++k) {
        // Walks backwards from the newest: with newest 1, the slots read are 1, 0, 3, 2. Adding
        // the size first keeps the subtraction from going below zero.
        HostBuffer* newer = recent_[(newest + recent_.size() - k) % recent_.size()].load(std::memory_order_acquire);
        if (newer != nullptr && static_cast<const KRT::MediaBuffer*>(newer) == buffer) return newer;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = index_.find(buffer);
    return found == index_.end() ? nullptr : found->second;
}

// Runs under the mutex from release(). Breaches found here are noted and the buffer is retired all
// the same.
void BufferLedger::finalRelease(HostBuffer& buffer) {
    if (buffer.locks_.load(std::memory_order_relaxed) != 0) {
        noteBreachLocked([&buffer] { return describe(buffer) + ": released while still locked"; });
    }
    if (buffer.origin_ == BufferOrigin::Source &&
        (buffer.size != buffer.sealed_[0] || buffer.timestamp != buffer.sealed_[1] ||
         buffer.duration != buffer.sealed_[2])) {
        noteBreachLocked([&buffer] {
            return describe(buffer) + ": the plug-in changed the size, timestamp or duration of an input buffer";
        });
    }
    // Dropping the oldest block at 64 before adding one bounds the pool.
    if (spare_.size() == kSpareBlocks) spare_.erase(spare_.begin());
    // Cleared before the bytes move on, so bytes() on a tombstone yields null rather than memory
    // another buffer may own.
    buffer.data_.store(nullptr, std::memory_order_release);
    spare_.emplace_back(buffer.capacity_, std::move(buffer.bytes_));
    tombstones_.push_back(&buffer);
    // The next buffer made reuses the oldest tombstone, untouched for as long
    // as the ledger keeps them: its object is fetched now, while the plug-in
    // decodes, instead of stalling the allocation.
#if defined(__GNUC__)
    if (tombstones_.size() > kKeptTombstones) {
        const char* next = reinterpret_cast<const char*>(tombstones_.front());
        __builtin_prefetch(next, 1);
        __builtin_prefetch(next + 64, 1);
    }
#endif
    bump(released_[slot(buffer.origin_)]);
}

void BufferLedger::violation(std::string text) {
    std::lock_guard<std::mutex> guard(mutex_);
    noteLocked(std::move(text));
}

void BufferLedger::noteLocked(std::string text) { violations_.push_back(std::move(text)); }

std::vector<std::string> BufferLedger::violations() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return violations_;
}

uint64_t BufferLedger::created(BufferOrigin origin) const {
    return created_[slot(origin)].load(std::memory_order_relaxed);
}

uint64_t BufferLedger::released(BufferOrigin origin) const {
    return released_[slot(origin)].load(std::memory_order_relaxed);
}

uint64_t BufferLedger::outstanding() const {
    // The mutex keeps create and finalRelease out, so the four counters belong to one moment and
    // the difference cannot mix a new release with an old creation.
    std::lock_guard<std::mutex> guard(mutex_);
    return created_[0].load(std::memory_order_relaxed) + created_[1].load(std::memory_order_relaxed) -
           released_[0].load(std::memory_order_relaxed) - released_[1].load(std::memory_order_relaxed);
}

void BufferLedger::audit() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const std::unique_ptr<HostBuffer>& buffer : buffers_) {
        if (buffer->alive()) {
            // Uses noteLocked because violation() would try to take the held mutex again.
            // Tombstones in buffers_ are skipped by the alive() test.
            noteLocked(describe(*buffer) + ": never released (" + std::to_string(buffer->references_.load()) +
                      " reference(s) left)");
        }
    }
}

void HostAllocator::destroySelf(unsigned) { ledger_.violation("allocator: slot 0 called by the plug-in"); }

int32_t HostAllocator::addRef() {
    ledger_.violation("allocator: addRef called by the plug-in");
    // A constant, as the allocator keeps no count; the call has no effect beyond the recorded
    // line.
    return 1;
}

int32_t HostAllocator::release() {
    ledger_.violation("allocator: release called by the plug-in");
    return 1;
}

KRT::MediaBuffer* HostAllocator::allocate(uint32_t size, uint32_t reservedA, uint32_t reservedB) {
    // Counted before the failure test, so the predicate sees 1 on the first call and refused calls
    // count too.
    ++calls_;
    if (reservedA != 1 || reservedB != 1) {
        // Wrong reserved arguments are recorded, yet the allocation still proceeds.
        ledger_.breach([=] {
            return "allocator: allocate(" + std::to_string(size) + ", " + std::to_string(reservedA) + ", " +
                   std::to_string(reservedB) + ") instead of (size, 1, 1)";
        });
    }
    // Refusing before create() leaves the ledger's counters untouched, so an injected failure
    // never shows up as an outstanding buffer.
    if (fails_ && fails_(calls_)) return nullptr;
    HostBuffer* buffer = ledger_.create(size, BufferOrigin::Allocator);
    return buffer;
}

}  // namespace zelk::host
