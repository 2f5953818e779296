/*
 * Binds two exports of the logging library at run time and keeps the close function for later.
 * Configuring loads the module, looks up both symbols, calls the configure function and only then
 * publishes the close pointer under the mutex; closing takes the same mutex and calls through it.
 */
#include "host/logging_control.h"

#include <mutex>

#include "logging/krt_logging.h"
#include "platform/library.h"

namespace zelk::host {

namespace {

std::mutex gMutex;
KRTLog_close_fn gClose = nullptr;

}  // namespace

bool configurePluginLogging(const std::filesystem::path& pluginDirectory, const std::string& destination,
                            std::string& error) {
    const std::filesystem::path path = pluginDirectory / platform::sharedLibraryName("KRT_Logging");
    std::string reason;
    platform::LibraryHandle module = platform::loadLibrary(path, &reason);
    if (!module) {
        error = "cannot load the logging library '" + path.string() + "': " + reason;
        return false;
    }
    auto configure = reinterpret_cast<KRTLog_configure_fn>(platform::findSymbol(module, "KRTLog_configure"));
    auto close = reinterpret_cast<KRTLog_close_fn>(platform::findSymbol(module, "KRTLog_close"));
    // Both symbols are required before configuring, so logging is not switched on without a way to
    // close it.
    if (!configure || !close) {
        platform::unloadLibrary(module);
        error = "'" + path.string() + "' lacks KRTLog_configure or KRTLog_close";
        return false;
    }
    if (configure(destination.c_str()) == 0) {
        error = "the logging library cannot write to '" + destination + "'";
        return false;
    }
    // The module stays loaded: the plug-in's logger shares it for the process's life.
    std::lock_guard<std::mutex> lock(gMutex);
    // Set only after configuring succeeded, so closing after a lone failed attempt does nothing.
    gClose = close;
    return true;
}

void closePluginLogging() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gClose) gClose();
}

}  // namespace zelk::host
