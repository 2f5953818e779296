// The queue of input buffers that AudioTransform cuts frames from: one entry
// per buffer taken from the upstream peer, with how much of it is used. The
// operations here are the byte-level ones: whether a frame's bytes are all
// queued and continuous in time, gathering them, a header split across
// buffers, and releasing what is used up. Which header is a frame, and of
// which format, stays with the transform and its component.
//
// Plain data and free functions over a queue owned by the transform and
// touched only under its lock. Nothing throws; a buffer without readable
// bytes (lock returns null) is passed over.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <boost/circular_buffer.hpp>

#include "framework/byte_buffer.h"
#include "framework/interfaces.h"

namespace KRT {

// One queued input buffer.
struct QueueEntry {
    MediaBuffer* buffer;  // the reference taken over from the upstream peer
    uint8_t* data;        // the locked address while the framework reads it, else null
    uint32_t size;        // the buffer's size when queued
    uint32_t consumed;    // offset of the first byte not yet used
    uint32_t timestamp;   // ms
    uint32_t duration;    // ms
};

// A ring of entries: the loop indexes the queue and pops its front for every
// frame, which a deque's segmented indexing makes several times dearer. Unlike
// a bare circular buffer it never overwrites: a full ring doubles first (an
// allocation, as a deque's would be; std::bad_alloc leaves the entry with the
// caller) and never shrinks.
class FrameQueue {
public:
    using Ring = boost::circular_buffer<QueueEntry>;

    bool empty() const { return ring_.empty(); }
    std::size_t size() const { return ring_.size(); }
    QueueEntry& operator[](std::size_t k) { return ring_[k]; }
    const QueueEntry& operator[](std::size_t k) const { return ring_[k]; }
    QueueEntry& front() { return ring_.front(); }
    const QueueEntry& front() const { return ring_.front(); }
    Ring::iterator begin() { return ring_.begin(); }
    Ring::iterator end() { return ring_.end(); }
    Ring::const_iterator begin() const { return ring_.begin(); }
    Ring::const_iterator end() const { return ring_.end(); }

    void push_back(const QueueEntry& entry)
    {
        if (ring_.full()) {
            ring_.set_capacity(ring_.empty() ? 16 : 2 * ring_.capacity());
        }
        ring_.push_back(entry);
    }
    void pop_front() { ring_.pop_front(); }
    void clear() { ring_.clear(); }

private:
    Ring ring_;
};

inline void lockEntry(QueueEntry& entry) { entry.data = entry.buffer->lock(); }

inline void unlockEntry(QueueEntry& entry)
{
    entry.data = nullptr;
    entry.buffer->unlock();
}

inline bool hasUnread(const QueueEntry& entry) { return entry.consumed < entry.size; }

// The input's time at byte at of entry: its timestamp, moved on by the share
// of its duration that the bytes before at take.
inline uint32_t inputTimeAt(const QueueEntry& entry, uint32_t at)
{
    if (entry.duration == 0 || entry.size == 0) {
        return entry.timestamp;
    }
    return entry.timestamp + static_cast<uint32_t>(static_cast<uint64_t>(at) * entry.duration / entry.size);
}

// Releases and removes the fully used entries at the front of the queue.
inline void dropConsumed(FrameQueue& queue)
{
    while (!queue.empty() && queue.front().consumed >= queue.front().size) {
        if (queue.front().buffer != nullptr) {
            queue.front().buffer->release();
        }
        queue.pop_front();
    }
}

// Releases every entry's buffer and empties the queue.
inline void releaseAll(FrameQueue& queue)
{
    for (QueueEntry& entry : queue) {
        if (entry.buffer != nullptr) {
            entry.buffer->release();
        }
    }
    queue.clear();
}

// Whether length bytes from the front are queued and continuous in time (each
// buffer starting within 1 ms of where the previous one ended). A gap marks
// everything in front of it used, the frame included, and sets gap.
inline bool frameIsContinuous(FrameQueue& queue, uint32_t length, bool& gap)
{
    uint32_t expected = queue.front().timestamp;
    uint64_t sum = 0;
    for (std::size_t k = 0; k < queue.size(); ++k) {
        if (sum >= length) {
            return true;
        }
        QueueEntry& entry = queue[k];
        // Wrap-around distance, so that a clock at 0 or near 2^32 works.
        if (static_cast<uint32_t>(entry.timestamp - expected + 1) > 2) {
            for (std::size_t j = 0; j < k; ++j) {
                queue[j].consumed = queue[j].size;
            }
            gap = true;
            return false;
        }
        sum += entry.size - std::min(entry.consumed, entry.size);
        expected = entry.timestamp + entry.duration;
    }
    return sum >= length;
}

// Copies exactly length bytes from the front of the queue to the used end of
// scratch, which has room for them, and marks them used. An entry the caller
// left locked is read in place; every entry read is unlocked.
inline void gather(FrameQueue& queue, uint32_t length, ByteBuffer& scratch)
{
    uint32_t remaining = length;
    for (std::size_t k = 0; k < queue.size() && remaining > 0; ++k) {
        QueueEntry& entry = queue[k];
        if (!hasUnread(entry)) {
            continue;
        }
        if (entry.data == nullptr) {
            lockEntry(entry);
        }
        if (entry.data == nullptr) {
            unlockEntry(entry);
            continue;
        }
        const uint32_t n = std::min(remaining, entry.size - entry.consumed);
        std::memcpy(scratch.data + scratch.used, entry.data + entry.consumed, n);
        entry.consumed += n;
        scratch.used += n;
        remaining -= n;
        unlockEntry(entry);
    }
}

enum class Join {
    Found, // a header starts in the tail, at the offset returned
    None,  // no header starts in the tail
    Wait,  // the bytes after the entry are not all queued yet
};

// The header bytes that reach past an entry's unread tail.
constexpr uint32_t kJoinReach = 4;

// A header in the last bytes of entry i, whose other bytes are in the entries
// after it (however many: a buffer may hold a single byte). The last
// kJoinReach bytes of the tail, the only ones a search within the entry could
// not examine, are joined with the next kJoinReach queued bytes and handed to
// find(bytes, length), which answers the first header in them or null. Entry
// i is locked on entry and stays locked.
template <typename Find>
Join findAcrossJoin(FrameQueue& queue, std::size_t i, Find&& find, uint32_t& offset)
{
    const QueueEntry& e = queue[i];
    const uint32_t tail = e.size - e.consumed;
    const uint32_t kept = std::min(tail, kJoinReach);
    uint8_t joined[2 * kJoinReach];
    std::memcpy(joined, e.data + e.size - kept, kept);
    uint32_t used = kept;
    for (std::size_t k = i + 1; k < queue.size() && used < kept + kJoinReach; ++k) {
        QueueEntry& x = queue[k];
        if (!hasUnread(x)) {
            continue;
        }
        lockEntry(x);
        if (x.data != nullptr) {
            const uint32_t n = std::min(x.size - x.consumed, kept + kJoinReach - used);
            std::memcpy(joined + used, x.data + x.consumed, n);
            used += n;
        }
        unlockEntry(x);
    }
    if (used < kept + kJoinReach) {
        return Join::Wait;
    }
    const uint8_t* header = find(static_cast<const uint8_t*>(joined), used);
    if (header == nullptr || static_cast<uint32_t>(header - joined) >= kept) {
        return Join::None;
    }
    offset = tail - kept + static_cast<uint32_t>(header - joined);
    return Join::Found;
}

}  // namespace KRT
