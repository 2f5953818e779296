// The engine's exact output for every ISO conformance stream, pinned by a 64-bit
// FNV-1a hash of its PCM bytes: a faster path that changes any sample fails here,
// even where it would still pass the 1-LSB conformance bound.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/engine_harness.h"
#include "support/vectors.h"

using namespace zelk::test;

namespace {

struct Pinned {
    uint64_t hash;
    std::size_t samples;
};

// Recorded from the plain decoder (bit-at-a-time Huffman walk, scalar synthesis)
// before any fast path existed.
const std::map<std::string, Pinned> kPinned = {
    {"M2L3_bitrate_16_all", {0x7a2b138331771320ull, 274176}},
    {"M2L3_bitrate_22_all", {0x28231e42283020b0ull, 274176}},
    {"M2L3_compl24", {0xf9c19f13d8ac55acull, 122112}},
    {"l3-compl", {0xa76526a2e7be0a99ull, 248832}},
    {"l3-he_32khz", {0x46fbb87413e2012dull, 172800}},
    {"l3-he_44khz", {0x37f3ee7be9bafcadull, 472320}},
    // The same coded frames as l3-he_32khz with another sampling_frequency.
    {"l3-he_48khz", {0x46fbb87413e2012dull, 172800}},
    {"l3-si", {0xc4c0bcfef9b2b02eull, 135936}},
    {"l3-si_block", {0x4d326bc0a4468202ull, 73728}},
    {"l3-si_huff", {0x89edeeb707eb1c6bull, 86400}},
    {"l3-sin1k0db", {0xaf7e23986747bc40ull, 725760}},
};

uint64_t fnv1a(const std::vector<int16_t>& samples)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (const int16_t s : samples) {
        const uint16_t u = static_cast<uint16_t>(s);
        for (const uint8_t byte : {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)}) {
            h ^= byte;
            h *= 0x100000001b3ull;
        }
    }
    return h;
}

}  // namespace

TEST(Checksum, IsoStreamsUnchanged)
{
    const std::vector<std::string> names = isoStreams();
    if (names.empty()) GTEST_SKIP() << "no conformance streams under " << (vectorsDir() / "iso").string();

    for (const std::string& name : names) {
        const auto stream = loadFile(vectorsDir() / "iso" / (name + ".bit"));
        ASSERT_TRUE(stream) << name;
        const std::vector<int16_t> pcm = decodeStream(*stream, 4096);
        const uint64_t hash = fnv1a(pcm);
        const auto pinned = kPinned.find(name);
        if (pinned == kPinned.end()) {
            ADD_FAILURE() << "no pinned hash for " << name << ": {\"" << name << "\", {0x" << std::hex
                          << hash << std::dec << "ull, " << pcm.size() << "}},";
            continue;
        }
        EXPECT_EQ(pcm.size(), pinned->second.samples) << name;
        EXPECT_EQ(hash, pinned->second.hash)
            << name << " output changed: hash 0x" << std::hex << hash;
    }
}
