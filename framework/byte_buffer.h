// ByteBuffer: a growable heap block (data, capacity, size, used) that the
// framework and the component hand to each other by pointer. It grows to
// exactly the size asked and never shrinks; a failed growth leaves it empty.
// Not synchronised: its owner's lock covers it. Nothing throws.
#pragma once

#include <cstdint>

namespace KRT {

struct ByteBuffer {
    uint8_t* data;
    uint32_t capacity;
    uint32_t size; // valid bytes (decoded PCM)
    uint32_t used; // bytes filled so far (a gathered frame)

    // Ensures capacity >= n; on failure frees the block and leaves data null
    // and capacity 0. Returns whether capacity >= n afterwards.
    bool grow(uint32_t n);

    // Frees the block and sets all four fields to 0.
    void release();
};

}  // namespace KRT
