// zelkmp3dec: a GstAudioDecoder that decodes MPEG-1 and MPEG-2 LSF Layer III
// through the Zelk MP3 plug-in, loaded at run time by _getPlugin as any host
// of the plug-in loads it.
//
// Sink: parsed audio/mpeg (mpegaudioparse in front); source: interleaved
// S16LE or F32LE, whichever downstream takes (16-bit when both). The element
// keeps one ComponentHost (component_host.h) from the first caps to stop,
// and makes a new one when the stream's rate or channel count changes.
// Properties: "gapless" (honour the parser's clipping meta, default on),
// "aggregate-time" (output buffers of several frames, up to 200 ms by
// default, when upstream is not live) and "plugin" (the plug-in library; by
// default the one beside this module in a build tree, else the installed one).
//
// Threads: as GstAudioDecoder: every vfunc but start/stop on the streaming
// thread. Failures: a missing plug-in fails the change to PAUSED with a
// LIBRARY error; a stream the plug-in refuses ends with a STREAM error.
#pragma once

#include <gst/audio/gstaudiodecoder.h>

G_BEGIN_DECLS

#define GST_TYPE_ZELK_MP3_DEC (gst_zelk_mp3_dec_get_type())
G_DECLARE_FINAL_TYPE(GstZelkMp3Dec, gst_zelk_mp3_dec, GST, ZELK_MP3_DEC, GstAudioDecoder)

G_END_DECLS
