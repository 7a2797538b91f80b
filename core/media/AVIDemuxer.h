#pragma once

// AVI 1.0, a RIFF file of form type "AVI ". Every integer is little-endian; a chunk is a
// four-character code, a 32-bit size and that many bytes of payload, plus one pad byte when the
// size is odd. A LIST chunk's payload starts with a four-character list type. The parts read:
//   RIFF 'AVI '
//     LIST 'hdrl'  avih, then one LIST 'strl' per stream: strh (fccType "vids"/"auds", dwScale at
//                  20, dwRate at 24, dwLength at 32) and strf (BITMAPINFOHEADER or WAVEFORMATEX)
//     LIST 'movi'  data chunks "##dc"/"##db" (video) and "##wb" (audio), ## the stream number in
//                  decimal, possibly grouped in LIST 'rec ' lists
//     idx1         16-byte entries: code, flags (0x10 key frame), offset, size; the offset counts
//                  from the "movi" code or from the start of the file, depending on the writer
// OpenDML parts (RIFF 'AVIX', indx, ix##) are not interpreted: a file plays as far as its first
// RIFF part's movi list and idx1 reach. isOpenDML() tells such a file apart, so that it can be
// played some other way instead of stopping after its first part (about a gigabyte). An 'indx'
// super index (in a strl list) is 24 bytes of header (u16 longs per entry, u8 sub type, u8 index
// type 0 for an index of indexes, u32 entries in use, chunk id, 12 reserved bytes) followed by
// 16-byte entries: u64 offset of an ix## chunk, u32 size, u32 duration.

#include "core/media/EBMLReader.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondaro {

// Reads the headers and the chunk index of an AVI file when it is made; the owner then reads the
// chunks' payloads itself (readChunk) in list order from `cursor`. Used by the AVI streamer,
// which walks the chunks, and by the media prober, which reads only the stream fields.
//
// Threading: one demuxer belongs to one owner and is used by one thread at a time; no lock.
class AVIDemuxer {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The largest "hdrl" payload and "idx1" index read; bytes beyond are ignored.
    static constexpr std::uint64_t maxHeaderListSize = 1000000;
    static constexpr std::uint64_t maxIndexSize = 64000000;
    // The largest data chunk listed; a larger one is taken for damage and skipped, so the owner
    // never allocates for it.
    // Far above a frame of the video these files carry (a 4K intra frame at a high quality is a few
    // MiB) or an audio chunk.
    static constexpr std::uint64_t maxChunkSize = 16ull << 20;
    // The frame rate used when a stream header's rate or scale is zero, or their ratio is not a
    // positive number.
    static constexpr double fallbackFrameRate = 25.0;

    struct VideoStream {
        int streamIndex = 0;            // position among the stream headers, 0-based
        std::string fourCC;             // biCompression; empty when a byte is not ASCII
        std::int64_t width = 0;         // biWidth, signed
        std::int64_t height = 0;        // absolute value: top-down pictures have a negative biHeight
        double rate = 0;                // dwRate
        double scale = 0;               // dwScale
        std::uint32_t totalFrames = 0;  // dwLength
        std::optional<Bytes> extradata; // "strf" after the 40-byte BITMAPINFOHEADER

        // rate / scale, or fallbackFrameRate when either is not positive or the ratio is not a
        // finite positive number (never a division by zero, never a rate of 0, a negative or an
        // infinite one that a user would divide or multiply by).
        double frameRate() const;
    };

    struct AudioStream {
        int streamIndex = 0;
        std::uint16_t formatTag = 0; // 0x55 is MPEG Layer III
        std::uint16_t channels = 0;
        std::uint32_t sampleRate = 0;
        std::uint32_t avgBytesPerSecond = 0;
    };

