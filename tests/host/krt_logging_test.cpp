// The KRT_Logging library, loaded the way the plug-in and the host load it.
#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/krt_logging.h"
#include "platform/library.h"
#include "support/command.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;
using namespace zelk::platform;

namespace {

// Loads the built logging library at run time for each test in the fixture, binds its functions by
// name and checks what reaches a log file or a handler. A record travels from the variadic helper
// through the library's write function to the configured destination, and the file is then read
// back line by line. Whether logging is on is state kept inside the library, so a test has to
// configure a destination or set a handler before its records are accepted. The export test stands
// apart: it inspects the library's symbol table without loading it.
class KrtLogging : public ::testing::Test {
protected:
    void SetUp() override {
        library = loadLibrary(fs::path(ZELK_BUILD_DIR) / sharedLibraryName("KRT_Logging"));
        // A failed ASSERT leaves SetUp and skips the test body, but TearDown still runs, so the
        // fields may still be null there.
        ASSERT_NE(library, nullptr);
        configure = reinterpret_cast<KRTLog_configure_fn>(findSymbol(library, "KRTLog_configure"));
        close = reinterpret_cast<KRTLog_close_fn>(findSymbol(library, "KRTLog_close"));
        isEnabled = reinterpret_cast<KRTLog_isEnabled_fn>(findSymbol(library, "KRTLog_isEnabled"));
        write = reinterpret_cast<KRTLog_write_fn>(findSymbol(library, "KRTLog_write"));
        ASSERT_TRUE(configure && close && isEnabled && write);
        directory = zelk::test::uniqueTempPath("zelk-krtlog");
        fs::create_directories(directory);
        logFile = directory / "records.log";
    }
    // The order matters: close is code inside the library, so it has to run before the unload, and
    // the log file should be closed before its directory is deleted, which Windows requires.
    void TearDown() override {
        if (close) close();
        unloadLibrary(library);
        fs::remove_all(directory);
    }

    // Passes a pointer to the va_list, so the library must finish formatting before write returns,
    // because va_end follows at once. The tests expect 1 for an accepted record and 0 for a
    // dropped one.
    int32_t record(const char* category, const char* function, int32_t line, const char* format, ...) {
        va_list args;
        va_start(args, format);
        const int32_t result = write(category, function, line, format, &args);
        va_end(args);
        return result;
    }

