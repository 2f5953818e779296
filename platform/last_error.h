// The text of the calling thread's last Windows error ("error 5: Access is
// denied."), shared by the platform layer's messages. Windows only; defined
// in library.cpp. Any thread; no failure of its own.
#pragma once

#if defined(_WIN32)
#include <string>

namespace zelk::platform {

std::string lastErrorText();

}  // namespace zelk::platform
#endif
