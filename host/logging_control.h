// The host's side of the optional logging library: it loads KRT_Logging from
// the plug-in's directory (the same file the plug-in's logger binds) and
// switches it on with KRTLog_configure, so the plug-in's records land where
// the host wants them. The library stays loaded until the process ends.
// Host thread, before the first component is created. Failures return false
// with a one-line reason.
#pragma once

#include <filesystem>
#include <string>

namespace zelk::host {

// destination: a file path (appended to) or "-" for standard error.
bool configurePluginLogging(const std::filesystem::path& pluginDirectory, const std::string& destination,
                            std::string& error);

// Flushes and closes the destination configured above; nothing if none.
void closePluginLogging();

}  // namespace zelk::host
