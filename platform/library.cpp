/*
 * Wraps the loader calls of Windows and of dlopen systems behind one set of functions, with a
 * separate implementation of each chosen at compile time. A handle from either load function goes
 * to findSymbol for addresses and finally to unloadLibrary, after which those addresses must not
 * be called. Failures come back as null or empty values. Their text is fetched straight after the
 * failing call, because the system keeps only the latest error.
 */
#include "platform/library.h"
#include "platform/last_error.h"

#if defined(_WIN32)
#include "platform/win32_api.h"
#else
#include <dlfcn.h>
#endif

#include <system_error>
#include <vector>

namespace zelk::platform {

namespace {

std::filesystem::path absolutePath(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path result = std::filesystem::absolute(path, ec);
    // If the path cannot be made absolute it is used as given, and the load that follows reports
    // its own failure.
    return ec ? path : result;
}

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

#if !defined(_WIN32)
std::string dlErrorText(const char* fallback) {
    // dlerror clears its message as it returns it, so one call must serve both the test and the
    // result.
    const char* text = dlerror();
    return text ? text : fallback;
}
#endif

}  // namespace

#if defined(_WIN32)

std::string lastErrorText() {
    // Read before anything else, since the calls below can replace the thread's error code.
    const DWORD code = GetLastError();
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer; LocalFree below releases it. IGNORE_INSERTS leaves placeholders such as %1 alone,
    // as no arguments are supplied.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text = "error " + std::to_string(code);
    if (length != 0 && buffer) {
        // FormatMessage ends its text with CR LF.
        std::wstring wide(buffer, length);
        while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n')) wide.pop_back();
        // The first call only measures. The explicit length keeps the terminator out of the count,
        // so narrow is sized exactly. When nothing converts, the text stays "error 5".
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()),
                                              nullptr, 0, nullptr, nullptr);
        if (bytes > 0) {
            std::string narrow(static_cast<size_t>(bytes), '\0');
            WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), narrow.data(),
                                bytes, nullptr, nullptr);
            text += ": " + narrow;
        }
    }
    if (buffer) LocalFree(buffer);
    return text;
}

LibraryHandle loadLibrary(const std::filesystem::path& path, std::string* error) {
    // A full path: LoadLibraryW then never consults the search order for the
    // library itself (no planting through the current directory).
    const std::filesystem::path full = absolutePath(path);
    HMODULE module = LoadLibraryW(full.c_str());
    if (!module) setError(error, lastErrorText());
    return module;
}

LibraryHandle loadSystemLibrary(const std::string& fileName, std::string* error) {
    // The colon also turns away drive-relative names such as "C:x.dll".
    if (fileName.empty() || fileName.find_first_of("/\\:") != std::string::npos) {
        setError(error, "not a bare library name: " + fileName);
        return nullptr;
    }
    HMODULE module = LoadLibraryExA(fileName.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!module) setError(error, lastErrorText());
    return module;
}

Symbol findSymbol(LibraryHandle library, const char* name, std::string* error) {
    if (!library || !name) {
        setError(error, "no library");
        return nullptr;
    }
    FARPROC address = GetProcAddress(static_cast<HMODULE>(library), name);
    if (!address) setError(error, lastErrorText());
    return reinterpret_cast<Symbol>(address);
}

void unloadLibrary(LibraryHandle library) {
    if (library) FreeLibrary(static_cast<HMODULE>(library));
}

std::filesystem::path moduleDirectory(const void* address) {
    HMODULE module = nullptr;
    if (!address) return {};  // GetModuleHandleExW takes null to mean the executable
    // FROM_ADDRESS makes the call read its second argument as an address, not a name.
    // UNCHANGED_REFCOUNT takes no reference, so no FreeLibrary is owed.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
        return {};
    }
    // GetModuleFileNameW truncates silently when the buffer is too small.
    std::vector<wchar_t> name(MAX_PATH);
    // A result that fits is shorter than the buffer, as the terminator is not counted; a length
    // equal to the size means a cut name. The buffer doubles from 260 to 520 and so on up to
    // 33280, where a name still cut gives an empty path.
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return {};
        if (length < name.size()) return std::filesystem::path(std::wstring(name.data(), length)).parent_path();
        if (name.size() >= 32768) return {};
        name.resize(name.size() * 2);
    }
}

std::string sharedLibraryName(const std::string& base) { return base + ".dll"; }

#else

LibraryHandle loadLibrary(const std::filesystem::path& path, std::string* error) {
    // A name with a slash is opened as given; dlopen searches only for bare names.
    const std::filesystem::path full = absolutePath(path);
    // RTLD_NOW resolves undefined functions here, so a missing one fails the load and not a later
    // call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded later.
    void* handle = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) setError(error, dlErrorText("cannot load library"));
    return handle;
}

LibraryHandle loadSystemLibrary(const std::string& fileName, std::string* error) {
    if (fileName.empty() || fileName.find('/') != std::string::npos) {
        setError(error, "not a bare library name: " + fileName);
        return nullptr;
    }
    void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) setError(error, dlErrorText("cannot load library"));
    return handle;
}

Symbol findSymbol(LibraryHandle library, const char* name, std::string* error) {
    // A null handle must not reach dlsym, where it can mean the default search scope instead of an
    // error.
    if (!library || !name) {
        setError(error, "no library");
        return nullptr;
    }
    // Drops any older message, so the text read below belongs to this lookup. A symbol that exists
    // with a null address leaves no message and gets the fallback text.
    dlerror();
    void* address = dlsym(library, name);
    if (!address) setError(error, dlErrorText("symbol not found"));
    return reinterpret_cast<Symbol>(address);
}

void unloadLibrary(LibraryHandle library) {
    if (library) dlclose(library);
}

std::filesystem::path moduleDirectory(const void* address) {
    Dl_info info{};
    // dladdr returns zero on failure, the reverse of many POSIX calls.
    if (dladdr(address, &info) == 0 || !info.dli_fname || !*info.dli_fname) return {};
    // For the main executable dli_fname can be a relative argv[0]-style name.
    return absolutePath(info.dli_fname).parent_path();
}

std::string sharedLibraryName(const std::string& base) {
#if defined(__APPLE__)
    return "lib" + base + ".dylib";
#else
    return "lib" + base + ".so";
#endif
}

#endif

}  // namespace zelk::platform
