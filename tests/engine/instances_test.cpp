// Separate instances share no state: two streams decoded alternately, call by
// call, give exactly what each gives alone.
#include <gtest/gtest.h>

#include "support/engine_harness.h"
#include "support/vectors.h"

using namespace zelk::test;

// Decodes two streams separately for a baseline, then feeds them in turn to two live engines and
// compares the samples. The same 1000-byte step is used both times, and a final flush brings out
// what the engines still hold.
TEST(Instances, AlternatingEqualsAlone)
{
    ZELK_LOAD_VECTOR_OR_SKIP(a, "iso/l3-sin1k0db.bit");
    ZELK_LOAD_VECTOR_OR_SKIP(b, "iso/M2L3_compl24.bit");
    a.resize(40000);
    b.resize(40000);
    const std::vector<int16_t> aloneA = decodeStream(a, 1000);
    const std::vector<int16_t> aloneB = decodeStream(b, 1000);

    Engine ea, eb;
    ASSERT_NE(ea.d, nullptr);
    ASSERT_NE(eb.d, nullptr);
    std::size_t atA = 0, atB = 0;
    while (atA < a.size() || atB < b.size()) {
        if (atA < a.size()) {
            // The engine may take fewer bytes than offered, so the position moves by the returned
            // count and the rest is offered again.
            const int32_t n = ea.decode(a.data() + atA, std::min<std::size_t>(1000, a.size() - atA));
            ASSERT_GE(n, 0);
            atA += static_cast<std::size_t>(n);
        }
        if (atB < b.size()) {
            const int32_t n = eb.decode(b.data() + atB, std::min<std::size_t>(1000, b.size() - atB));
            ASSERT_GE(n, 0);
            atB += static_cast<std::size_t>(n);
        }
    }
    // The condition itself makes the call, so it runs at least once; a held frame can come out on
    // a call that returns 0.
    while (ea.flush() > 0) {
    }
    while (eb.flush() > 0) {
    }
    // Two empty results would compare equal and prove nothing.
    EXPECT_FALSE(aloneA.empty());
    EXPECT_TRUE(ea.samples() == aloneA);
    EXPECT_TRUE(eb.samples() == aloneB);
}
