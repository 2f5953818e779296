#include "framework/interfaces.h"

#include "framework/slot_guard.h"

namespace KRT {

int32_t Plugin::addRef() { return references.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t Plugin::release()
{
    // Acquire and release: whatever another thread did with the object before
    // its last release happens before the destruction here.
    const int32_t left = references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        // Nothing of the object may be touched once destroySelf has run.
        PluginHost* const notified = pluginHost;
        void* const address = this;
        // A throwing host or destructor must not unwind into the caller.
        guardedSlot([&] {
            if (notified != nullptr) {
                notified->pluginDestroying(this);
            }
        });
        guardedSlot([&] { destroySelf(kDestroyFreeMemory); });
        guardedSlot([&] {
            if (notified != nullptr) {
                notified->pluginDestroyed(address);
            }
        });
    }
    return left;
}

int32_t Plugin::refCount() { return references.load(std::memory_order_relaxed); }

uint32_t Plugin::reservedValue() { return reservedWord; }

PluginHost* Plugin::host() { return pluginHost; }

}  // namespace KRT
