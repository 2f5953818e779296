// parallel_decode: thread scaling of the engine. Decodes N private copies of one
// MP3 file on N threads at once, one DecoderInstance per thread, through the
// public C interface only, for N = 1, 2, 4, ... up to the core count, and reports
// the throughput against N times the one-thread throughput. Every thread hashes
// its PCM; all hashes of all runs must agree, or the program says so and fails.
// Beside it, the same N threads running a loop that touches no memory show how
// far this machine's cores scale at all (the "machine" column).
//
//   parallel_decode [--max N] [--repeat R] [--loops L] [--chunk BYTES] FILE
//
// --loops L: each thread decodes its copy L times in a row (default 1), for a
// run long enough that one thread kept off a core for a moment does not decide
// the whole figure. Every pass must give the reference output.
//
// Exit status: 0 when every run decoded identically, 1 when outputs differ or the
// engine produced no PCM, 2 for bad arguments or an unreadable file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bench/feed.h"

namespace {

// FNV-1a over 64-bit words, fed in any split: bytes gather in a word first, so
// the hash does not depend on how the engine cut its output.
class PcmHash {
public:
    void add(const uint8_t* p, size_t n) {
        while (n > 0 && fill_ != 0) take(*p++), --n;
        for (; n >= 8; p += 8, n -= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            mix(w);
        }
        while (n > 0) take(*p++), --n;
    }
    uint64_t value() const { return (hash_ ^ word_ ^ fill_) * kPrime; }

private:
    static constexpr uint64_t kPrime = 0x100000001b3ull;
    void take(uint8_t b) {
        word_ |= uint64_t{b} << (8 * fill_);
        if (++fill_ == 8) mix(word_), word_ = 0, fill_ = 0;
    }
    void mix(uint64_t w) { hash_ = (hash_ ^ w) * kPrime; }
    uint64_t hash_ = 0xcbf29ce484222325ull;
    uint64_t word_ = 0;
    uint32_t fill_ = 0;
};

struct Result {
    bool created = false;
    uint64_t hash = 0;
    uint64_t pcmBytes = 0;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t framesDecoded = 0;
    uint32_t framesBroken = 0;
};

Result decodeStream(const std::vector<uint8_t>& stream, size_t chunkBytes) {
    PcmHash hash;
    Result r;
    const FeedResult fed = feedStream(stream, chunkBytes, [&](const uint8_t* pcm, uint32_t n) {
        hash.add(pcm, n);
        r.pcmBytes += n;
    });
    r.created = fed.created;
    r.hash = hash.value();
    r.channels = fed.channels;
    r.sampleRate = fed.sampleRate;
    r.framesDecoded = fed.stats.framesDecoded;
    r.framesBroken = fed.stats.framesBroken;
    return r;
}

struct Run {
    double seconds;     // wall
    double cpuSeconds;  // of the whole process, all threads
    std::vector<Result> results;
};

struct Timing {
    double seconds;     // wall
    double cpuSeconds;  // of the whole process, all threads
};

// work(i) on N threads released together; the time runs from the release to the
// last join.
template <typename Work>
Timing runTogether(unsigned n, const Work& work) {
    std::latch start(n + 1);
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            work(i);
        });
    }
    start.arrive_and_wait();
    const auto t0 = std::chrono::steady_clock::now();
    const std::clock_t c0 = std::clock();
    for (std::thread& t : threads) t.join();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
            static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC};
}

Run runThreads(const std::vector<std::vector<uint8_t>>& copies, unsigned n, size_t chunkBytes, int loops) {
    Run run{0.0, 0.0, std::vector<Result>(static_cast<size_t>(n) * loops)};
    const Timing t = runTogether(n, [&](unsigned i) {
        Result* mine = &run.results[static_cast<size_t>(i) * loops];
        for (int l = 0; l < loops; ++l) mine[l] = decodeStream(copies[i], chunkBytes);
    });
    run.seconds = t.seconds;
    run.cpuSeconds = t.cpuSeconds;
    return run;
}

// Where every spin ends up: an atomic write the compiler must keep, and with it the loop.
std::atomic<uint64_t> spinSink{0};

uint64_t spin(uint64_t iterations) {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t i = 0; i < iterations; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    return x;
}

// The yardstick: a loop that touches no memory, run on N threads the same way.
// Its scaling is what this machine's cores give N threads with nothing shared;
// a decoder scaling below 0.9 where this does too is held back by the machine.
double runSpin(unsigned n, uint64_t iterations) {
    return runTogether(n, [&](unsigned i) {
               spinSink.fetch_xor(spin(iterations + i), std::memory_order_relaxed);
           }).seconds;
}