    // Opens the file afresh on each call, so a test can call it repeatedly while logging goes on.
    // A file that cannot be opened yields no lines.
    std::vector<std::string> lines() const {
        std::ifstream in(logFile);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    LibraryHandle library = nullptr;
    KRTLog_configure_fn configure = nullptr;
    KRTLog_close_fn close = nullptr;
    KRTLog_isEnabled_fn isEnabled = nullptr;
    KRTLog_write_fn write = nullptr;
    fs::path directory, logFile;
};

// The trailing space belongs to the match, so cutting off the 24 matched characters leaves text
// that starts at the bracket of the category.
const std::regex kTime(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");

}  // namespace

TEST_F(KrtLogging, OffUntilConfiguredThenOneLinePerRecord) {
    EXPECT_EQ(isEnabled(), 0);
    EXPECT_EQ(record("Transform", "f", 1, "dropped"), 0);

    ASSERT_EQ(configure(logFile.string().c_str()), 1);
    EXPECT_EQ(isEnabled(), 1);
    EXPECT_EQ(record("Transform", "KRT::AudioTransform<class KRT::ZelkMP3Decode>::create", 172,
                     "Audio Transform Creation"),
              1);
    // The line number is signed and printed as given, and the arguments are expanded: the record
    // ends as "[Cat] fn:-3: frames=42".
    EXPECT_EQ(record("Cat", "fn", -3, "%s=%d", "frames", 42), 1);
    close();
    EXPECT_EQ(isEnabled(), 0);
    EXPECT_EQ(record("Cat", "fn", 9, "after close"), 0);

    const std::vector<std::string> got = lines();
    // Four records were offered; the ones before configure and after close must have left nothing
    // behind.
    ASSERT_EQ(got.size(), 2u);
    std::smatch time;
    ASSERT_TRUE(std::regex_search(got[0], time, kTime));
    // regex_search would also accept a timestamp further along, so the position is checked
    // separately.
    EXPECT_EQ(time.position(0), 0);
    EXPECT_EQ(got[0].substr(time.length(0)),
              "[Transform] KRT::AudioTransform<class KRT::ZelkMP3Decode>::create:172: Audio Transform Creation");
    ASSERT_TRUE(std::regex_search(got[1], time, kTime));
    EXPECT_EQ(got[1].substr(time.length(0)), "[Cat] fn:-3: frames=42");
}

TEST_F(KrtLogging, ConfigureSwitchesDestinationsAndRefusesUnwritablePaths) {
    // The parent directory does not exist, and a failed configure must leave logging off.
    EXPECT_EQ(configure((directory / "missing-dir" / "x.log").string().c_str()), 0);
    EXPECT_EQ(isEnabled(), 0);
    EXPECT_EQ(configure("-"), 1);
    EXPECT_EQ(isEnabled(), 1);
    // Null switches logging off and returns 0, the same answer as for a path that cannot be
    // opened.
    EXPECT_EQ(configure(nullptr), 0);
    EXPECT_EQ(isEnabled(), 0);
    // Appends: a second configuration of the same file keeps earlier records.
    ASSERT_EQ(configure(logFile.string().c_str()), 1);
    record("A", "f", 1, "one");
    ASSERT_EQ(configure(logFile.string().c_str()), 1);
    record("A", "f", 2, "two");
    // Read without a close in between, so each record must already be in the file when write
    // returns.
    EXPECT_EQ(lines().size(), 2u);
    // A null argument list is accepted for a format without conversions.
    EXPECT_EQ(write("A", "f", 3, "three", nullptr), 1);
    EXPECT_EQ(lines().size(), 3u);
}

TEST_F(KrtLogging, ConcurrentWritersNeverInterleaveLines) {
    ASSERT_EQ(configure(logFile.string().c_str()), 1);
    constexpr int kThreads = 8, kRecords = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kRecords; ++i) record("Thread", "worker", t, "record %d of thread %d", i, t);
        });
    }
    // All writers must be finished before close, or late records would be dropped and the count
    // would fall short of 8 * 200 = 1600.
    for (std::thread& thread : threads) thread.join();
    close();

    // The thread number appears twice, as the line field and in the message, so a line mixed from
    // two threads' records shows up as a mismatch.
    const std::regex whole(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[Thread\] worker:(\d+): record (\d+) of thread (\d+))");
    std::vector<int> next(kThreads, 0);
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), size_t{kThreads * kRecords});
    for (const std::string& line : got) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        const int thread = std::stoi(m[3]);
        ASSERT_EQ(std::stoi(m[1]), thread);
        // next holds the record number expected from each thread. Threads may alternate freely,
        // but each one's numbers must run 0, 1, 2 and so on without gaps.
        EXPECT_EQ(std::stoi(m[2]), next[thread]++) << "records of one thread stay in order";
    }
}

#if !defined(_WIN32)
// The library's dynamic symbol table holds its exports and nothing else: the
// four the plug-in binds and the handler a host such as zelkmp3dec sets.
TEST(KrtLoggingExports, OnlyItsFiveFunctions) {
    const fs::path library = fs::path(ZELK_BUILD_DIR) / sharedLibraryName("KRT_Logging");
    const std::set<std::string> names = zelk::test::definedDynamicSymbols(library);
    if (names.empty()) GTEST_SKIP() << "nm is not available";
    // Comparing whole sets fails on an extra export as well as on a missing one.
    EXPECT_EQ(names, (std::set<std::string>{"KRTLog_close", "KRTLog_configure", "KRTLog_isEnabled",
                                            "KRTLog_setHandler", "KRTLog_write"}));
}
#endif

// A host's handler gets every record, expanded, and keeps logging on without a
// destination; clearing it switches logging off again.
TEST_F(KrtLogging, HandlerReceivesRecordsWithoutADestination) {
    auto setHandler = reinterpret_cast<KRTLog_setHandler_fn>(findSymbol(library, "KRTLog_setHandler"));
    ASSERT_NE(setHandler, nullptr);
    std::vector<std::string> got;
    // A lambda without captures converts to a plain function pointer, so the vector has to come in
    // through context.
    KRTLog_handler_fn keep = [](void* context, const char* category, const char* function, int32_t line,
                                const char* message) {
        static_cast<std::vector<std::string>*>(context)->push_back(std::string(category) + "|" + function + "|" +
                                                                   std::to_string(line) + "|" + message);
    };
    EXPECT_EQ(isEnabled(), 0);
    setHandler(keep, &got);
    EXPECT_EQ(isEnabled(), 1);
    EXPECT_EQ(record("Transform", "f", 7, "frame %d of %s", 3, "ten"), 1);
    // The library was given the address of got, so the handler is cleared while that local vector
    // still exists; TearDown runs only after it is gone.
    setHandler(nullptr, nullptr);
    EXPECT_EQ(isEnabled(), 0);
    EXPECT_EQ(record("Transform", "f", 8, "dropped"), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"Transform|f|7|frame 3 of ten"}));
}
