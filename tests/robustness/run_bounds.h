// Robustness tests: time bounds and the tool. A Watchdog aborts the test process
// with the case's name when one case runs past its bound (a hang fails fast and
// says where); runTool starts build/zelk-decode with its output in files and
// kills it at its bound. POSIX only; header-only.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char** environ;

namespace zelk::robustness {

// Sanitizers and valgrind slow decoding down by 20-50x; the bounds allow for it.
inline std::chrono::seconds caseBound() { return std::chrono::seconds(120); }

class Watchdog {
public:
    Watchdog(std::string name, std::chrono::seconds bound) : name_(std::move(name))
    {
        thread_ = std::thread([this, bound] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_.wait_for(lock, bound, [this] { return finished_; })) {
                std::fprintf(stderr, "case '%s' ran past its time bound: hang\n", name_.c_str());
                std::abort();
            }
        });
    }
    ~Watchdog()
    {
        {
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
    std::thread thread_;
};

struct ToolResult {
    bool ran = false;       // started and ended by itself within the bound
    bool timedOut = false;
    int exitCode = -1;      // -1 when it died of a signal
    std::string stderrText;
    std::vector<uint8_t> output;
};

inline std::filesystem::path toolPath() { return std::filesystem::path(ZELK_BUILD_DIR) / "zelk-decode"; }

// zelk-decode --path engine --format raw -o <tmp> <input> [extra], killed after bound.
inline ToolResult runTool(const std::filesystem::path& input, const std::vector<std::string>& extra = {},
                          std::chrono::seconds bound = caseBound())
{
    namespace fs = std::filesystem;
    static int serial = 0;
    const fs::path base = fs::temp_directory_path() /
                          ("zelk-robustness-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    const fs::path out = base.string() + ".pcm", err = base.string() + ".err";
    std::vector<std::string> args = {toolPath().string(), "--path", "engine", "--format", "raw",
                                     "-o", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(input.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ToolResult r;
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return r;

    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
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
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (auto text = zelk::test::loadFile(err)) r.stderrText.assign(text->begin(), text->end());
    if (auto pcm = zelk::test::loadFile(out)) r.output = std::move(*pcm);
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
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        if (f != nullptr) {
            if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }
    ~TempStream()
    {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    TempStream(const TempStream&) = delete;
    TempStream& operator=(const TempStream&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace zelk::robustness
