// Test support for the tests that run fuzz targets outside libFuzzer: the inputs
// kept under fuzz/regressions/<target>/ (ZELK_SOURCE_DIR must be defined), and
// their replay through the targets' entry points. A target aborts the test
// process on a broken contract; an unreadable kept input is a fatal failure.
// Header-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/vectors.h"

namespace zelk::test {

struct FuzzTarget {
    const char* name;  // its folder under fuzz/regressions/
    int (*entry)(const uint8_t* data, size_t size);
};

// The kept inputs of `target`, sorted so a failure names the same file each run;
// none where the folder is absent.
inline std::vector<std::filesystem::path> keptInputs(const std::string& target)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(ZELK_SOURCE_DIR) / "fuzz" / "regressions" / target, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Every kept input of every target through its entry point; callers wrap the
// call in ASSERT_NO_FATAL_FAILURE.
inline void replayKeptInputs(std::initializer_list<FuzzTarget> targets)
{
    std::size_t replayed = 0;
    for (const FuzzTarget& target : targets) {
        for (const std::filesystem::path& file : keptInputs(target.name)) {
            const auto bytes = loadFile(file);
            ASSERT_TRUE(bytes) << file;
            SCOPED_TRACE(file.string());
            target.entry(bytes->data(), bytes->size());
            ++replayed;
        }
    }
    std::printf("replayed %zu kept inputs\n", replayed);
}

}  // namespace zelk::test
