/*
 * Turns an AVI file into a list of data chunks, each with its file position, size and per-stream
 * ordinal, plus the fields of one video and one audio stream. Both constructors open the reader
 * and run parse(), which walks the top-level chunks, gathers the stream headers and notes where
 * the movi list lies. The chunk list then comes from the index or, when that yields nothing, from
 * a walk of the movi list. Both routes go through acceptChunk(), so bounds, size limit and
 * ordinals follow the same rules. After that seek() only moves the cursor, and readChunk() fetches
 * one payload.
 */
#include "core/media/AVIDemuxer.h"

#include "core/common/ByteReader.h"
#include "core/common/ItemFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <utility>

namespace ondaro {

namespace {

// The first character lands in the lowest byte, so the result equals what le32() reads from the
// file: "RIFF" gives 0x46464952. The parameter takes four characters and the terminator; a literal
// of another length does not compile.
constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return std::uint32_t{static_cast<std::uint8_t>(code[0])} |
           (std::uint32_t{static_cast<std::uint8_t>(code[1])} << 8) |
           (std::uint32_t{static_cast<std::uint8_t>(code[2])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(code[3])} << 24);
}

constexpr std::uint32_t codeRIFF = fourCC("RIFF");
constexpr std::uint32_t formAVI = fourCC("AVI ");
constexpr std::uint32_t codeLIST = fourCC("LIST");
constexpr std::uint32_t listHeaders = fourCC("hdrl");
constexpr std::uint32_t listStream = fourCC("strl");
constexpr std::uint32_t listMovi = fourCC("movi");
constexpr std::uint32_t codeIndex = fourCC("idx1");
constexpr std::uint32_t codeStreamHeader = fourCC("strh");
constexpr std::uint32_t codeStreamFormat = fourCC("strf");
constexpr std::uint32_t typeVideo = fourCC("vids");
constexpr std::uint32_t formAVIX = fourCC("AVIX");
constexpr std::uint32_t codeSuperIndex = fourCC("indx");

constexpr std::uint64_t riffHeaderSize = 12; // "RIFF", size, form type
constexpr std::uint64_t chunkHeaderSize = 8; // code, size
constexpr std::uint64_t listTypeSize = 4;
constexpr std::size_t indexEntrySize = 16; // code, flags, offset, size
constexpr std::uint32_t indexFlagKeyframe = 0x10;
constexpr std::size_t bitmapInfoHeaderSize = 40;
constexpr std::size_t waveFormatSize = 16;
constexpr std::size_t superIndexHeaderSize = 24;
constexpr std::size_t superIndexEntrySize = 16;
constexpr std::uint8_t indexOfIndexes = 0;
// The furthest strh field read is dwLength at offset 32, which ends at 36, so this size covers
// them all.
constexpr std::size_t minVideoStreamHeaderSize = 40;
constexpr std::size_t minStreamHeaderSize = 8;
// strl lists inside strl lists are not written by anyone; a bound keeps a crafted file from
// recursing deeply.
constexpr int maxListDepth = 4;
constexpr std::size_t maxStreamNumber = 100; // two decimal digits
// Header walks read a chunk header and jump far ahead; a small read-ahead keeps them from reading
// the payloads between.
constexpr std::size_t headerReadAhead = 64;

// Gives 0 when the value cannot be read. The start is clamped because subspan() with an offset
// past the end is undefined.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    ByteReader in(bytes.subspan(std::min(at, bytes.size())));
    return in.u32le().value_or(0);
}

// A missing byte counts as 0, so a lone 0x55 at the end reads as 0x0055.
std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
    const auto low = at < bytes.size() ? bytes[at] : 0;
    const auto high = at + 1 < bytes.size() ? bytes[at + 1] : 0;
    return static_cast<std::uint16_t>(low | (high << 8));
}

struct DataCode {
    int stream = 0;
    bool isVideo = false;
};

