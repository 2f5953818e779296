// Loading a plug-in library and creating its component.
//
// A plug-in is loaded once per process and path and stays loaded until the
// process ends: the library keeps process-wide state (its logger, its shared
// allocators) that must outlive every component, as hosts of this plug-in
// family do. Any thread. Failures return null with a one-line reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "framework/interfaces.h"
#include "platform/export.h"
#include "platform/library.h"

namespace zelk::host {

// _getPlugin(host, out): always 0; *out receives the new component or null.
using GetPluginFn = int32_t(ZELK_CDECL*)(KRT::PluginHost* host, KRT::Plugin** out);

class PluginLibrary {
public:
    // The library at path with _getPlugin bound, loading it on first use.
    static const PluginLibrary* open(const std::filesystem::path& path, std::string& error);

    // A new component holding one reference for the caller, or null.
    KRT::Plugin* createComponent(KRT::PluginHost* host) const;

    const std::filesystem::path& path() const { return path_; }

private:
    PluginLibrary(std::filesystem::path path, platform::LibraryHandle module, GetPluginFn getPlugin)
        : path_(std::move(path)), module_(module), getPlugin_(getPlugin) {}

    std::filesystem::path path_;
    // Kept, never unloaded: the plug-in's process-wide logger outlives every component.
    [[maybe_unused]] platform::LibraryHandle module_;
    GetPluginFn getPlugin_;
};

// The file name of the plug-in on this platform ("libzelkmp3.so", "ZelkMP3.dll").
std::string pluginFileName();

}  // namespace zelk::host
