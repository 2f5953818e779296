// The processor levels the engine's kernels may use: detected once, lowered by a
// mask. Dsp_init reads Cpu_flags at each instance's creation; the tests, the
// benchmarks and the environment (ZELK_CPU_MASK) lower the mask. Any thread may
// call; cannot fail: a processor this file does not know runs the portable level.
#pragma once

#include <cstdint>

// The one architecture test of the engine: the x86 kernels need GCC or Clang
// (target attributes and vector extensions). engine/CMakeLists.txt asks this
// header whether to build engine/x86/.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ZELK_ARCH_X86 1
#endif

// Each level needs the ones below it: a mask without SSE2 leaves the portable
// kernels only, whatever else it allows.
enum : uint32_t {
    kCpuSse2 = 1u << 0,
    kCpuAvx2 = 1u << 1,
    kCpuFma = 1u << 2,  // AVX2 with fused multiply-add
};

// The levels by name, from the portable one up; each mask allows its level and
// those below. The tests and benchmarks run each one the processor has.
struct CpuLevel {
    const char* name;
    uint32_t mask;
};
inline constexpr CpuLevel kCpuLevels[] = {
    {"c", 0},
    {"sse2", kCpuSse2},
    {"avx2", kCpuSse2 | kCpuAvx2},
    {"fma", kCpuSse2 | kCpuAvx2 | kCpuFma},
};

// The levels this processor (and its operating system) runs, unmasked.
uint32_t Cpu_detected();

// Cpu_detected() within the mask: the ZELK_CPU_MASK environment variable's
// (hexadecimal, "0" for the portable kernels only; read at the first call,
// ignored when malformed) and Cpu_setMask's.
uint32_t Cpu_flags();

// The mask for instances created from now on (~0u: no limit); instances that
// exist keep their kernels.
void Cpu_setMask(uint32_t mask);

// A mask as ZELK_CPU_MASK gives it: hexadecimal digits, "0x" before them
// optional, at most 32 bits. False, and *mask untouched, for anything else.
bool Cpu_parseMask(const char* text, uint32_t* mask);