// "##dc", "##db" or "##wb" with ## a decimal stream number.
std::optional<DataCode> parseDataCode(std::uint32_t code) {
    // c(0) is the lowest byte, which is the first character in the file.
    const auto c = [code](int i) { return static_cast<char>((code >> (8 * i)) & 0xFF); };
    if (c(0) < '0' || c(0) > '9' || c(1) < '0' || c(1) > '9') {
        return std::nullopt;
    }
    // Two digits give 0 to 99, so the result can index a table of maxStreamNumber entries without
    // a further check. "01wb" gives stream 1, audio.
    const int stream = (c(0) - '0') * 10 + (c(1) - '0');
    if (c(2) == 'd' && (c(3) == 'c' || c(3) == 'b')) {
        return DataCode{stream, true};
    }
    if (c(2) == 'w' && c(3) == 'b') {
        return DataCode{stream, false};
    }
    return std::nullopt;
}

// A file that does not answer throws ItemFileError as it is: it is no file of another kind.
ItemFile openOrRefuse(const std::filesystem::path& path) {
    try {
        return ItemFile::open(path);
    } catch (const ItemFileError& error) {
        if (error.noAnswer()) {
            throw;
        }
        throw AVIDemuxer::DemuxerError(AVIDemuxer::DemuxerError::Kind::notAVI, "not an AVI file");
    }
}

// The position just after the first RIFF chunk, from the size in its header.
std::uint64_t firstPartEnd(std::span<const std::uint8_t> riffHeader) {
    // The size field leaves out its own 8-byte header and the pad byte: a size of 101 ends at 8 +
    // 101 + 1 = 110. The sum is 64-bit, so a size near 4 GiB does not wrap.
    const std::uint32_t size = le32(riffHeader, 4);
    return chunkHeaderSize + std::uint64_t{size} + (size & 1);
}

bool isAVIXHeader(std::span<const std::uint8_t> header) {
    return header.size() >= riffHeaderSize && le32(header, 0) == codeRIFF && le32(header, 8) == formAVIX;
}

// Takes and returns the descriptor by value so that the check can run in the initialiser list,
// before reader_ is built from it.
FileDescriptor validOrRefuse(FileDescriptor file) {
    if (!file.valid()) {
        throw AVIDemuxer::DemuxerError(AVIDemuxer::DemuxerError::Kind::notAVI, "not an AVI file");
    }
    return file;
}

} // namespace

AVIDemuxer::DemuxerError::DemuxerError(Kind kind, const std::string& message)
    : std::runtime_error(message)
    , kind_(kind) {}

double AVIDemuxer::VideoStream::frameRate() const {
    // Written as negated comparisons so that a NaN also takes the fallback. A rate of 30000 and a
    // scale of 1001 pass and give about 29.97.
    if (!(rate > 0) || !(scale > 0)) {
        return fallbackFrameRate;
    }
    const double ratio = rate / scale;
    return std::isfinite(ratio) && ratio > 0 ? ratio : fallbackFrameRate;
}

bool AVIDemuxer::isOpenDML(const std::filesystem::path& path) {
    try {
        ItemFile file = openOrRefuse(path);
        std::array<std::uint8_t, riffHeaderSize> header{};
        if (file.readAt(header, 0) != header.size() || le32(header, 0) != codeRIFF ||
            le32(header, 8) != formAVI) {
            return false;
        }
        // Only the chunk right after the first part is looked at, not the super indexes, so a file
        // can give false here and true from the member isOpenDML() after parsing.
        std::array<std::uint8_t, riffHeaderSize> next{};
        return file.readAt(next, firstPartEnd(header)) == next.size() && isAVIXHeader(next);
    } catch (const DemuxerError&) {
        return false;
    } catch (const ItemFileError& error) {
        // A file that does not answer must not pass for one with a single part, so this error goes
        // on to the caller.
        if (error.noAnswer()) {
            throw;
        }
        return false;
    }
}

AVIDemuxer::AVIDemuxer(const std::filesystem::path& path)
    : reader_(openOrRefuse(path)) {
    parse();
}