int usage() {
    std::fprintf(stderr, "usage: parallel_decode [--max N] [--repeat R] [--loops L] [--chunk BYTES] FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned maxThreads = std::max(1u, std::thread::hardware_concurrency());
    int repeat = 3;
    int loops = 1;
    size_t chunkBytes = 4096;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--max" && hasValue) {
            maxThreads = static_cast<unsigned>(std::max(1L, std::strtol(argv[++i], nullptr, 10)));
        } else if (a == "--repeat" && hasValue) {
            repeat = static_cast<int>(std::max(1L, std::strtol(argv[++i], nullptr, 10)));
        } else if (a == "--loops" && hasValue) {
            loops = static_cast<int>(std::max(1L, std::strtol(argv[++i], nullptr, 10)));
        } else if (a == "--chunk" && hasValue) {
            chunkBytes = static_cast<size_t>(std::max(1L, std::strtol(argv[++i], nullptr, 10)));
        } else if (a.rfind("--", 0) == 0 || path != nullptr) {
            return usage();
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr) return usage();

    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> stream{std::istreambuf_iterator<char>(f), {}};
    if (!f.good() && !f.eof()) {
        std::fprintf(stderr, "parallel_decode: cannot read %s\n", path);
        return 2;
    }
    if (stream.empty()) {
        std::fprintf(stderr, "parallel_decode: %s is empty or unreadable\n", path);
        return 2;
    }

    std::vector<unsigned> counts;
    for (unsigned n = 1; n <= maxThreads; n *= 2) counts.push_back(n);
    if (counts.back() != maxThreads) counts.push_back(maxThreads);
    const std::vector<std::vector<uint8_t>> copies(maxThreads, stream);

    // A first single-threaded pass: the reference output and the stream's length.
    const Result ref = decodeStream(stream, chunkBytes);
    if (!ref.created) {
        std::fprintf(stderr, "parallel_decode: MpaDec_create failed\n");
        return 1;
    }
    if (ref.pcmBytes == 0 || ref.channels == 0 || ref.sampleRate == 0) {
        std::fprintf(stderr, "parallel_decode: the engine produced no PCM from %s (%u frames decoded, %u broken)\n",
                     path, ref.framesDecoded, ref.framesBroken);
        return 1;
    }
    const double audioSeconds = static_cast<double>(ref.pcmBytes) / (2.0 * ref.channels * ref.sampleRate);
    std::printf("%s: %.1f s of audio, %u frames, %zu-byte chunks, %d pass(es) a thread, best of %d, %u cores\n",
                path, audioSeconds, ref.framesDecoded, chunkBytes, loops, repeat, std::thread::hardware_concurrency());
    // The yardstick's length: about one thread's decoding.
    const auto s0 = std::chrono::steady_clock::now();
    decodeStream(stream, chunkBytes);
    const double decodeSeconds = loops * std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    const uint64_t probe = 20000000;
    const double probeSeconds = runSpin(1, probe);
    const uint64_t spinIterations =
        static_cast<uint64_t>(static_cast<double>(probe) * decodeSeconds / std::max(probeSeconds, 1e-6));

    // "on cpu" is the process CPU time over threads x wall: below 1 the threads
    // waited for a core (a busy machine), not for each other. "machine" is the
    // yardstick loop's scaling at the same N, measured in the same rounds.
    std::printf("%8s %10s %14s %10s %8s %8s  %s\n", "threads", "wall s", "x realtime", "scaling", "on cpu",
                "machine", "output");

    // Rounds over all thread counts, so that drift in machine speed spreads evenly.
    std::vector<Run> best(counts.size());
    std::vector<double> bestSpin(counts.size(), 0.0);
    std::vector<bool> same(counts.size(), true);
    for (int k = 0; k < repeat; ++k) {
        for (size_t c = 0; c < counts.size(); ++c) {
            const double spun = runSpin(counts[c], spinIterations);
            if (k == 0 || spun < bestSpin[c]) bestSpin[c] = spun;
            Run run = runThreads(copies, counts[c], chunkBytes, loops);
            for (const Result& r : run.results) {
                same[c] = same[c] && r.created && r.hash == ref.hash && r.pcmBytes == ref.pcmBytes;
            }
            if (k == 0 || run.seconds < best[c].seconds) best[c] = std::move(run);
        }
    }
    bool identical = true;
    const double oneThread = loops / best[0].seconds;  // streams per second
    for (size_t c = 0; c < counts.size(); ++c) {
        const unsigned n = counts[c];
        const double throughput = n * loops / best[c].seconds;
        identical = identical && same[c];
        std::printf("%8u %10.3f %14.1f %10.3f %8.2f %8.3f  %s\n", n, best[c].seconds, throughput * audioSeconds,
                    throughput / (n * oneThread), best[c].cpuSeconds / (n * best[c].seconds),
                    bestSpin[0] / bestSpin[c], same[c] ? "identical" : "DIFFERS");
    }
    return identical ? 0 : 1;
}
