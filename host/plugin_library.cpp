/*
 * Loads each plug-in library once per process and hands out the same object for it from then on.
 * Opening turns the path into a key, returns the entry already held for it, or loads the module
 * and finds its factory export; components are then created through that export. Failures leave
 * the map unchanged, so a later call tries again.
 */
#include "host/plugin_library.h"

#include <map>
#include <memory>
#include <mutex>

namespace zelk::host {

namespace {

std::mutex gMutex;
// Never emptied: see the header.
std::map<std::filesystem::path, std::unique_ptr<PluginLibrary>>& loaded() {
    // Allocated and never deleted, so pointers returned by open outlast static destruction.
    static auto* libraries = new std::map<std::filesystem::path, std::unique_ptr<PluginLibrary>>();
    return *libraries;
}

}  // namespace

const PluginLibrary* PluginLibrary::open(const std::filesystem::path& path, std::string& error) {
    std::error_code ec;
    // Resolving links and dot segments lets different spellings of one path share an entry.
    std::filesystem::path key = std::filesystem::weakly_canonical(path, ec);
    if (ec) key = std::filesystem::absolute(path);

    // Held across lookup, load and insertion, so two threads cannot both load the same path.
    std::lock_guard<std::mutex> lock(gMutex);
    auto found = loaded().find(key);
    if (found != loaded().end()) return found->second.get();

    std::string reason;
    platform::LibraryHandle module = platform::loadLibrary(key, &reason);
    if (!module) {
        error = "cannot load the plug-in '" + path.string() + "': " + reason;
        return nullptr;
    }
    auto getPlugin = reinterpret_cast<GetPluginFn>(platform::findSymbol(module, "_getPlugin"));
    if (!getPlugin) {
        platform::unloadLibrary(module);
        error = "'" + path.string() + "' is not a plug-in: it has no _getPlugin export";
        return nullptr;
    }
    std::unique_ptr<PluginLibrary> library(new PluginLibrary(key, module, getPlugin));
    return loaded().emplace(key, std::move(library)).first->second.get();
}

KRT::Plugin* PluginLibrary::createComponent(KRT::PluginHost* host) const {
    KRT::Plugin* plugin = nullptr;
    getPlugin_(host, &plugin);
    return plugin;
}

std::string pluginFileName() {
#if defined(_WIN32)
    return "ZelkMP3.dll";
#else
    return platform::sharedLibraryName("zelkmp3");
#endif
}

}  // namespace zelk::host
