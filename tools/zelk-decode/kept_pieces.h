// The stretches of a decoded frame that an output plan keeps, for the exact
// path on one thread and on several. Header-only; no failure of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/demux/stream_summary.h"

// Calls piece(from, to), samples on the stream's time line, for each part of
// the frame [sample, sample + samples) inside keep, in order. span is the
// caller's place in keep, moved on as frames pass. The first false from piece
// stops the walk and is returned.
template <typename Piece>
bool forKeptPieces(const std::vector<zelk::demux::Span>& keep, std::size_t& span, uint64_t sample, uint32_t samples,
                   Piece&& piece)
{
    const uint64_t end = sample + samples;
    while (span < keep.size() && keep[span].to <= sample) ++span;
    for (std::size_t k = span; k < keep.size() && keep[k].from < end; ++k) {
        const uint64_t from = std::max(keep[k].from, sample);
        const uint64_t to = std::min(keep[k].to, end);
        if (from < to && !piece(from, to)) return false;
    }
    return true;
}
