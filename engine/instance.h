// The DecoderInstance: one zero-filled heap block per stream holding all decoding
// state (the instance at its first 64-byte boundary), in the order the regions are listed below. Created by MpaDec_create
// (instance.cpp), driven through its slots by one thread at a time; nothing in it
// is shared with another instance, and nothing is allocated after creation.
// Creation fails only for memory (null); control answers a bad argument with -1.
// In the engine only the orchestrators include this header: instance.cpp
// (create, control, destroy), stream.cpp (the stream driver) and
// layer3/frame.cpp (a frame). The stages they call get their own members of
// the block and the kernel table, never the block, so no stage reaches another
// stage's state.
#pragma once

#include <cstdint>

#include "engine/dsp.h"
#include "engine/layer3/hybrid.h"
#include "engine/records.h"
#include "engine/synth.h"
#include "zelk/mpadec.h"

struct DecoderInstance {
    // Operation slots (must come first: MpaDec_slots casts to them).
    MpaDecSlots slots;
    void (*release)(void*);
    // The heap block the instance lies in: the instance starts at the block's
    // first 64-byte boundary (its arrays are 64-byte aligned; calloc promises 16).
    void* block;

    // Stream driver.
    StagingBuffer staging;
    OutputStaging output;

    // Frame header and bit reader.
    BitReader reader;
    FrameHeader header;

    // Last header reported by the header-scan mode.
    StreamInfo streamInfo;

    // Layer III frame state: side information and scale factors of the current frame.
    SideInfo sideInfo;
    ScaleFactors scalefactors[2];

    // Synthesis output: one granule, 18 time slots x 32 samples, per channel.
    alignas(64) double synthOutput[2][576];

    // PCM of the current frame and its clip count (Pcm_convert).
    PcmFrame pcm;

    // Frame bookkeeping.
    int32_t outputChannels;
    int32_t samplesPerChannel;
    uint32_t crcWord;
    uint32_t crcComputed;
    uint32_t status;
    int32_t frameError;

    // Bit reservoir.
    MainDataReservoir reservoir;

    // Layer III long-lived arrays: the LSF scale factors, and the hybrid
    // filterbank's tables and overlap.
    int32_t lsf_scalefac[54];
    int32_t lsf_scalefac_max[54];
    HybridState hybrid;

    // Synthesis memory per channel.
    SynthState synth;

    // Caller's statistics block, or null.
    DecodeStatistics* statistics;

    // The kernels for this processor and CPU mask, chosen by MpaDec_create; not
    // decoding state, so a reset keeps them.
    DspTable dsp;
};

// The control and destroy slots (instance.cpp); MpaDec_create installs them. Both
// accept a null instance: control returns -1, destroy does nothing.
int32_t Instance_control(DecoderInstance* instance, int32_t reserved, int32_t command, void* argument,
                       uint32_t size);
void Instance_destroy(DecoderInstance* instance);
