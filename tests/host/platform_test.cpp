// The platform layer against the real dynamic loader.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/library.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;
using namespace zelk::platform;

namespace {

// Exercises the loading, symbol lookup and module directory functions with real libraries, using
// the built logging library as the known good one. Handles come from one of two loaders, by path
// or by system name, and go back through unloadLibrary. Two tests change the current directory,
// which the whole process shares, and restore it before they check any result.
const fs::path kLogging = fs::path(ZELK_BUILD_DIR) / sharedLibraryName("KRT_Logging");

// Resolves symbolic links and dot segments, so that two spellings of one directory compare equal.
// If that fails, the path is compared as given.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path result = fs::weakly_canonical(path, ec);
    return ec ? path : result;
}

// Its address lies inside the test executable, which makes it a probe for moduleDirectory. Its
// only use is left out on Windows, hence maybe_unused.
[[maybe_unused]] void anchor() {}

}  // namespace

TEST(Platform, LoadsByPathFindsSymbolsAndNamesTheModuleDirectory) {
    std::string error;
    LibraryHandle library = loadLibrary(kLogging, &error);
    ASSERT_NE(library, nullptr) << error;

    Symbol write = findSymbol(library, "KRTLog_write", &error);
    ASSERT_NE(write, nullptr) << error;
    // The address belongs to the loaded library, so the answer must be the library's directory
    // even though the caller is the executable.
    EXPECT_EQ(resolved(moduleDirectory(reinterpret_cast<const void*>(write))), resolved(kLogging.parent_path()));

    // Cleared so that the text checked below can only come from the failed lookup.
    error.clear();
    EXPECT_EQ(findSymbol(library, "KRTLog_missing", &error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(findSymbol(nullptr, "KRTLog_write"), nullptr);
    unloadLibrary(library);
    // Unloading a null handle must be harmless; other tests here rely on it after an expected load
    // failure.
    unloadLibrary(nullptr);
}

TEST(Platform, ModuleDirectoryOfTheExecutable) {
#if !defined(_WIN32)
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(resolved(moduleDirectory(reinterpret_cast<const void*>(&anchor))), resolved(self.parent_path()));
#endif
    EXPECT_TRUE(moduleDirectory(nullptr).empty());
}

TEST(Platform, MissingFileFailsWithAReason) {
    std::string error;
    EXPECT_EQ(loadLibrary(fs::path(ZELK_BUILD_DIR) / "no-such-library.so", &error), nullptr);
    EXPECT_FALSE(error.empty());
}

// A bare name must not reach the system's search order: it means a file in
// the current directory and nothing else.
TEST(Platform, BareNameIsNotSearchedFor) {
#if defined(_WIN32)
    const char* systemLibrary = "kernel32.dll";
#else
    // The system loader would find this name by itself, so a null handle shows that no search took
    // place.
    const char* systemLibrary = "libc.so.6";
#endif
    const fs::path previous = fs::current_path();
    const fs::path empty = zelk::test::uniqueTempPath("zelk-platform");
    fs::create_directories(empty);
    fs::current_path(empty);
    LibraryHandle library = loadLibrary(systemLibrary);
    // Restored before the assertion and before the directory is removed, so later tests never
    // start in a deleted directory.
    fs::current_path(previous);
    fs::remove_all(empty);
    EXPECT_EQ(library, nullptr);
    unloadLibrary(library);
}

// The other way to load: a system library by its name alone, found as linked
// libraries are, but never from the current directory, and never a path.
TEST(Platform, SystemLibraryByNameOnly) {
#if defined(_WIN32)
    const char* systemLibrary = "kernel32.dll";
    const char* function = "GetTickCount";
    const char* withPath = "C:\\Windows\\System32\\kernel32.dll";
#else
    const char* systemLibrary = "libc.so.6";
    const char* function = "strlen";
    const char* withPath = "/lib/x86_64-linux-gnu/libc.so.6";
#endif
    std::string error;
    LibraryHandle library = loadSystemLibrary(systemLibrary, &error);
    ASSERT_NE(library, nullptr) << error;
    EXPECT_NE(findSymbol(library, function), nullptr);
    unloadLibrary(library);

    const fs::path previous = fs::current_path();
    const fs::path planted = zelk::test::uniqueTempPath("zelk-platform");
    fs::create_directories(planted);
    // A copy of a library that really loads, so the refusal cannot be blamed on a damaged file.
    fs::copy_file(kLogging, planted / "libzelk-planted.so");
    fs::current_path(planted);
    error.clear();
    library = loadSystemLibrary("libzelk-planted.so", &error);
    fs::current_path(previous);
    fs::remove_all(planted);
    EXPECT_EQ(library, nullptr);
    EXPECT_FALSE(error.empty());
    unloadLibrary(library);

    error.clear();
    EXPECT_EQ(loadSystemLibrary(withPath, &error), nullptr);
    // The message is checked too, since a null handle alone could also mean that the file does not
    // exist at this path.
    EXPECT_NE(error.find("not a bare library name"), std::string::npos) << error;
    EXPECT_EQ(loadSystemLibrary("", &error), nullptr);
}

TEST(Platform, SharedLibraryName) {
#if defined(_WIN32)
    EXPECT_EQ(sharedLibraryName("KRT_Logging"), "KRT_Logging.dll");
#else
    EXPECT_EQ(sharedLibraryName("KRT_Logging"), "libKRT_Logging.so");
#endif
}
