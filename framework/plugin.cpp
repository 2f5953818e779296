/*
 * Counts references to a plug-in; the release that reaches zero notifies the host, destroys the
 * object, then notifies the host again.
 */
#include "framework/interfaces.h"

namespace KRT {

int32_t Plugin::addRef() { return ++references; }

int32_t Plugin::release()
{
    const int32_t left = --references;
    if (left == 0) {
        // Nothing of the object may be touched once destroySelf has run.
        PluginHost* const notified = pluginHost;
        // By the second notification this address no longer points to a live object.
        void* const address = this;
        if (notified != nullptr) {
            notified->pluginDestroying(this);
        }
        destroySelf(kDestroyFreeMemory);
        if (notified != nullptr) {
            notified->pluginDestroyed(address);
        }
    }
    // Returns the local copy, since after 1 drops to 0 the member is gone.
    return left;
}

int32_t Plugin::refCount() { return references; }

uint32_t Plugin::reservedValue() { return reservedWord; }

PluginHost* Plugin::host() { return pluginHost; }

}  // namespace KRT
