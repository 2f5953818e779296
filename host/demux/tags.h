// Tag detection: finds the ID3v2 tags at the start of a file and the ID3v1,
// APEv2, Lyrics3 v2 and appended ID3v2 tags at its end, and so the byte range
// [audioStart, audioEnd) that holds the MPEG audio.
//
// Called by the host's file source and zelk-decode before the frame index is
// built; reads through a borrowed ByteSource on the caller's thread. A tag
// whose sizes do not fit the file, or whose markers do not match, is not a
// tag: it is left inside the audio range for the frame sync to skip. Nothing
// is allocated from a size read out of a tag.
#pragma once

#include <cstdint>
#include <vector>

#include "host/demux/byte_source.h"

namespace zelk::demux {

enum class TagKind : uint8_t { Id3v2, Id3v1, Ape, Lyrics3v2 };

struct TagRange {
    TagKind kind;
    uint64_t offset;
    uint64_t size;   // bytes, header and footer included
};

struct AudioRange {
    uint64_t audioStart = 0;
    uint64_t audioEnd = 0;
    std::vector<TagRange> tags;  // in file order
};

AudioRange findAudioRange(ByteSource& source);

// Size of the one tag that starts at offset and ends before limit, or 0: an
// ID3v2 tag, an ID3v1 tag or an APEv2 tag with a header, the tags that can
// be told from their first bytes (two files joined leave them between frames).
uint64_t tagAt(ByteSource& source, uint64_t offset, uint64_t limit);
// Bytes of the tags that end exactly at end, read backwards from their
// trailers and reaching no further back than start: ID3v1, APEv2 (with or
// without a header), Lyrics3v2 and ID3v2 with a footer, at most eight. The
// tags an APEv2 tag without a header or a Lyrics3v2 tag leave between two
// joined files are found this way, where tagAt cannot tell them at their start.
uint64_t tagsBefore(ByteSource& source, uint64_t start, uint64_t end);

const char* tagName(TagKind kind);  // "ID3v2", "ID3v1", "APEv2", "Lyrics3v2"

}  // namespace zelk::demux