AVIDemuxer::AVIDemuxer(FileDescriptor file)
    : reader_(validOrRefuse(std::move(file))) {
    parse();
}

void AVIDemuxer::parse() {
    const std::uint64_t fileSize = reader_.fileSize();
    if (fileSize < riffHeaderSize) {
        throw DemuxerError(DemuxerError::Kind::notAVI, "not an AVI file");
    }
    reader_.setReadAhead(headerReadAhead);
    reader_.seek(0);
    std::uint64_t partEnd = 0;
    {
        const auto header = reader_.readView(riffHeaderSize);
        if (le32(header, 0) != codeRIFF || le32(header, 8) != formAVI) {
            throw DemuxerError(DemuxerError::Kind::notAVI, "not an AVI file");
        }
        partEnd = firstPartEnd(header);
    }

    std::vector<StreamHeaders> streams;
    std::optional<Bytes> index;
    bool haveMovi = false;
    try {
        // Sizes are 32-bit and positions 64-bit, so position + 8 + size cannot overflow; a size
        // past the end of the file ends the walk at the loop condition.
        for (std::uint64_t position = riffHeaderSize; position + chunkHeaderSize <= fileSize;) {
            reader_.seek(position);
            const auto header = reader_.readView(chunkHeaderSize);
            // Code and size are copied out before the next readView(), so nothing depends on the
            // view outlasting that read.
            const std::uint32_t code = le32(header, 0);
            const std::uint32_t size = le32(header, 4);
            const std::uint64_t payload = position + chunkHeaderSize;
            if (code == codeLIST && payload + listTypeSize <= fileSize) {
                const std::uint32_t type = le32(reader_.readView(listTypeSize), 0);
                // A size below 4 would wrap in the unsigned subtraction below and turn into a read
                // up to the cap.
                if (type == listHeaders && size >= listTypeSize) {
                    const std::uint64_t length = std::min<std::uint64_t>(
                        {size - listTypeSize, maxHeaderListSize, fileSize - payload - listTypeSize});
                    const Bytes contents = reader_.readBytes(static_cast<std::int64_t>(length));
                    // A later hdrl replaces an earlier one. Appending instead would shift the
                    // positions that serve as stream numbers.
                    streams.clear();
                    std::optional<Bytes> pending;
                    collectStreams(contents, 0, contents.size(), 0, pending, streams);
                } else if (type == listMovi) {
                    haveMovi = true;
                    moviStart_ = payload + listTypeSize;
                    // The list size counts from the list type, hence payload and not moviStart_. A
                    // size under 4 puts the end before the start; scanMovi() then finds nothing
                    // and acceptChunk() lists nothing.
                    moviEnd_ = std::min(payload + size, fileSize);
                }
            } else if (code == codeIndex) {
                const std::uint64_t length =
                    std::min<std::uint64_t>({size, maxIndexSize, fileSize - payload});
                // Only stored here, since decoding needs moviStart_ and moviEnd_, which may not be
                // known until the walk ends.
                index = reader_.readBytes(static_cast<std::int64_t>(length));
            } else if (code == codeRIFF && payload + listTypeSize <= fileSize &&
                       le32(reader_.readView(listTypeSize), 0) == formAVIX) {
                // The walk begins inside the first RIFF chunk and runs on past its end, so a
                // further part turns up as an ordinary chunk. It is stepped over whole, and its
                // movi list is never entered.
                openDML_ = true;
            }
            // Each turn moves on by at least the 8 header bytes, so the loop ends even on zero
            // sizes. A chunk at 12 with size 5 leads to 20 + 5 + 1 = 26.
            position = payload + size + (size & 1);
        }
    } catch (const EBMLReader::ReaderError&) {
        // The file shrank under the walk: keep what was read.
    }

    // A super index naming an ix## chunk past the first part: the data goes on beyond it.
    if (superIndexReach_ && *superIndexReach_ >= std::min(partEnd, fileSize)) {
        openDML_ = true;
    }
    chooseStreams(streams);
    if (!video_) {
        throw DemuxerError(DemuxerError::Kind::unsupported, "no video stream");
    }
    if (!haveMovi) {
        throw DemuxerError(DemuxerError::Kind::unsupported, "no movi list");
    }
    if (index) {
        readIndex(*index);
    }
    // A missing index, or one none of whose entries can be used (unknown codes, offsets outside
    // the movi list), leaves the data chunks to be found by walking the list.
    if (chunks_.empty()) {
        scanMovi();
    }
}

