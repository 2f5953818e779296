#include "engine/synth_kernels.h"

#include "engine/synth.h"
#include "engine/synth_dct.h"

namespace {

// Entry j of the 64-value matrixed vector's half that row i windows (V[j] for even
// i, V[32 + j] for odd), from the slot layout: the value and sign the textbook
// filterbank multiplies D[j + 32 i] by.
inline double rowValue(const double* slot, int32_t i, int32_t j)
{
    if ((i & 1) == 0) {
        if (j < 16) return slot[j];
        if (j == 16) return 0.0;
        return -slot[32 - j];
    }
    if (j < 16) return -slot[16 + j];
    if (j == 16) return -slot[36];
    return -slot[48 - j];
}

SynthMirroredWindow mirroredWindow()
{
    SynthMirroredWindow m{};
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            const double d = kSynthWindow[j + 32 * i];
            m.w[i][j] = (i & 1) == 0 ? d : -d;
            m.w[i][16 + j] = -kSynthWindow[(j == 0 ? 16 : 32 - j) + 32 * i];
        }
    }
    return m;
}

}  // namespace

// kSynthWindow is constant-initialised, so it is ready before this runs; a
// table, read by the vector kernels only once an instance exists.
const SynthMirroredWindow kSynthMirrored = mirroredWindow();

void Synth_storeSlot(double* slot, const double y[32])
{
    for (int k = 0; k < 16; ++k) {
        slot[k] = y[16 + k];
        slot[16 + k] = y[16 - k];
    }
    slot[32] = 0.0;
    slot[33] = y[17];
    slot[34] = y[18];
    slot[35] = y[19];
    slot[36] = y[0];
    slot[37] = y[15];
    slot[38] = y[14];
    slot[39] = y[13];
}

void Synth_window_c(const double* ring, int32_t q, double out[32])
{
    for (int j = 0; j < 32; ++j) {
        double sum = 0.0;
        for (int i = 0; i < 16; ++i) {
            sum += kSynthWindow[j + 32 * i] * rowValue(Synth_slotAt(ring, q, i), i, j);
        }
        out[j] = sum;
    }
}

void Synth_window2_c(const double* ring, int32_t q, double older[32], double newer[32])
{
    Synth_window_c(ring, Synth_slotIndex(q, 1), older);
    Synth_window_c(ring, q, newer);
}

void Synth_dct32x4_c(const double* in, double* const slots[4])
{
    for (int l = 0; l < 4; ++l) {
        double x[32];
        double r[32];
        for (int k = 0; k < 32; ++k) x[k] = in[18 * k + l];
        synth_dct::dct2<32>(x, r);
        Synth_storeSlot(slots[l], r);
    }
}

namespace {

// One output sample: x scaled to 16 bits, rounded half away from zero, clipped.
inline int16_t convertOne(double x, uint32_t* clips)
{
    double v = x * 32768.0;
    v = x > 0.0 ? v + 0.5 : v - 0.5;
    // Compare before truncating: trunc(v) >= 32768 exactly when v >= 32768, and
    // trunc(v) < -32768 exactly when v <= -32769. NaN fails both comparisons
    // below and clips to -32768, as the integer-indefinite result of an x86
    // conversion would.
    if (v >= 32768.0) {
        ++*clips;
        return 32767;
    }
    if (v > -32769.0) return static_cast<int16_t>(static_cast<int32_t>(v));
    ++*clips;
    return -32768;
}

}  // namespace

uint32_t Pcm_convert_c(const double* left, const double* right, int32_t n, int16_t* dst)
{
    uint32_t clips = 0;
    for (int32_t i = 0; i < n; ++i) {
        *dst++ = convertOne(left[i], &clips);
        if (right != nullptr) *dst++ = convertOne(right[i], &clips);
    }
    return clips;
}

