/*
 * Finds the processor's vector levels and narrows them by ANDing three masks: what the hardware
 * runs, what the environment allows and what the program last set. The first two are computed once
 * and kept; the program's can change at run time, so Cpu_flags loads it on each call.
 */
#include "engine/cpu.h"

#include <atomic>
#include <cstdlib>

namespace {

uint32_t detect()
{
    uint32_t flags = 0;
#ifdef ZELK_ARCH_X86
    // The built-ins check the operating system's support of the AVX state too.
    __builtin_cpu_init();
    // Stops at the first missing level, so a detected bit implies those below it: FMA without AVX2
    // yields SSE2 alone.
    if (!__builtin_cpu_supports("sse2")) return flags;
    flags |= kCpuSse2;
    if (!__builtin_cpu_supports("avx2")) return flags;
    flags |= kCpuAvx2;
    if (!__builtin_cpu_supports("fma")) return flags;
    flags |= kCpuFma;
#endif
    return flags;
}

uint32_t environmentMask()
{
    const char* text = std::getenv("ZELK_CPU_MASK");
    uint32_t mask = ~0u;
    if (text == nullptr || !Cpu_parseMask(text, &mask)) return ~0u;
    return mask;
}

std::atomic<uint32_t> programMask{~0u};

}  // namespace

uint32_t Cpu_detected()
{
    // Once per process, on first use (thread-safe), not during static initialisation.
    static const uint32_t detected = detect();
    return detected;
}

uint32_t Cpu_flags()
{
    static const uint32_t fromEnvironment = environmentMask();
    return Cpu_detected() & fromEnvironment & programMask.load(std::memory_order_relaxed);
}

// Relaxed order is enough, as the mask publishes no other data.
void Cpu_setMask(uint32_t mask) { programMask.store(mask, std::memory_order_relaxed); }

bool Cpu_parseMask(const char* text, uint32_t* mask)
{
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    if (*text == '\0') return false;
    uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        const char c = *text;
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return false;
        value = 16 * value + static_cast<uint64_t>(digit);
        // Tested after each digit, so value stays below 2^36 and cannot wrap however long the
        // text: "1FFFFFFFF" fails at its ninth digit.
        if (value > 0xFFFFFFFFu) return false;
    }
    *mask = static_cast<uint32_t>(value);
    return true;
}
