// The two small steps of every call a host makes into a plug-in component:
// asking a plug-in for an interface by identifier, and wrapping an object
// pointer as a property value. Header-only, used by the graph runner and the
// host fuzz target on the thread that drives the component; nothing here fails
// but the query, which gives null.
#pragma once

#include "framework/interfaces.h"
#include "framework/string.h"

namespace zelk::host {

// Null where the plug-in does not answer to `id`.
template <typename Interface>
Interface* query(KRT::Plugin* plugin, const char* id)
{
    const KRT::String<char> text(id, KRT::StandardAllocator<char>::shared());
    void* out = nullptr;
    if (plugin->queryInterface(&text, &out) != KRT::kInterfaceFound) return nullptr;
    return static_cast<Interface*>(out);
}

inline KRT::PropertyValue objectValue(const void* object)
{
    KRT::PropertyValue value;
    value.tag = KRT::TagObject;
    value.setPointer(object);
    return value;
}

}  // namespace zelk::host
