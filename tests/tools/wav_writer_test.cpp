// The WAV header of an output longer than a RIFF size can say: the data size
// is capped at the largest whole number of sample frames that fits, so a
// reader that trusts it ends on a frame boundary. The samples are placed
// (the header written, the data left to the threads), so no 4 GiB are written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_path.h"
#include "tools/zelk-decode/pcm_writer.h"

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

TEST(WavWriter, DataOverFourGibibytesIsCappedAtAWholeSampleFrame)
{
    struct Case {
        int channels;
        KRT::SampleFormat sample;
        uint32_t headerBytes;
    };
    const Case cases[] = {{1, KRT::kSamplePcm16, 44}, {2, KRT::kSamplePcm16, 44}, {2, KRT::kSampleFloat32, 58}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channel(s), " + c.sample.name);
        const std::filesystem::path path = zelk::test::uniqueTempPath("zelk-wav-cap") += ".wav";
        const uint32_t frameBytes = static_cast<uint32_t>(c.channels) * c.sample.bytes;
        std::string error;
        std::unique_ptr<PcmWriter> writer = openPcmWriter(*findWriterKind("wav"), path.string(), error);
        ASSERT_TRUE(writer) << error;
        SamplePlacement placement;
        ASSERT_TRUE(writer->place(c.channels, 44100, c.sample, (uint64_t{1} << 32) / frameBytes + 1, placement));
        ASSERT_TRUE(writer->finish()) << writer->error();

        uint8_t header[58] = {};
        std::FILE* file = std::fopen(path.string().c_str(), "rb");
        ASSERT_NE(file, nullptr);
        const std::size_t got = std::fread(header, 1, c.headerBytes, file);
        std::fclose(file);
        std::filesystem::remove(path);
        ASSERT_EQ(got, c.headerBytes);
        const uint32_t data = le32(header + c.headerBytes - 4);
        EXPECT_EQ(data % frameBytes, 0u) << data;
        EXPECT_LE(uint64_t{data} + c.headerBytes, 0xFFFFFFFFull);
        EXPECT_GT(uint64_t{data} + c.headerBytes + frameBytes, 0xFFFFFFFFull);
        EXPECT_EQ(le32(header + 4), data + c.headerBytes - 8);
        if (c.sample.isFloat) {
            EXPECT_EQ(le32(header + 46), data / frameBytes);  // the fact chunk's frames
        }
    }
}

}  // namespace
