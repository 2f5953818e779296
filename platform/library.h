// Dynamic libraries: load by path, find a symbol, unload, and the directory of
// the module that holds a given address. With positioned_file.h the
// project's platform layer; everything above it is portable C++.
//
// Callers: the logging facade inside the plug-in, and the host engine.
// Any thread; the functions keep no state of their own. Failures return a null
// handle, a null symbol or an empty path, with the system's reason in *error
// when the caller asks for it. Nothing throws except std::bad_alloc.
#pragma once

#include <filesystem>
#include <string>

namespace zelk::platform {

// An opaque module handle (dlopen's handle, or an HMODULE on Windows).
using LibraryHandle = void*;
// Generic function address; callers cast it to the export's real type.
using Symbol = void (*)();

// Loads exactly the file named: a relative path is made absolute first, so the
// system's library search order (current directory, PATH, LD_LIBRARY_PATH)
// never applies. Each successful call must be paired with unloadLibrary.
LibraryHandle loadLibrary(const std::filesystem::path& path, std::string* error = nullptr);

// Loads a system library by its file name alone ("libsndfile.so.1"), found
// as the dynamic linker finds the libraries a program is linked with; on
// Windows in the application's and the system's directories, never the
// current one. For optional libraries loaded on first use. A name with a
// directory part is refused. Paired with unloadLibrary like loadLibrary.
LibraryHandle loadSystemLibrary(const std::string& fileName, std::string* error = nullptr);

// Address of the exported, unmangled name, or null.
Symbol findSymbol(LibraryHandle library, const char* name, std::string* error = nullptr);

// Drops one reference taken by loadLibrary; null is ignored.
void unloadLibrary(LibraryHandle library);

// Directory of the executable or shared library whose image contains address
// (code or static data), or an empty path when the system cannot tell.
std::filesystem::path moduleDirectory(const void* address);

// The platform's file name for a shared library called base:
// "KRT_Logging" gives "libKRT_Logging.so" here and "KRT_Logging.dll" on Windows.
std::string sharedLibraryName(const std::string& base);

}  // namespace zelk::platform
