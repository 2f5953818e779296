// The library's only export.
#include <new>

#include "component/zelk_mp3_decode.h"
#include "platform/export.h"

// Stores a new ZelkMP3Decode (one reference, the caller's) through out as its
// Plugin interface, or null when it cannot be built. Always returns 0.
extern "C" ZELK_EXPORT int32_t ZELK_CDECL _getPlugin(KRT::PluginHost* host, KRT::Plugin** out)
{
    if (out == nullptr) {
        return 0;
    }
    *out = nullptr;
    // No exception may cross into the host, which may not even be C++.
    try {
        void* memory = ::operator new(sizeof(KRT::ZelkMP3Decode), std::nothrow);
        if (memory != nullptr) {
            try {
                *out = new (memory) KRT::ZelkMP3Decode(host);
            } catch (...) {
                ::operator delete(memory);
                throw;
            }
        }
    } catch (...) {
        *out = nullptr;
    }
    return 0;
}