// Walks the chunks in [begin, end) of one shared buffer and recurses into strl lists without
// copying them. A stream is appended when a strf follows a strh in the same list, and its place in
// `streams` becomes its stream number.
void AVIDemuxer::collectStreams(const Bytes& bytes, std::size_t begin, std::size_t end, int depth,
                                std::optional<Bytes>& pendingHeader, std::vector<StreamHeaders>& streams) {
    const std::span<const std::uint8_t> all(bytes);
    std::size_t position = begin;
    // The subtraction is unsigned and needs position <= end. The caller's checks ensure this for
    // `begin`, and the test on `next` for later turns.
    while (end - position >= chunkHeaderSize) {
        const std::uint32_t code = le32(all, position);
        const std::uint32_t size = le32(all, position + 4);
        const std::size_t payload = position + chunkHeaderSize;
        const std::uint64_t payloadEnd = std::uint64_t{payload} + size;
        // A plain chunk that is cut off ends the walk, while a cut-off list is clipped, so the
        // whole chunks inside it still count. This matters when the header list was shortened to
        // maxHeaderListSize.
        if (payloadEnd > end && code != codeLIST) {
            return;
        }
        const std::size_t clippedEnd = static_cast<std::size_t>(std::min<std::uint64_t>(payloadEnd, end));
        if (code == codeLIST) {
            if (size >= listTypeSize && payload + listTypeSize <= clippedEnd && depth < maxListDepth &&
                le32(all, payload) == listStream) {
                // A fresh pending header for each strl keeps a strh in one list from pairing with
                // a strf in another.
                std::optional<Bytes> pending;
                collectStreams(bytes, payload + listTypeSize, clippedEnd, depth + 1, pending, streams);
            }
        } else if (code == codeStreamHeader && size >= minStreamHeaderSize) {
            pendingHeader = Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(payload),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(clippedEnd));
        } else if (code == codeSuperIndex) {
            noteSuperIndex(all.subspan(payload, clippedEnd - payload));
        } else if (code == codeStreamFormat && pendingHeader) {
            // Read before the header is moved away on the next line. The minimum size checked when
            // it was stored guarantees the four type bytes.
            const bool isVideo = le32(*pendingHeader, 0) == typeVideo;
            streams.push_back({isVideo, std::move(*pendingHeader),
                               Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(payload),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(clippedEnd))});
            // A moved-from optional still holds a value, so without the reset a second strf would
            // be added as another stream with a hollow header.
            pendingHeader.reset();
        }
        const std::uint64_t next = payloadEnd + (size & 1);
        if (next >= end) {
            return;
        }
        position = static_cast<std::size_t>(next);
    }
}

void AVIDemuxer::noteSuperIndex(std::span<const std::uint8_t> index) {
    ByteReader in(index);
    const auto header = in.bytes(superIndexHeaderSize);
    // Byte 3 is the index type. Only an index of indexes has entries that start with a 64-bit
    // chunk offset; other types would be misread as far positions.
    if (!header || (*header)[3] != indexOfIndexes) {
        return;
    }
    // The entry count is the file's word; the entries are read only as far as the chunk holds them.
    const std::uint32_t entries = le32(*header, 4);
    for (std::uint32_t i = 0; i < entries && in.remaining() >= superIndexEntrySize; ++i) {
        ByteReader entry(*in.bytes(superIndexEntrySize));
        // The low half has its own statement because both reads advance `entry` and the operands
        // of | have no fixed order of evaluation. Low 0x10 and high 1 give 0x100000010.
        const std::uint64_t low = entry.u32le().value_or(0);
        const std::uint64_t offset = low | (std::uint64_t{entry.u32le().value_or(0)} << 32);
        // The maximum runs over the entries of every stream's super index, since the member is not
        // reset between calls.
        superIndexReach_ = std::max(superIndexReach_.value_or(0), offset);
    }
}

