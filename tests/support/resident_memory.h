// Test support for the memory-growth tests: the process's resident set, and
// RUNNING_ON_VALGRIND (0 where valgrind's header is absent), since valgrind holds
// freed blocks back and so makes the resident set meaningless. Header-only; the
// resident set is read from /proc/self/statm and is -1 where there is none.
#pragma once

#include <cstdio>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace zelk::test {

// Resident set in KiB, counting 4 KiB pages.
inline long residentKiB()
{
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return got == 2 ? resident * 4 : -1;
}

}  // namespace zelk::test
