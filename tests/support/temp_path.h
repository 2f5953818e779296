// A temporary path no other test process can be using: test names alone are not
// enough when several build trees run their suites at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>

namespace zelk::test {

inline std::filesystem::path uniqueTempPath(const std::string& stem)
{
    static const unsigned long long process = std::random_device{}() ^
        static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    static std::atomic<unsigned> serial{0};
    return std::filesystem::temp_directory_path() /
           (stem + "-" + std::to_string(process % 1000000007ULL) + "-" + std::to_string(serial++));
}

}  // namespace zelk::test
