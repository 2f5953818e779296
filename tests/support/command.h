// Shell commands run by tests: what a command printed and how it ended, and
// the symbols a shared library exports (through nm). Any thread; a command
// that cannot start gives status -1 and no output.
#pragma once

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#if defined(_WIN32)
#define ZELK_TEST_POPEN _popen
#define ZELK_TEST_PCLOSE _pclose
#else
#include <sys/wait.h>
#define ZELK_TEST_POPEN popen
#define ZELK_TEST_PCLOSE pclose
#endif

namespace zelk::test {

struct CommandResult {
    int status = -1;     // the exit code; -1 when it could not run or a signal ended it
    std::string output;  // its standard output (redirect 2>&1 in the command for both)
};

inline CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    std::FILE* pipe = ZELK_TEST_POPEN(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) result.output.append(block, n);
    const int status = ZELK_TEST_PCLOSE(pipe);
#if defined(_WIN32)
    result.status = status;
#else
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return result;
}

// The names nm -D --defined-only lists for library; empty when nm cannot run.
inline std::set<std::string> definedDynamicSymbols(const std::filesystem::path& library)
{
    const CommandResult nm = runCommand("nm -D --defined-only \"" + library.string() + "\" 2>/dev/null");
    std::set<std::string> names;
    if (nm.status != 0) return names;
    std::size_t begin = 0;
    while (begin < nm.output.size()) {
        std::size_t end = nm.output.find('\n', begin);
        if (end == std::string::npos) end = nm.output.size();
        std::string line = nm.output.substr(begin, end - begin);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) names.insert(line.substr(line.rfind(' ') + 1));
        begin = end + 1;
    }
    return names;
}

}  // namespace zelk::test