// Takes the first video stream whose headers are long enough, passing over shorter ones, and at
// most one audio stream. The loop position becomes streamIndex, which seek() compares with the
// number in the chunk codes.
void AVIDemuxer::chooseStreams(const std::vector<StreamHeaders>& streams) {
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const auto& stream = streams[i];
        const std::span<const std::uint8_t> strh(stream.strh);
        const std::span<const std::uint8_t> strf(stream.strf);
        if (stream.isVideo) {
            if (video_ || strh.size() < minVideoStreamHeaderSize || strf.size() < bitmapInfoHeaderSize) {
                continue;
            }
            VideoStream v;
            v.streamIndex = static_cast<int>(i);
            // One byte of 0x80 or above drops the whole code, including the characters already
            // added.
            for (std::size_t k = 16; k < 20; ++k) {
                if (strf[k] >= 0x80) {
                    v.fourCC.clear();
                    break;
                }
                v.fourCC.push_back(static_cast<char>(strf[k]));
            }
            // Going through int32_t restores the sign: 0xFFFFFFFF becomes -1, where a direct
            // widening would give 4294967295.
            v.width = static_cast<std::int32_t>(le32(strf, 4));
            // Widened before the sign is dropped: -2^31 has no 32-bit absolute value.
            v.height = std::abs(std::int64_t{static_cast<std::int32_t>(le32(strf, 8))});
            v.scale = le32(strh, 20);
            v.rate = le32(strh, 24);
            v.totalFrames = le32(strh, 32);
            // A format block of exactly 40 bytes leaves extradata absent, not present and empty.
            if (strf.size() > bitmapInfoHeaderSize) {
                v.extradata = Bytes(strf.begin() + bitmapInfoHeaderSize, strf.end());
            }
            video_ = std::move(v);
        } else if (!audio_ && strf.size() >= waveFormatSize) {
            AudioStream a;
            a.streamIndex = static_cast<int>(i);
            a.formatTag = le16(strf, 0);
            a.channels = le16(strf, 2);
            a.sampleRate = le32(strf, 4);
            a.avgBytesPerSecond = le32(strf, 8);
            audio_ = a;
        }
    }
}

// The result tells whether the code names a data chunk, not whether the chunk was listed: one
// refused for its position or size also gives true.
bool AVIDemuxer::acceptChunk(std::uint32_t code, std::uint64_t fileOffset, std::uint32_t size, bool keyframe,
                             std::vector<std::uint32_t>& ordinals) {
    const auto data = parseDataCode(code);
    if (!data) {
        return false;
    }
    // Counted before the range checks. If the second of three video entries is refused, the list
    // holds ordinals 0 and 2.
    const std::uint32_t ordinal = ordinals[static_cast<std::size_t>(data->stream)]++;
    // The payload must lie inside the movi list (which is clipped to the file): an entry pointing
    // anywhere else is damage, never followed.
    if (fileOffset < moviStart_ + chunkHeaderSize || fileOffset > moviEnd_ || size > moviEnd_ - fileOffset ||
        size > maxChunkSize) {
        // The order of the tests above matters: moviEnd_ - fileOffset is unsigned and would wrap
        // if the offset had not first been found to be within the end.
        return true;
    }
    chunks_.push_back(
        {data->stream, data->isVideo, data->isVideo ? keyframe : true, fileOffset, size, ordinal});
    return true;
}

