#include "engine/instance.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/cpu.h"
#include "engine/hot_path.h"
#include "engine/layer3/hybrid.h"
#include "engine/layer3/reservoir.h"
#include "engine/stream.h"

namespace {

constexpr uint32_t kConfigBlockBytes = 3072;
constexpr size_t kConfigStatisticsOffset = 1024;
constexpr uintptr_t kInstanceAlignment = alignof(DecoderInstance);

}  // namespace

extern "C" DecoderInstance* MpaDec_create(void)
{
    void* block = std::calloc(1, MpaDec_instanceSize());
    if (block == nullptr) return nullptr;
    // The first 64-byte boundary in the block, which holds that much slack.
    const uintptr_t at = (reinterpret_cast<uintptr_t>(block) + kInstanceAlignment - 1) & ~(kInstanceAlignment - 1);
    auto* instance = reinterpret_cast<DecoderInstance*>(at);
    instance->block = block;
    instance->release = std::free;
    instance->slots.decode = Stream_decode;
    instance->slots.control = Instance_control;
    instance->slots.destroy = Instance_destroy;
    // The first reservoir read takes the top bit of slot 0.
    instance->reservoir.bits_left = 8;
    Synth_init(&instance->synth);
    L3_initTables(&instance->hybrid);
    Dsp_init(&instance->dsp, Cpu_flags());
    return instance;
}

extern "C" size_t MpaDec_instanceSize(void) { return sizeof(DecoderInstance) + kInstanceAlignment - 1; }

extern "C" const MpaDecSlots* MpaDec_slots(const DecoderInstance* instance)
{
    // Each of these answers a null instance as promised.
    static const MpaDecSlots kNullInstanceSlots = {Stream_decode, Instance_control, Instance_destroy};
    return instance != nullptr ? &instance->slots : &kNullInstanceSlots;
}

ZELK_HOT_PATH_FIRST int32_t Instance_control(DecoderInstance* instance, int32_t /*reserved*/, int32_t command,
                                       void* argument, uint32_t size)
{
    if (instance == nullptr) return -1;
    switch (command) {
    case MPADEC_CMD_SET_STATISTICS: {
        if (argument == nullptr || size != kConfigBlockBytes) return -1;
        DecodeStatistics* statistics = nullptr;
        std::memcpy(&statistics, static_cast<const uint8_t*>(argument) + kConfigStatisticsOffset,
                    sizeof statistics);
        instance->statistics = statistics;
        if (statistics != nullptr) std::memset(statistics, 0, sizeof(DecodeStatistics));
        return 0;
    }
    case MPADEC_CMD_SET_OUTPUT:
        // sizeof rather than a literal 8: the descriptor holds a pointer.
        if (argument == nullptr || size != sizeof(PcmBufferDescriptor)) return -1;
        // Back from the header scan: full decoding starts on an empty staging
        // buffer, not on the bytes the scan last looked at.
        if (instance->slots.decode != Stream_decode)
            std::memset(&instance->staging, 0, sizeof instance->staging);
        instance->output.descriptor = static_cast<PcmBufferDescriptor*>(argument);
        instance->slots.decode = Stream_decode;
        return 0;
    case MPADEC_CMD_GET_STATUS:
        return static_cast<int32_t>(instance->status);
    case MPADEC_CMD_GET_STREAM_INFO:
        if (argument == nullptr) return -1;
        *static_cast<const StreamInfo**>(argument) = &instance->streamInfo;
        return 0;
    case MPADEC_CMD_TAKE_STATUS: {
        const uint32_t status = instance->status;
        instance->status = 0;
        return static_cast<int32_t>(status);
    }
    case MPADEC_CMD_RESET:
        std::memset(&instance->staging, 0, sizeof instance->staging);
        std::memset(&instance->output, 0, sizeof instance->output);
        std::memset(&instance->reader, 0, sizeof instance->reader);
        // A new stream: no frame of it may begin in main data stored before.
        // Overlap and synthesis memory stay; they only shape the first frame.
        Reservoir_forget(&instance->reservoir);
        instance->slots.decode = Stream_scanHeaders;
        return 0;
    default:
        return 0;
    }
}

void Instance_destroy(DecoderInstance* instance)
{
    if (instance == nullptr) return;
    instance->release(instance->block);
}
