// Robustness tests: time bounds and the tool. A Watchdog aborts the test process
// with the case's name when one case runs past its bound (a hang fails fast and
// says where); runTool starts build/zelk-decode with its output in files and
// kills it at its bound (posix_spawn, or CreateProcessW on Windows);
// header-only.
#pragma once

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#include <process.h>
// The Windows runtime spells this _getpid; the alias lets both temporary-name builders below call
// ::getpid() on either platform.
#define getpid _getpid
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/vectors.h"

#if !defined(_WIN32)
// POSIX leaves this declaration to the program; runTool passes it on so the tool inherits the
// test's environment.
extern char** environ;
#endif

namespace zelk::robustness {

// Sanitizers and valgrind slow decoding down by 20-50x; the bounds allow for it.
inline std::chrono::seconds caseBound() { return std::chrono::seconds(120); }

// The case runs on the constructing thread while a second thread sleeps until the bound.
// Destroying the object is what disarms it, so its scope must enclose the work being timed.
class Watchdog {
public:
    Watchdog(std::string name, std::chrono::seconds bound) : name_(std::move(name))
    {
        thread_ = std::thread([this, bound] {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate absorbs spurious wakeups and also covers a case that finishes before
            // this thread starts waiting: finished_ is then already true and the wait returns at
            // once.
            if (!done_.wait_for(lock, bound, [this] { return finished_; })) {
                std::fprintf(stderr, "case '%s' ran past its time bound: hang\n", name_.c_str());
                std::abort();
            }
        });
    }
    ~Watchdog()
    {
        {
            // Setting the flag under the mutex keeps it from falling between the waiter's check
            // and its sleep. The notification would then be lost and join() would block for the
            // rest of the bound.
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string name_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    // Started in the constructor body, after the mutex, condition variable and flag it uses exist;
    // the destructor joins it before any of them goes away.
    std::thread thread_;
};

// The defaults are what a failed start returns: ran and timedOut both false. A crash gives ran
// true with exitCode -1, so check exitCode as well as ran.
struct ToolResult {
    bool ran = false;       // started and ended by itself within the bound
    bool timedOut = false;
    int exitCode = -1;      // -1 when it died of a signal
    std::string stderrText;
    std::vector<uint8_t> output;
};

#if defined(_WIN32)
inline std::filesystem::path toolPath() { return std::filesystem::path(ZELK_BUILD_DIR) / "zelk-decode.exe"; }

// One argument as CommandLineToArgvW reads it back: quoted, with backslashes
// doubled only where they precede a quote.
inline std::wstring quoteArgument(const std::wstring& arg)
{
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n+1: the input a\"b has one, so three are written
        // and then the quote. Before other characters the run is copied unchanged.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes come before the closing quote, so they are doubled; otherwise the last
    // one would escape that quote.
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}
#else
inline std::filesystem::path toolPath() { return std::filesystem::path(ZELK_BUILD_DIR) / "zelk-decode"; }
#endif

// zelk-decode --path engine --format raw -o <tmp> <input> [extra], killed after bound.
inline ToolResult runTool(const std::filesystem::path& input, const std::vector<std::string>& extra = {},
                          std::chrono::seconds bound = caseBound())
{
    namespace fs = std::filesystem;
    // The process id separates test processes running at once, the counter separates calls within
    // one.
    static int serial = 0;
    const fs::path base = fs::temp_directory_path() /
                          ("zelk-robustness-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    const fs::path out = base.string() + ".pcm", err = base.string() + ".err";
    std::vector<std::string> args = {toolPath().string(), "--path", "engine", "--format", "raw",
                                     "-o", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(input.string());
    ToolResult r;
#if defined(_WIN32)
    std::wstring commandLine;
    for (const auto& a : args) commandLine += quoteArgument(fs::path(a).wstring()) + L" ";
    // The child can use the two handles only if they are inheritable and CreateProcessW is also
    // told to inherit.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE errFile = ::CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = nul;
    startup.hStdError = errFile;
    PROCESS_INFORMATION process{};
    const bool spawned = errFile != INVALID_HANDLE_VALUE && nul != INVALID_HANDLE_VALUE &&
                         ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                          &startup, &process);
    // The child holds its own copies. An error-file handle left open here would make the removal
    // at the end fail, as it does not share delete access.
    if (errFile != INVALID_HANDLE_VALUE) ::CloseHandle(errFile);
    if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
    if (!spawned) return r;
    ::CloseHandle(process.hThread);
    const DWORD waitMs = static_cast<DWORD>(std::chrono::milliseconds(bound).count());
    // TerminateProcess returns before the process is gone, so the second wait holds until it has
    // ended and its files are closed.
    if (::WaitForSingleObject(process.hProcess, waitMs) == WAIT_TIMEOUT) {
        ::TerminateProcess(process.hProcess, 1);
        ::WaitForSingleObject(process.hProcess, INFINITE);
        r.timedOut = true;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    r.ran = !r.timedOut;
    // An NTSTATUS exception code (0xC0000005 and the like) is the crash a signal is on POSIX.
    r.exitCode = code >= 0xC0000000u ? -1 : static_cast<int>(code);
#else
    // These pointers refer into the strings of args, which must stay unchanged until the spawn;
    // the null entry ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard input reads as end of file, so the tool cannot block on a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // The error number is the return value, not errno. No PATH search takes place, so argv[0] has
    // to be a real path.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return r;

    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child runs, which leaves room for the deadline check.
        // Polling first means a child that has already ended is not counted as timed out.
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            r.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.ran = !r.timedOut;
    // A killed child has no exit status, so a timeout also yields -1 here; timedOut tells it from
    // a crash.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    // Read after a timeout too, so whatever the tool wrote before being killed is kept. A file
    // that cannot be loaded leaves its field empty.
    if (auto text = zelk::test::loadFile(err)) r.stderrText.assign(text->begin(), text->end());
    if (auto pcm = zelk::test::loadFile(out)) r.output = std::move(*pcm);
    // With an error code, remove does not throw, and a missing output file is no error.
    std::error_code ec;
    fs::remove(out, ec);
    fs::remove(err, ec);
    return r;
}

// Writes bytes to a fresh temporary file that is removed with the object.
class TempStream {
public:
    explicit TempStream(const std::vector<uint8_t>& bytes)
    {
        static int serial = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("zelk-robustness-in-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".mp3");
        std::FILE* f = std::fopen(path_.string().c_str(), "wb");
        if (f != nullptr) {
            // An empty vector may have a null data(), so the write is skipped; the file still
            // exists with zero length.
            if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }
    ~TempStream()
    {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    // A copy would delete the same file when destroyed, while the other object still names it.
    TempStream(const TempStream&) = delete;
    TempStream& operator=(const TempStream&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace zelk::robustness