void AVIDemuxer::readIndex(const Bytes& index) {
    std::vector<std::uint32_t> ordinals(maxStreamNumber, 0);
    std::optional<std::uint64_t> base;
    // Bounded by the index's own size, which is capped at maxIndexSize.
    chunks_.reserve(index.size() / indexEntrySize);
    ByteReader in(index);
    while (in.remaining() >= indexEntrySize) {
        const auto entry = *in.bytes(indexEntrySize);
        const std::uint32_t code = le32(entry, 0);
        const std::uint32_t flags = le32(entry, 4);
        const std::uint32_t offset = le32(entry, 8);
        const std::uint32_t size = le32(entry, 12);
        // Tested before the base is set, so that an entry such as "rec " cannot decide how the
        // whole index is read.
        if (!parseDataCode(code)) {
            continue;
        }
        // The first data entry settles the base for all. With moviStart_ at 2000, offset 4 gives
        // base 1996 and a payload at 1996 + 4 + 8 = 2008; offset 2000 gives base 0 and the same
        // payload.
        if (!base) {
            // Writers differ: most count from the "movi" code, some from the start of the file.
            base = offset < moviStart_ ? moviStart_ - listTypeSize : 0;
        }
        acceptChunk(code, *base + offset + chunkHeaderSize, size, (flags & indexFlagKeyframe) != 0, ordinals);
    }
}

void AVIDemuxer::scanMovi() {
    std::vector<std::uint32_t> ordinals(maxStreamNumber, 0);
    reader_.setReadAhead(headerReadAhead);
    try {
        for (std::uint64_t position = moviStart_; position + chunkHeaderSize < moviEnd_;) {
            reader_.seek(position);
            const auto header = reader_.readView(chunkHeaderSize);
            const std::uint32_t code = le32(header, 0);
            const std::uint32_t size = le32(header, 4);
            if (code == codeLIST) {
                // Only the 12 bytes of list header are skipped, so the loop reads the inner chunks
                // next. The list's end needs no tracking, as whatever follows it is again a chunk
                // header.
                position += chunkHeaderSize + listTypeSize; // into a rec list
                continue;
            }
            // The movi list carries no key frame flags, so every chunk is marked as one and seek()
            // can land on any frame.
            acceptChunk(code, position + chunkHeaderSize, size, true, ordinals);
            position += chunkHeaderSize + size + (size & 1);
        }
    } catch (const EBMLReader::ReaderError&) {
        // The file shrank under the scan: keep the chunks found so far.
    }
}

void AVIDemuxer::seek(double seconds) {
    if (!video_) {
        return;
    }
    const double rate = video_->scale > 0 ? video_->rate / video_->scale : fallbackFrameRate;
    if (!(rate > 0)) {
        return;
    }
    // Clamped before the conversion: a negative, huge or NaN time must not be cast as it is.
    const double frames = seconds * rate;
    // NaN fails the comparison and becomes 0. The upper limit is the largest 32-bit value, so the
    // cast stays in range.
    const double clamped = frames >= 0 ? std::min(frames, 4294967295.0) : 0.0;
    // The fraction is dropped: 2.5 s at 25 frames a second is 62.5, so frame 62. With key frames
    // at 0, 50 and 100, the cursor goes to the chunk with ordinal 50.
    const auto target = static_cast<std::uint32_t>(clamped);
    std::size_t found = 0;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        const auto& chunk = chunks_[i];
        if (!chunk.isVideo || chunk.streamIndex != video_->streamIndex) {
            continue;
        }
        if (chunk.ordinal > target) {
            // Stopping early relies on ordinals rising along the list within a stream, which
            // acceptChunk() provides by counting as it appends.
            break;
        }
        if (chunk.isKeyframe) {
            found = i;
        }
    }
    cursor = found;
}

AVIDemuxer::Bytes AVIDemuxer::readChunk(const Chunk& chunk) {
    // Every call sets its own position, so chunks can be read in any order, and `cursor` is left
    // for the owner to move.
    reader_.seek(chunk.fileOffset);
    return reader_.readBytes(chunk.size);
}

} // namespace ondaro
