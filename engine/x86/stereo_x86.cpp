// The middle/side kernel for AVX2 with fused multiply-add (layer3/stereo.h has
// its contract), written against the lanes of lanes.h.
#include <cmath>
#include <cstdint>

#include "engine/layer3/stereo.h"
#include "engine/hot_path.h"
#include "engine/x86/dsp_x86.h"
#include "engine/x86/lanes.h"

using namespace lanes;

namespace {

// 1 / kL3MsDivisor rounded, computed once at start-up (through a volatile, so at
// run time) for the kernel and for the selection's check of it. An instance
// made before this is set gets the portable kernel: the check fails on 0.
double msReciprocal()
{
    volatile double one = 1.0;
    return one / kL3MsDivisor;
}

const double kMsReciprocal = msReciprocal();

ZELK_LANES_FMA F64x4 divided(F64x4 x, F64x4 divisor, F64x4 reciprocal)
{
    const F64x4 q = x * reciprocal;
    const F64x4 r = fusedNegMulAdd(q, divisor, x);
    return orBits(fusedMulAdd(r, reciprocal, q), andBits(x, splat4(-0.0)));
}

}  // namespace

bool L3_midSideFmaFaithful() { return std::fabs(std::fma(kMsReciprocal, kL3MsDivisor, -1.0)) < 0x1p-54; }

// The correctly rounded quotient without a division (which is slow in every
// lane): q = x y with y = RN(1/d) is within one ulp of x/d because y d differs
// from 1 by less than 2^-54 (L3_midSideFmaFaithful checks it), and then
// Markstein's correction, r = x - q d exact by fused multiply-add and q + r y
// rounded once, is RN(x/d), as long as nothing underflows (hence the range in
// the header). Only a zero can lose its sign on the way; the input's sign bit
// puts it back.
ZELK_HOT_PATH ZELK_TARGET_FMA void L3_midSide_fma(const double xr[2][576], double lr[2][576], int32_t start, int32_t count)
{
    const F64x4 divisor = splat4(kL3MsDivisor);
    const F64x4 reciprocal = splat4(kMsReciprocal);
    const int32_t end = start + count;
    int32_t i = start;
    for (; i + 4 <= end; i += 4) {
        const F64x4 m = load4(xr[0] + i);
        const F64x4 s = load4(xr[1] + i);
        store4(lr[0] + i, divided(m + s, divisor, reciprocal));
        store4(lr[1] + i, divided(m - s, divisor, reciprocal));
    }
    L3_midSide_c(xr, lr, i, end - i);
}
