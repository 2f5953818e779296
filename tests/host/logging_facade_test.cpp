// The plug-in's logging facade, seen from outside: a copy of the plug-in in a
// fresh directory, a fake KRT_Logging beside it (or none, or one planted
// elsewhere), and host_log_probe in its own process for each case, since the
// facade binds its library once per process. The fake and the probe append
// to one events file, so the test sees the facade's calls in order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/library.h"

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

const fs::path kBuild = ZELK_BUILD_DIR;
const std::string kLibrary = zelk::platform::sharedLibraryName("KRT_Logging");

const std::string kCreateRecord =
    "write|Transform|KRT::AudioTransform<class KRT::ZelkMP3Decode>::create|172|Audio Transform Creation";
const std::string kDestroyRecord =
    "write|Transform|KRT::AudioTransform<class KRT::ZelkMP3Decode>::destroy|185|Audio Transform Destruction";

fs::path pluginFile() {
#if defined(_WIN32)
    return kBuild / "ZelkMP3.dll";
#else
    return kBuild / zelk::platform::sharedLibraryName("zelkmp3");
#endif
}

fs::path fake(const char* variant) { return kBuild / "test-fakes" / variant / kLibrary; }

#if defined(_WIN32)
const std::string kListSeparator = ";";
#else
const std::string kListSeparator = ":";
#endif

class LoggingFacade : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(pluginFile())) GTEST_SKIP() << "the plug-in is not built: " << pluginFile();
        root = fs::temp_directory_path() /
               ("zelk-facade-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        pluginDir = root / "plugin";
        fs::create_directories(pluginDir);
        fs::copy_file(pluginFile(), pluginDir / pluginFile().filename());
        // A copy of the probe, so that the program's own directory (first in the
        // Windows search order) holds no logging library either.
        fs::create_directories(root / "bin");
#if defined(_WIN32)
        const fs::path built = kBuild / "host_log_probe.exe";
#else
        const fs::path built = kBuild / "host_log_probe";
#endif
        probe = fs::absolute(root / "bin" / built.filename()).make_preferred();
        fs::copy_file(built, probe);
        events = root / "events.txt";
    }
    void TearDown() override {
        if (!root.empty()) fs::remove_all(root);
    }

    void installBesidePlugin(const char* variant) { fs::copy_file(fake(variant), pluginDir / kLibrary); }

    // Runs the probe with cwd and an optional library search path; returns its exit code.
    int runProbe(int components, int threads, const fs::path& cwd = {}, const fs::path& searchPath = {}) {
        setVariable("ZELK_FAKE_LOG_EVENTS", events.string());
#if defined(_WIN32)
        const char* searchVariable = "PATH";
        const std::string changeDirectory = "cd /d ";
#else
        const char* searchVariable = "LD_LIBRARY_PATH";
        const std::string changeDirectory = "cd ";
#endif
        const char* previous = std::getenv(searchVariable);
        const std::string saved = previous ? previous : "";
        if (!searchPath.empty()) setVariable(searchVariable, searchPath.string() + (saved.empty() ? "" : kListSeparator + saved));

        std::string command;
        if (!cwd.empty()) command += changeDirectory + "\"" + cwd.string() + "\" && ";
        command += "\"" + probe.string() + "\" \"" + (pluginDir / pluginFile().filename()).string() + "\" " +
                   std::to_string(components) + " " + std::to_string(threads);
#if defined(_WIN32)
        command = "\"" + command + "\"";  // cmd.exe drops the outer pair
#endif
        const int status = std::system(command.c_str());
        if (!searchPath.empty()) setVariable(searchVariable, saved);
#if defined(_WIN32)
        return status;
#else
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    }

    static void setVariable(const char* name, const std::string& value) {
#if defined(_WIN32)
        _putenv_s(name, value.c_str());
#else
        setenv(name, value.c_str(), 1);
#endif
    }

    // The events in order, without the fake's "unload" at process exit.
    std::vector<std::string> seen() const {
        std::vector<std::string> lines;
        std::ifstream in(events);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (!lines.empty() && lines.back() == "unload" && lines.size() >= 2 && lines[lines.size() - 2] == "released") {
            lines.pop_back();
        }
        return lines;
    }

    fs::path root, pluginDir, probe, events;
};

using Events = std::vector<std::string>;

}  // namespace


TEST_F(LoggingFacade, WithoutTheLibraryComponentsWorkTheSame) {
    ASSERT_EQ(runProbe(2, 1), 0);
    EXPECT_EQ(seen(), (Events{"created", "destroyed", "released", "created", "destroyed", "released"}));
}

// Only KRTLog_isEnabled and KRTLog_write: load fails at the missing
// KRTLog_configure, the library is unloaded at once and never looked for again.
TEST_F(LoggingFacade, LibraryLackingAnExportIsUnloadedAndNotRetried) {
    installBesidePlugin("lacks_configure");
    ASSERT_EQ(runProbe(2, 1), 0);
    EXPECT_EQ(seen(), (Events{"load", "unload", "created", "destroyed", "released", "created", "destroyed",
                              "released"}));
}

// isEnabled answers 0x100: its low byte is 0, so logging is off.
TEST_F(LoggingFacade, DisabledLibraryIsAskedOncePerLogSiteAndNeverWritten) {
    installBesidePlugin("disabled");
    ASSERT_EQ(runProbe(2, 1), 0);
    EXPECT_EQ(seen(), (Events{"load", "isEnabled", "created", "isEnabled", "destroyed", "released", "isEnabled",
                              "created", "isEnabled", "destroyed", "released"}));
}

TEST_F(LoggingFacade, EnabledLibraryGetsTheTwoRecordsInOrder) {
    installBesidePlugin("enabled");
    ASSERT_EQ(runProbe(2, 1), 0);
    EXPECT_EQ(seen(), (Events{"load", "isEnabled", kCreateRecord, "created", "isEnabled", kDestroyRecord,
                              "destroyed", "released", "isEnabled", kCreateRecord, "created", "isEnabled",
                              kDestroyRecord, "destroyed", "released"}));
}

// A logging library in the current directory or on the library search path
// (PATH on Windows), but not beside the plug-in, is never loaded.
TEST_F(LoggingFacade, PlantedLibraryIsIgnored) {
    const fs::path planted = root / "planted";
    fs::create_directories(planted);
    fs::copy_file(fake("enabled"), planted / kLibrary);
    ASSERT_EQ(runProbe(1, 1, planted, planted), 0);
    EXPECT_EQ(seen(), (Events{"created", "destroyed", "released"}));
}

TEST_F(LoggingFacade, ConcurrentFirstUseBindsTheLibraryOnce) {
    installBesidePlugin("enabled");
    constexpr int kThreads = 8;
    ASSERT_EQ(runProbe(kThreads, kThreads), 0);
    const Events got = seen();
    size_t loads = 0, creates = 0, destroys = 0, enabledChecks = 0;
    for (const std::string& line : got) {
        loads += line == "load";
        creates += line == kCreateRecord;
        destroys += line == kDestroyRecord;
        enabledChecks += line == "isEnabled";
    }
    EXPECT_EQ(loads, 1u);
    EXPECT_EQ(creates, size_t{kThreads});
    EXPECT_EQ(destroys, size_t{kThreads});
    EXPECT_EQ(enabledChecks, size_t{2 * kThreads});
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "load");
    EXPECT_EQ(got.back(), "released");
}
