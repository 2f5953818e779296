// Reader over the Layer III bit reservoir (a 4096-byte ring): the instance's,
// filled by the frame decoder and read by the scale-factor and Huffman readers,
// on the instance's decoding thread. Never checks the read position against
// what was written: past the stored bytes it returns whatever the slots hold,
// and every index is taken modulo the ring.
#pragma once

#include <cstdint>

#include "engine/records.h"

// Next n bits (0..32), most significant first; n = 0 returns 0.
uint32_t Reservoir_readBits(MainDataReservoir* reservoir, int32_t n);

// Places the reader on a byte boundary at stream byte `index`: the next read
// takes that byte's top bit.
inline void Reservoir_seek(MainDataReservoir* reservoir, int32_t index)
{
    reservoir->bit_position = 8 * index;
    reservoir->byte_index = index - 1;
    reservoir->bits_left = 0;
}

// The bytes stored so far can no longer be reached: the reader stands at the end
// of them, so a frame that reaches back is abandoned as at the start of a stream.
// For a new stream and after lost bytes, whose frames the stored ones do not precede.
inline void Reservoir_forget(MainDataReservoir* reservoir) { Reservoir_seek(reservoir, reservoir->data_end); }

// Slot of a stream byte index; safe for negative indices.
inline int32_t Reservoir_slot(int32_t index) { return index & (kReservoirSize - 1); }

// The reservoir's reader held in registers for a run of reads: the cache holds
// the next count() stream bits from its top bit, taken from the ring a byte at a
// time. store() leaves the reservoir exactly where the same reads through
// Reservoir_readBits would (untouched when nothing was read).
class ReservoirBits {
public:
    explicit ReservoirBits(MainDataReservoir* r)
        : r_(r), start_(8 * r->byte_index + 8 - r->bits_left), next_(start_ >> 3)
    {
        // The bits of the first byte before the reader: they leave the cache's top.
        count_ = -(start_ & 7);
        refill();
    }

    // The stream bit the cache starts at.
    int32_t bit() const { return 8 * next_ - count_; }
    // The reservoir's bit_position of a stream bit, and the other way round.
    int32_t position() const { return r_->bit_position + (bit() - start_); }
    int32_t bitAt(int32_t position) const { return position - r_->bit_position + start_; }

    // At least 56 bits in the cache afterwards.
    void refill()
    {
        while (count_ <= 56) {
            const uint64_t byte = static_cast<uint32_t>(r_->ring[Reservoir_slot(next_)]) & 0xFF;
            // At most 63: count_ is never below -7.
            cache_ |= byte << (56 - count_);
            count_ += 8;
            ++next_;
        }
    }
    // The ring reader never runs out.
    static bool canRefill() { return true; }

    int32_t count() const { return count_; }
    // n = 1..32, at most count() bits.
    uint64_t peek(int32_t n) const { return cache_ >> (64 - n); }
    void skip(int32_t n)
    {
        cache_ <<= n;
        count_ -= n;
    }
    // n = 0..32, refilling as needed.
    uint32_t read(int32_t n)
    {
        if (n <= 0) return 0;
        if (count_ < n) refill();
        const uint32_t v = static_cast<uint32_t>(peek(n));
        skip(n);
        return v;
    }

    void store() const
    {
        const int32_t bit = this->bit();
        if (bit == start_) return;
        r_->bit_position += bit - start_;
        const int32_t last = bit - 1;
        r_->byte_index = last >> 3;
        r_->bits_left = 8 * r_->byte_index + 7 - last;
    }

private:
    MainDataReservoir* r_;
    int32_t start_;
    int32_t next_;
    uint64_t cache_ = 0;
    int32_t count_;
};
