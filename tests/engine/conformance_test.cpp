// Every ISO/IEC 11172-4 and 13818-4 Layer III conformance stream through the
// decode slot in 4096-byte chunks, compared with its reference PCM from the
// first sample over the reference's length. Prints the table.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/engine_harness.h"
#include "support/vectors.h"

using namespace zelk::test;

namespace {

// The references were not made in double precision: away from clipping, every
// sample where they differ from ours lies within 0.01 LSB of a rounding tie
// (0.2-0.4 % of the samples; mpg123 differs from them as often). They also clip
// negative peaks to -32767 where this decoder gives -32768. So the identical
// share is asked apart from that clip and at 99.5 %; the 1-LSB bound and the
// length are the sharp tests.
constexpr double kMinIdenticalPercent = 99.5;

}  // namespace

TEST(Conformance, IsoStreams)
{
    const std::vector<std::string> names = isoStreams();
    if (names.empty()) GTEST_SKIP() << "no conformance streams under " << (vectorsDir() / "iso").string();

    std::printf("\n%-22s %9s %9s %11s %10s %8s  %s\n", "stream", "samples", "reference",
                "identical %", "neg. clip", "max diff", "result");
    for (const std::string& name : names) {
        const auto stream = loadFile(vectorsDir() / "iso" / (name + ".bit"));
        const auto refBytes = loadFile(vectorsDir() / "iso" / (name + ".pcm"));
        ASSERT_TRUE(stream && refBytes) << name;
        const std::vector<int16_t> ref = toSamples(*refBytes);
        const std::vector<int16_t> ours = decodeStream(*stream, 4096);
        const Comparison c = compareToReference(ours, ref);
        const std::size_t frame = samplesPerFrame(*stream);
        const bool lengthOk = ours.size() == ref.size() || ours.size() == ref.size() + frame;
        const bool pass = lengthOk && c.compared == ref.size() && c.maxDiff <= 1 &&
                          c.identicalApartFromClipPercent() >= kMinIdenticalPercent;
        std::printf("%-22s %9zu %9zu %11.3f %10zu %8d  %s\n", name.c_str(), ours.size(), ref.size(),
                    c.identicalPercent(), c.negativeClip, c.maxDiff, pass ? "pass" : "FAIL");
        EXPECT_TRUE(lengthOk) << name << ": " << ours.size() << " samples, reference " << ref.size();
        EXPECT_LE(c.maxDiff, 1) << name;
        EXPECT_GE(c.identicalApartFromClipPercent(), kMinIdenticalPercent) << name;
    }
    std::fflush(stdout);
}
