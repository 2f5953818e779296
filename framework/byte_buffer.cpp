/*
 * Resizes and frees a heap block with realloc and free, so a null block can grow afresh.
 */
#include "framework/byte_buffer.h"

#include <cstdlib>

namespace KRT {

bool ByteBuffer::grow(uint32_t n)
{
    if (capacity >= n) {
        return true;
    }
    void* bigger = std::realloc(data, n);
    if (bigger == nullptr) {
        // A failed realloc leaves the old block allocated.
        std::free(data);
        data = nullptr;
        capacity = 0;
        return false;
    }
    data = static_cast<uint8_t*>(bigger);
    capacity = n;
    return true;
}

void ByteBuffer::release()
{
    std::free(data);
    data = nullptr;
    capacity = 0;
    size = 0;
    used = 0;
}

}  // namespace KRT
