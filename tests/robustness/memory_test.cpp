// Memory stays flat across many engine lifetimes: 10 000 instances created,
// given a buffer and statistics, some of them fed a frame, and destroyed, leave
// the resident set where it was after the first hundred. Leaks themselves are
// the business of LeakSanitizer and valgrind (scripts/valgrind.sh); this catches
// growth that no leak checker reports, such as blocks still referenced.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/engine_harness.h"
#include "support/resident_memory.h"
#include "support/vectors.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZELK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELK_ASAN 1
#endif
#endif

using zelk::test::residentKiB;

TEST(Memory, TenThousandInstancesKeepMemoryFlat)
{
    ZELK_LOAD_VECTOR_OR_SKIP(stream, "iso/l3-compl.bit");
    stream.resize(4000);  // a few frames
    auto lifetime = [&](int i) {
        zelk::test::Engine e(4608);
        ASSERT_NE(e.d, nullptr);
        if (i % 100 == 0) e.feed(stream, 4000);
    };
    for (int i = 0; i < 100; ++i) lifetime(i);
    const long before = residentKiB();
    if (before < 0) GTEST_SKIP() << "no /proc/self/statm";
    for (int i = 0; i < 10000; ++i) lifetime(i);
    const long after = residentKiB();
    std::printf("resident set: %ld KiB before, %ld KiB after 10000 instances of %zu bytes\n", before, after,
                MpaDec_instanceSize());
#ifdef ZELK_ASAN
    GTEST_SKIP() << "AddressSanitizer keeps freed blocks in quarantine; LeakSanitizer checks this build";
#else
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "valgrind holds freed blocks back; its leak check covers this run";
    // An instance is some 68 KiB; leaking a tenth of them would show as 68 MiB.
    EXPECT_LT(after - before, 2048) << "KiB grown";
#endif
}