    struct Chunk {
        int streamIndex = 0;          // from the code's first two characters
        bool isVideo = false;         // "dc"/"db" as against "wb"
        bool isKeyframe = true;       // video: the index flag; audio and chunks found without an index: true
        std::uint64_t fileOffset = 0; // the payload, after the 8-byte chunk header
        std::uint32_t size = 0;
        // Earlier chunks of the same stream number; for video the frame number timing comes from.
        // An index entry left out as damaged still counts, so the frames after it keep their times.
        std::uint32_t ordinal = 0;
    };

    // Fixed texts: "no video stream", "no movi list" (unsupported), "not an AVI file" (notAVI).
    class DemuxerError : public std::runtime_error {
    public:
        enum class Kind { unsupported, notAVI };
        DemuxerError(Kind kind, const std::string& message);
        Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };

    // Opens and parses the file. Throws DemuxerError notAVI when it cannot be opened or is not a
    // RIFF "AVI " file, DemuxerError unsupported without a usable video stream or a movi list, and
    // std::system_error when the file cannot be read during the parse. A damaged or truncated
    // file gives what can be read of it: chunks outside the movi list or the file, or larger than
    // maxChunkSize, are left out. A file that does not answer throws ItemFileError.
    explicit AVIDemuxer(const std::filesystem::path& path);
    // Parses an open file (a memfd in the fuzz target).
    explicit AVIDemuxer(FileDescriptor file);

    AVIDemuxer(const AVIDemuxer&) = delete;
    AVIDemuxer& operator=(const AVIDemuxer&) = delete;

    const std::optional<VideoStream>& video() const { return video_; }
    const std::optional<AudioStream>& audio() const { return audio_; }
    const std::vector<Chunk>& chunks() const { return chunks_; }

    // Index into chunks() of the next chunk the owner reads; 0 after creation. The owner moves
    // it forwards as it reads; seek() moves it to a key frame.
    std::size_t cursor = 0;

    // Sets `cursor` to the last video key frame at or before the frame at `seconds` (0 when there
    // is none), so audio before that key frame is skipped too. Does nothing when the video
    // stream's rate or scale is zero. Never throws.
    void seek(double seconds);

    // The payload of one chunk of chunks(). Throws std::system_error when the file cannot be read,
    // EBMLReader::ReaderError endOfFile when the file has shrunk since it was parsed.
    Bytes readChunk(const Chunk& chunk);

    // The file's length at opening.
    std::uint64_t fileSize() const { return reader_.fileSize(); }

    // Whether the file continues past its first RIFF part: a second part ('RIFF' size 'AVIX')
    // follows the first, or a stream's 'indx' super index points beyond the first part.
    bool isOpenDML() const { return openDML_; }

    // The cheap form for choosing a player before parsing: reads the file's first 12 bytes and the
    // 12 just after its first RIFF chunk, and tells whether a RIFF 'AVIX' part is there. False for
    // a file that cannot be read or is not AVI; ItemFileError for one that does not answer.
    static bool isOpenDML(const std::filesystem::path& path);

private:
    struct StreamHeaders {
        bool isVideo = false;
        Bytes strh;
        Bytes strf;
    };

    void parse();
    void collectStreams(const Bytes& bytes, std::size_t begin, std::size_t end, int depth,
                        std::optional<Bytes>& pendingHeader, std::vector<StreamHeaders>& streams);
    void noteSuperIndex(std::span<const std::uint8_t> index);
    void chooseStreams(const std::vector<StreamHeaders>& streams);
    void readIndex(const Bytes& index);
    void scanMovi();
    bool acceptChunk(std::uint32_t code, std::uint64_t fileOffset, std::uint32_t size, bool keyframe,
                     std::vector<std::uint32_t>& ordinals);

    EBMLReader reader_;
    std::optional<VideoStream> video_;
    std::optional<AudioStream> audio_;
    std::vector<Chunk> chunks_;
    std::uint64_t moviStart_ = 0; // the first byte after the list type
    std::uint64_t moviEnd_ = 0;   // clipped to the file
    // The furthest ix## chunk a super index names; none without one.
    std::optional<std::uint64_t> superIndexReach_;
    bool openDML_ = false;
};

} // namespace ondaro
