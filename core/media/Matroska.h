#pragma once

// Element IDs of Matroska and WebM (RFC 9559), with their length-marker bits kept as EBML
// readers return them, and the limits this system puts on the sizes a file may claim.
//
// A Matroska file is an EBML header followed by one Segment. The Segment holds, at level 1,
// SeekHead (where the other level-1 elements are), Info (timestamp scale, duration), Tracks
// (one TrackEntry per track), Cues (an index of times to Cluster positions), Chapters, Tags,
// Attachments and the Clusters, which carry the coded frames in SimpleBlocks and BlockGroups.
// Only a Segment or a Cluster may have an unknown size; such an element ends where an element
// that cannot be its child begins (in practice the next level-1 element).

#include <cstdint>

namespace ondaro::matroska {

inline constexpr std::uint32_t ID_EBML = 0x1A45DFA3;
inline constexpr std::uint32_t ID_SEGMENT = 0x18538067;

// Level 1, children of the Segment.
inline constexpr std::uint32_t ID_SEEK_HEAD = 0x114D9B74;
inline constexpr std::uint32_t ID_INFO = 0x1549A966;
inline constexpr std::uint32_t ID_TRACKS = 0x1654AE6B;
inline constexpr std::uint32_t ID_CUES = 0x1C53BB6B;
inline constexpr std::uint32_t ID_CLUSTER = 0x1F43B675;
inline constexpr std::uint32_t ID_CHAPTERS = 0x1043A770;
inline constexpr std::uint32_t ID_TAGS = 0x1254C367;
inline constexpr std::uint32_t ID_ATTACHMENTS = 0x1941A469;

// SeekHead.
inline constexpr std::uint32_t ID_SEEK = 0x4DBB;
inline constexpr std::uint32_t ID_SEEK_ID = 0x53AB;
inline constexpr std::uint32_t ID_SEEK_POSITION = 0x53AC;

// Info.
inline constexpr std::uint32_t ID_TIMESTAMP_SCALE = 0x2AD7B1;
inline constexpr std::uint32_t ID_DURATION = 0x4489;

// Tracks.
inline constexpr std::uint32_t ID_TRACK_ENTRY = 0xAE;
inline constexpr std::uint32_t ID_TRACK_NUMBER = 0xD7;
inline constexpr std::uint32_t ID_TRACK_TYPE = 0x83;
inline constexpr std::uint32_t ID_CODEC_ID = 0x86;
inline constexpr std::uint32_t ID_CODEC_PRIVATE = 0x63A2;
inline constexpr std::uint32_t ID_DEFAULT_DURATION = 0x23E383;
inline constexpr std::uint32_t ID_VIDEO = 0xE0;
inline constexpr std::uint32_t ID_PIXEL_WIDTH = 0xB0;
inline constexpr std::uint32_t ID_PIXEL_HEIGHT = 0xBA;
inline constexpr std::uint32_t ID_AUDIO = 0xE1;
inline constexpr std::uint32_t ID_SAMPLING_FREQUENCY = 0xB5;
inline constexpr std::uint32_t ID_CHANNELS = 0x9F;
inline constexpr std::uint32_t ID_BIT_DEPTH = 0x6264;
inline constexpr std::uint32_t ID_CONTENT_ENCODINGS = 0x6D80;
inline constexpr std::uint32_t ID_CONTENT_ENCODING = 0x6240;
inline constexpr std::uint32_t ID_CONTENT_ENCODING_SCOPE = 0x5032;
inline constexpr std::uint32_t ID_CONTENT_ENCODING_TYPE = 0x5033;
inline constexpr std::uint32_t ID_CONTENT_COMPRESSION = 0x5034;
inline constexpr std::uint32_t ID_CONTENT_COMP_ALGO = 0x4254;
inline constexpr std::uint32_t ID_CONTENT_COMP_SETTINGS = 0x4255;

// Cues.
inline constexpr std::uint32_t ID_CUE_POINT = 0xBB;
inline constexpr std::uint32_t ID_CUE_TIME = 0xB3;
inline constexpr std::uint32_t ID_CUE_TRACK_POSITIONS = 0xB7;
inline constexpr std::uint32_t ID_CUE_CLUSTER_POSITION = 0xF1;

// Cluster.
inline constexpr std::uint32_t ID_TIMECODE = 0xE7;
inline constexpr std::uint32_t ID_SIMPLE_BLOCK = 0xA3;
inline constexpr std::uint32_t ID_BLOCK_GROUP = 0xA0;
inline constexpr std::uint32_t ID_BLOCK = 0xA1;
inline constexpr std::uint32_t ID_REFERENCE_BLOCK = 0xFB;
inline constexpr std::uint32_t ID_BLOCK_DURATION = 0x9B;
inline constexpr std::uint32_t ID_REFERENCE_PRIORITY = 0xFA;
inline constexpr std::uint32_t ID_BLOCK_ADDITIONS = 0x75A1;
inline constexpr std::uint32_t ID_DISCARD_PADDING = 0x75A2;
inline constexpr std::uint32_t ID_CODEC_STATE = 0xA4;
inline constexpr std::uint32_t ID_VOID = 0xEC;
inline constexpr std::uint32_t ID_CRC32 = 0xBF;

inline constexpr std::uint64_t TRACK_TYPE_VIDEO = 1;
inline constexpr std::uint64_t TRACK_TYPE_AUDIO = 2;

// ContentEncodingType: 0 compression, 1 encryption. ContentCompAlgo: 0 zlib, 1 bzlib, 2 lzo1x,
// 3 header stripping (ContentCompSettings holds the bytes removed from the front of every frame).
// ContentEncodingScope is a bit set: 1 the frames, 2 the CodecPrivate.
inline constexpr std::uint64_t CONTENT_ENCODING_COMPRESSION = 0;
inline constexpr std::uint64_t CONTENT_COMP_HEADER_STRIPPING = 3;
inline constexpr std::uint64_t CONTENT_SCOPE_FRAMES = 1;
inline constexpr std::uint64_t CONTENT_SCOPE_CODEC_PRIVATE = 2;

// Block header: track number (vint), a signed 16-bit timecode relative to the Cluster's, flags.
inline constexpr std::uint8_t BLOCK_FLAG_KEYFRAME = 0x80; // SimpleBlock only
inline constexpr int BLOCK_LACING_SHIFT = 1;
inline constexpr std::uint8_t BLOCK_LACING_MASK = 0x03;
inline constexpr std::uint8_t LACING_NONE = 0;
inline constexpr std::uint8_t LACING_XIPH = 1;
inline constexpr std::uint8_t LACING_FIXED = 2;
inline constexpr std::uint8_t LACING_EBML = 3;
inline constexpr std::uint8_t XIPH_LACE_CONTINUES = 255;

inline constexpr std::uint64_t DEFAULT_TIMESTAMP_SCALE_NS = 1000000;

// Limits on what a file may claim, checked before anything is allocated or read.
inline constexpr std::uint64_t MAX_BLOCK_SIZE = 64ull << 20;
inline constexpr std::uint64_t MAX_CODEC_PRIVATE_SIZE = 64ull << 20;
inline constexpr std::uint64_t MAX_CUES_SIZE = 64ull << 20;
inline constexpr std::uint64_t MAX_STRING_SIZE = 64ull << 10;          // CodecID and the like
inline constexpr std::uint64_t MAX_STRIPPED_HEADER_SIZE = 64ull << 10; // ContentCompSettings
inline constexpr std::uint64_t MAX_NUMBER_SIZE = 8;                    // an unsigned integer or float
inline constexpr double MAX_SAMPLE_RATE = 16777216.0;                  // above every real rate, DSD included
inline constexpr double MAX_DURATION_SECONDS = 1e7;                    // about 115 days

} // namespace ondaro::matroska
