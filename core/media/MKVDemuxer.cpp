/*
 * Walks a Matroska file element by element and hands out its media blocks, each with whole frames
 * and a time on the 90 kHz clock. Construction reads the header up to the tracks and leaves the
 * one shared reader where the blocks begin; nextBlock() then goes on from wherever that reader
 * stands, remembering the cluster it is in. The seeks put the reader in front of a cluster and
 * clear that cluster state, so the two must change together. The Cues index is loaded at the first
 * seek or hasCues() call and serves only as a hint, checked against the clusters themselves. Walks
 * of the file go through readElementHeader(), where a stop request and the work budget take
 * effect.
 */
#include "core/media/MKVDemuxer.h"

#include "core/common/ByteReader.h"
#include "core/media/Matroska.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace ondaro {

using namespace matroska;

namespace {

// Limits on counts, each far above what a real file holds.
constexpr std::size_t MAX_TRACKS = 1024;
// Reaching this ends the loading of the index with the points read so far, whereas one track too
// many fails the whole file.
constexpr std::size_t MAX_CUE_POINTS = 1 << 20;
// Running into this only ends the header walk: the file still opens if its Tracks were found by
// then.
constexpr std::uint64_t MAX_HEADER_ELEMENTS = 1 << 20;
// Every element visited costs at least this much of a nextBlock() call's budget, so that a run
// of tiny elements is bounded as well as a run of large ones.
constexpr std::uint64_t ELEMENT_WORK = 64;
// Seeking reads cluster headers only: a small read-ahead keeps it from reading cluster bodies.
constexpr std::size_t SEEK_READ_AHEAD = 64;
// Track number (a vint of at most 8 bytes), relative timecode, flags.
constexpr std::size_t MAX_BLOCK_HEADER = 8 + 2 + 1;
constexpr std::uint64_t NS_PER_SECOND = 1000000000;
// 90 kHz ticks from nanoseconds: × 90000 ÷ 10^9 = × 9 ÷ 100000.
constexpr std::uint64_t PTS_NUMERATOR = 9;
constexpr std::uint64_t PTS_DENOMINATOR = 100000;
// Block times are the cluster's plus a signed 16-bit offset: a cluster time above this is out of
// range, and below it the sum cannot overflow.
constexpr std::uint64_t MAX_CLUSTER_TIME =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2);
// Larger track values count as absent, so what a Track holds always fits in 32 signed bits.
constexpr std::int64_t MAX_PLAIN_INTEGER = std::numeric_limits<std::int32_t>::max();

MKVDemuxer::DemuxError malformed(const std::string& message) {
    return MKVDemuxer::DemuxError(MKVDemuxer::DemuxError::Kind::malformed, message);
}

// The reader's error type, for damage found inside a block's bytes. nextBlock() guards its element
// header reads against this type but not the reading of a block, so these errors reach the caller.
EBMLReader::ReaderError readerMalformed(const char* message) {
    return EBMLReader::ReaderError(EBMLReader::ReaderError::Kind::malformed, message);
}

// An element of unknown size has no stated end, so the first ID from this list ends it. A second
// EBML header or Segment further on in the file does so too.
bool isLevel1(std::uint32_t id) {
    switch (id) {
    case ID_EBML:
    case ID_SEGMENT:
    case ID_SEEK_HEAD:
    case ID_INFO:
    case ID_TRACKS:
    case ID_CUES:
    case ID_CLUSTER:
    case ID_CHAPTERS:
    case ID_TAGS:
    case ID_ATTACHMENTS:
        return true;
    default:
        return false;
    }
}

// Plays the part of isLevel1() for a BlockGroup of unknown size: the first ID that is not listed
// here ends the group and belongs to the cluster again.
bool isBlockGroupChild(std::uint32_t id) {
    switch (id) {
    case ID_BLOCK:
    case ID_REFERENCE_BLOCK:
    case ID_BLOCK_DURATION:
    case ID_REFERENCE_PRIORITY:
    case ID_BLOCK_ADDITIONS:
    case ID_DISCARD_PADDING:
    case ID_CODEC_STATE:
    case ID_VOID:
    case ID_CRC32:
        return true;
    default:
        return false;
    }
}

// 1920 passes as it is, 2147483648 gives none; the track then looks as if the element had not been
// there.
std::optional<std::int64_t> plainInteger(std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(MAX_PLAIN_INTEGER)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
}

// Strict check: stray continuation bytes, cut sequences, overlong forms, surrogates and code
// points above U+10FFFF all fail. An empty value passes.
bool validUTF8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        // The sequence needs extra + 1 bytes. With 2 bytes left and extra = 2, 2 <= 2 rejects it,
        // so the loop below never indexes past the end.
        if (s.size() - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Indexed by the number of continuation bytes. The pair C0 80 decodes to 0 with extra = 1,
        // below 0x80, and is rejected as overlong.
        constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Bytes from 0x80 up are not control bytes here, so the trimming in readString() cannot cut into a
// multi-byte character.
bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// An element found inside a value already in memory (Cues).
struct MemoryElement {
    std::uint32_t id = 0;
    std::span<const std::uint8_t> data;
};

// Gives none both at the end of the data and at damage, so a loop over it keeps what came before
// the damage. An unknown size counts as damage, since nothing else in a memory slice would mark
// the end.
std::optional<MemoryElement> nextMemoryElement(ByteReader& in) {
    const auto id = decodeEBMLElementID(in);
    if (!id) {
        return std::nullopt;
    }
    const auto size = decodeEBMLVint(in);
    if (!size || size->allOnes) {
        return std::nullopt;
    }
    // Clamped rather than merely cast: where size_t has 32 bits, a cast could turn a huge size
    // into a small one that fits, and the walk would go on at the wrong byte.
    const auto data = in.bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size->value, SIZE_MAX)));
    if (!data) {
        return std::nullopt;
    }
    return MemoryElement{*id, *data};
}

// A number that is too long counts as absent, so one odd cue field costs only its cue point and
// not the whole index.
std::optional<std::uint64_t> memoryUnsigned(std::span<const std::uint8_t> data) {
    if (data.size() > MAX_NUMBER_SIZE) {
        return std::nullopt;
    }
    return EBMLReader::uint(data);
}

// Becomes the middle of the message in selectTracks(): algorithm 0 on track 2 reads "track 2: zlib
// compression is not supported". Header stripping does not get here, as readContentEncoding()
// handles it.
std::string encodingText(std::uint64_t type, std::uint64_t algorithm) {
    if (type != CONTENT_ENCODING_COMPRESSION) {
        return "encryption";
    }
    switch (algorithm) {
    case 0:
        return "zlib compression";
    case 1:
        return "bzlib compression";
    case 2:
        return "lzo1x compression";
    default:
        return "compression algorithm " + std::to_string(algorithm);
    }
}

// Restores the reader's read-ahead size when a seek ends, however it ends.
class ReadAheadScope {
public:
    ReadAheadScope(EBMLReader& reader, std::size_t bytes)
        : reader_(reader)
        , saved_(reader.readAhead()) {
        reader_.setReadAhead(bytes);
    }
    ~ReadAheadScope() { reader_.setReadAhead(saved_); }
    ReadAheadScope(const ReadAheadScope&) = delete;
    ReadAheadScope& operator=(const ReadAheadScope&) = delete;

private:
    EBMLReader& reader_;
    std::size_t saved_;
};

} // namespace

// Bounds the work of one nextBlock() call, or of a key frame search's walk through one cluster,
// in bytes read from the file and elements visited (readElementHeader() checks it).
class MKVDemuxer::BudgetScope {
public:
    // The counters live in the demuxer, so scopes must not nest: an inner one would reset the
    // outer one's counts and switch the check off when it ends. The walks in seek(), unlike those
    // of a key frame search within a cluster, run without a scope.
    BudgetScope(MKVDemuxer& demuxer, std::uint64_t limit)
        : d_(demuxer) {
        d_.budgetActive_ = true;
        d_.budgetLimit_ = limit;
        d_.budgetStartBytes_ = d_.reader_.bytesReadFromFile();
        d_.budgetElements_ = 0;
        d_.budgetExempt_ = 0;
    }
    ~BudgetScope() { d_.budgetActive_ = false; }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

    // With 1000 bytes read, 600 of them exempt, and 3 elements visited, this is 400 + 3 × 64 =
    // 592. The exempt bytes are the bodies of delivered blocks, counted in readBlock().
    std::uint64_t used() const {
        return d_.reader_.bytesReadFromFile() - d_.budgetStartBytes_ - d_.budgetExempt_ +
               d_.budgetElements_ * ELEMENT_WORK;
    }

private:
    MKVDemuxer& d_;
};

MKVDemuxer::DemuxError::DemuxError(Kind kind, const std::string& message)
    : std::runtime_error(message)
    , kind_(kind) {}

// A header that cannot be used throws from here, so a constructed demuxer has its tracks and
// stands where the blocks begin.
MKVDemuxer::MKVDemuxer(const std::filesystem::path& path)
    : reader_(path) {
    readHeader();
}

MKVDemuxer::MKVDemuxer(FileDescriptor file)
    : reader_(std::move(file)) {
    readHeader();
}

// ---- Element walking

MKVDemuxer::ElementHeader MKVDemuxer::readElementHeader() {
    // Checked once per element, so a stop takes effect between elements and not in the middle of
    // reading one.
    if (stop_.stop_requested()) {
        throw DemuxError(DemuxError::Kind::cancelled, "cancelled");
    }
    if (budgetActive_) {
        // The element is counted before it is read, and the bytes of its header show up at the
        // next call. With a limit of 640 and no bytes read, ten elements pass and the eleventh, at
        // 704, throws.
        ++budgetElements_;
        const std::uint64_t read = reader_.bytesReadFromFile() - budgetStartBytes_ - budgetExempt_;
        if (read + budgetElements_ * ELEMENT_WORK > budgetLimit_) {
            throw malformed("no block within the scan limit");
        }
    }
    ElementHeader e;
    e.start = reader_.offset();
    e.id = reader_.readElementID();
    e.size = reader_.readElementSize();
    e.dataStart = reader_.offset();
    // The size is compared with what is left instead of being added first, so a huge claimed size
    // cannot overflow. With a file of 1000 bytes, data at 900 and a size of 500, `end` becomes
    // 1000 while `size` still says 500. An unknown size also ends at the end of the file.
    const std::uint64_t left = reader_.fileSize() > e.dataStart ? reader_.fileSize() - e.dataStart : 0;
    e.end = e.size && *e.size <= left ? e.dataStart + *e.size : reader_.fileSize();
    return e;
}

// Reads the element at the reader's position, so the caller must have moved past the previous
// child, or that child's contents are taken for its siblings. For a parent of unknown size a
// level-1 ID ends the walk, with the reader put back in front of it for the next read.
std::optional<MKVDemuxer::ElementHeader> MKVDemuxer::nextChild(const ElementHeader& parent) {
    if (reader_.offset() >= parent.end) {
        return std::nullopt;
    }
    const ElementHeader child = readElementHeader();
    if (!parent.size && isLevel1(child.id)) {
        reader_.seek(child.start);
        return std::nullopt;
    }
    return child;
}

// For a known size the reader may stand anywhere. For an unknown size the walk starts where the
// reader is, which must be the start of one of its children, and stops in front of the next
// level-1 element.
void MKVDemuxer::skipElement(const ElementHeader& e) {
    if (e.size) {
        reader_.seek(e.end);
        return;
    }
    while (reader_.offset() < reader_.fileSize()) {
        const ElementHeader child = readElementHeader();
        if (isLevel1(child.id)) {
            reader_.seek(child.start);
            return;
        }
        // A child of unknown size is not jumped over: its own children come next in this same
        // loop, which keeps the walk free of recursion.
        if (child.size) {
            reader_.seek(child.end);
        }
    }
}

// The size is held against `cap` before anything is read, so a false size cannot cause a huge
// read. An unknown size gives an empty span and leaves the reader where it was. The span does not
// own its bytes: the callers decode or copy them before they use the reader again.
std::span<const std::uint8_t> MKVDemuxer::readValue(const ElementHeader& e, std::uint64_t cap) {
    if (!e.size) {
        return {};
    }
    if (*e.size > cap) {
        throw malformed("element too large");
    }
    reader_.seek(e.dataStart);
    return reader_.readView(*e.size);
}

std::uint64_t MKVDemuxer::readUnsigned(const ElementHeader& e) {
    return EBMLReader::uint(readValue(e, MAX_STRING_SIZE));
}

// Only 4 and 8 bytes make a float; any other length, zero included, is passed over and gives none.
// The big-endian bytes are gathered into an integer and its bits reinterpreted: 47 3B 80 00
// becomes 0x473B8000, which is 48000.0.
std::optional<double> MKVDemuxer::readFloat(const ElementHeader& e) {
    if (!e.size || (*e.size != 4 && *e.size != 8)) {
        skipElement(e);
        return std::nullopt;
    }
    const std::uint64_t bits = EBMLReader::uint(readValue(e, MAX_NUMBER_SIZE));
    if (*e.size == 4) {
        return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    }
    return std::bit_cast<double>(bits);
}

// Invalid UTF-8 gives an empty string, not an error. Control bytes go from both ends only, so a
// CodecID padded with zero bytes still compares equal to the plain name, while one in the middle
// stays.
std::string MKVDemuxer::readString(const ElementHeader& e) {
    auto bytes = readValue(e, MAX_STRING_SIZE);
    if (!validUTF8(bytes)) {
        return {};
    }
    while (!bytes.empty() && isControl(bytes.front())) {
        bytes = bytes.subspan(1);
    }
    while (!bytes.empty() && isControl(bytes.back())) {
        bytes = bytes.first(bytes.size() - 1);
    }
    return std::string(bytes.begin(), bytes.end());
}

// ---- Header

void MKVDemuxer::readHeader() {
    // The EBML header must come first and have a known size, because the Segment is looked for
    // right at its end.
    const ElementHeader ebml = readElementHeader();
    if (ebml.id != ID_EBML || !ebml.size) {
        throw DemuxError(DemuxError::Kind::notMatroska, "not a Matroska file");
    }
    reader_.seek(ebml.end);
    const ElementHeader segment = readElementHeader();
    if (segment.id != ID_SEGMENT) {
        throw DemuxError(DemuxError::Kind::notMatroska, "not a Matroska file");
    }
    // Positions in the SeekHead and the Cues count from this point, not from the start of the
    // file.
    segmentDataStart_ = segment.dataStart;
    if (reader_.offset() >= reader_.fileSize()) {
        throw malformed("no Tracks element");
    }

    bool infoSeen = false;
    bool tracksSeen = false;
    std::uint64_t elements = 0;
    // The walk ends at the first cluster once the Tracks are known. A cluster that comes before
    // them is remembered and passed over, and the walk goes on until both Info and Tracks have
    // been read, then returns to it.
    while (reader_.offset() < reader_.fileSize() && elements++ < MAX_HEADER_ELEMENTS) {
        ElementHeader e;
        try {
            e = readElementHeader();
        } catch (const EBMLReader::ReaderError&) {
            break;
        }
        switch (e.id) {
        case ID_INFO:
            readInfo(e);
            infoSeen = true;
            break;
        case ID_TRACKS:
            while (const auto child = nextChild(e)) {
                if (child->id == ID_TRACK_ENTRY) {
                    readTrackEntry(*child);
                }
                skipElement(*child);
            }
            tracksSeen = true;
            break;
        case ID_SEEK_HEAD:
            readSeekHead(e);
            break;
        case ID_CUES:
            // Only the position is kept here, for loadCues() to read on demand. Where the SeekHead
            // names a position as well, whichever is met last in the file counts.
            cuesOffset_ = e.start;
            break;
        case ID_CLUSTER:
            // Zero stands for no cluster yet; it cannot be a real position, since the EBML header
            // occupies the start of the file.
            if (firstClusterOffset_ == 0) {
                firstClusterOffset_ = e.start;
            }
            // Blocks can be delivered as soon as the tracks are known. An Info element behind the
            // first cluster is then not looked for, and the time scale stays as it was.
            if (tracksSeen) {
                reader_.seek(e.start);
                blocksStart_ = e.start;
                return;
            }
            break;
        default:
            break;
        }
        // Info and Tracks leave the reader at their end (or, of unknown size, in front of the
        // next level-1 element); everything else is passed over here.
        if (e.id != ID_INFO && e.id != ID_TRACKS) {
            try {
                skipElement(e);
            } catch (const EBMLReader::ReaderError&) {
                break;
            }
        } else if (e.size) {
            reader_.seek(e.end);
        }
        // Reached when clusters came before Info or Tracks: everything needed is known now, so
        // reading starts back at the first of them.
        if (infoSeen && tracksSeen && firstClusterOffset_ != 0) {
            reader_.seek(firstClusterOffset_);
            blocksStart_ = firstClusterOffset_;
            return;
        }
    }
    if (!tracksSeen) {
        throw malformed("no Tracks element");
    }
    // The walk ended early or found no Info. With no cluster seen, blocks are looked for from the
    // point where the walk stopped.
    if (firstClusterOffset_ != 0) {
        reader_.seek(firstClusterOffset_);
    }
    blocksStart_ = reader_.offset();
}

void MKVDemuxer::readSeekHead(const ElementHeader& seekHead) {
    // Only the Cues' position is wanted; a SeekHead that cannot be read is an index lost, not a
    // broken file.
    try {
        while (const auto seek = nextChild(seekHead)) {
            if (seek->id != ID_SEEK) {
                skipElement(*seek);
                continue;
            }
            std::optional<std::uint64_t> id;
            std::optional<std::uint64_t> position;
            while (const auto field = nextChild(*seek)) {
                if (field->id == ID_SEEK_ID) {
                    // The ID is stored as a binary value with its marker bits, so read as a number
                    // it compares directly with ID_CUES.
                    id = EBMLReader::uint(readValue(*field, MAX_NUMBER_SIZE));
                } else if (field->id == ID_SEEK_POSITION) {
                    position = readUnsigned(*field);
                } else {
                    skipElement(*field);
                }
            }
            // Compared with the bytes that remain behind the segment's start, so that the sum
            // below cannot overflow or point past the file. With the segment's data at 52, a
            // position of 1000 means offset 1052.
            if (id == ID_CUES && position && *position < reader_.fileSize() - segmentDataStart_) {
                cuesOffset_ = segmentDataStart_ + *position;
            }
            skipElement(*seek);
        }
    } catch (const EBMLReader::ReaderError&) {
    } catch (const DemuxError& e) {
        // A stop request must still end the opening of the file. Other errors are dropped, and
        // readHeader() skips to the end of the SeekHead afterwards, wherever the reader was left.
        if (e.kind() == DemuxError::Kind::cancelled) {
            throw;
        }
    }
}

void MKVDemuxer::readInfo(const ElementHeader& info) {
    // Held back until the whole element is read: the duration is counted in units of the timestamp
    // scale, which may follow it. 5000 units of 1000000 ns make 5 seconds.
    std::optional<double> duration;
    while (const auto child = nextChild(info)) {
        if (child->id == ID_TIMESTAMP_SCALE) {
            const std::uint64_t scale = readUnsigned(*child);
            // Zero has to be replaced, because ticksAt() divides by the scale.
            timestampScaleNs_ = scale == 0 ? DEFAULT_TIMESTAMP_SCALE_NS : scale;
        } else if (child->id == ID_DURATION) {
            duration = readFloat(*child);
        }
        skipElement(*child);
    }
    if (duration) {
        const double seconds = *duration * static_cast<double>(timestampScaleNs_) / NS_PER_SECOND;
        // A duration that is not finite, is negative or is above the limit becomes absent, so
        // whoever uses the value needs no check of its own.
        if (std::isfinite(seconds) && seconds >= 0 && seconds <= MAX_DURATION_SECONDS) {
            durationSeconds_ = seconds;
        } else {
            durationSeconds_.reset();
        }
    }
}

void MKVDemuxer::readTrackEntry(const ElementHeader& entry) {
    if (tracks_.size() >= MAX_TRACKS) {
        throw malformed("too many tracks");
    }
    Track track;
    while (const auto child = nextChild(entry)) {
        switch (child->id) {
        case ID_TRACK_NUMBER:
            track.number = readUnsigned(*child);
            break;
        case ID_TRACK_TYPE:
            track.type = readUnsigned(*child);
            break;
        case ID_CODEC_ID:
            track.codecID = readString(*child);
            break;
        case ID_CODEC_PRIVATE: {
            const auto bytes = readValue(*child, MAX_CODEC_PRIVATE_SIZE);
            track.codecPrivate = Bytes(bytes.begin(), bytes.end());
            break;
        }
        case ID_DEFAULT_DURATION:
            track.defaultDurationNs = readUnsigned(*child);
            break;
        case ID_VIDEO:
            while (const auto field = nextChild(*child)) {
                if (field->id == ID_PIXEL_WIDTH) {
                    track.width = plainInteger(readUnsigned(*field));
                } else if (field->id == ID_PIXEL_HEIGHT) {
                    track.height = plainInteger(readUnsigned(*field));
                }
                skipElement(*field);
            }
            break;
        case ID_AUDIO:
            while (const auto field = nextChild(*child)) {
                if (field->id == ID_SAMPLING_FREQUENCY) {
                    const auto rate = readFloat(*field);
                    // NaN, infinity, zero, negative rates and rates above the limit all end as
                    // absent.
                    track.sampleRate = rate && std::isfinite(*rate) && *rate > 0 && *rate <= MAX_SAMPLE_RATE
                                           ? rate
                                           : std::nullopt;
                } else if (field->id == ID_CHANNELS) {
                    track.channels = plainInteger(readUnsigned(*field));
                } else if (field->id == ID_BIT_DEPTH) {
                    track.bitDepth = plainInteger(readUnsigned(*field));
                }
                skipElement(*field);
            }
            break;
        case ID_CONTENT_ENCODINGS:
            while (const auto encoding = nextChild(*child)) {
                if (encoding->id == ID_CONTENT_ENCODING) {
                    readContentEncoding(*encoding, track);
                }
                skipElement(*encoding);
            }
            break;
        default:
            break;
        }
        // Containers of known size and values end where they should; the rest is passed over.
        if (child->size) {
            reader_.seek(child->end);
        } else if (child->id != ID_VIDEO && child->id != ID_AUDIO && child->id != ID_CONTENT_ENCODINGS) {
            skipElement(*child);
        }
    }
    // Done only after all children are read, since the track number may come after the encodings.
    // The track stays in the list, but delivers() drops its blocks and selectTracks() refuses it
    // by name.
    if (track.unsupportedEncoding) {
        refused_.insert(track.number);
    }
    tracks_.push_back(std::move(track));
}

void MKVDemuxer::readContentEncoding(const ElementHeader& encoding, Track& track) {
    // These values hold when the child elements are missing, so an encoding that says nothing at
    // all is taken for zlib on the frames and the track is refused.
    std::uint64_t scope = CONTENT_SCOPE_FRAMES;
    std::uint64_t type = CONTENT_ENCODING_COMPRESSION;
    std::uint64_t algorithm = 0; // zlib when ContentCompression says nothing
    Bytes settings;
    while (const auto child = nextChild(encoding)) {
        if (child->id == ID_CONTENT_ENCODING_SCOPE) {
            scope = readUnsigned(*child);
        } else if (child->id == ID_CONTENT_ENCODING_TYPE) {
            type = readUnsigned(*child);
        } else if (child->id == ID_CONTENT_COMPRESSION) {
            while (const auto field = nextChild(*child)) {
                if (field->id == ID_CONTENT_COMP_ALGO) {
                    algorithm = readUnsigned(*field);
                } else if (field->id == ID_CONTENT_COMP_SETTINGS) {
                    const auto bytes = readValue(*field, MAX_STRIPPED_HEADER_SIZE);
                    settings.assign(bytes.begin(), bytes.end());
                }
                skipElement(*field);
            }
        }
        skipElement(*child);
    }
    const bool headerStripping =
        type == CONTENT_ENCODING_COMPRESSION && algorithm == CONTENT_COMP_HEADER_STRIPPING;
    if (!headerStripping) {
        track.unsupportedEncoding = encodingText(type, algorithm);
        return;
    }
    // Header bytes can be put back only in front of frames or private data; an encoding that
    // applies to neither makes the track unsupported.
    if ((scope & (CONTENT_SCOPE_FRAMES | CONTENT_SCOPE_CODEC_PRIVATE)) == 0) {
        track.unsupportedEncoding = "content encoding scope " + std::to_string(scope);
        return;
    }
    if ((scope & CONTENT_SCOPE_FRAMES) != 0) {
        if (!track.strippedHeader.empty()) {
            // Two header removals in a row: their order would have to be undone exactly.
            track.unsupportedEncoding = "several content encodings";
            return;
        }
        // Kept with the track, not applied here: readBlock() puts these bytes in front of each
        // frame, every laced one included.
        track.strippedHeader = settings;
    }
    if ((scope & CONTENT_SCOPE_CODEC_PRIVATE) != 0 && track.codecPrivate) {
        track.codecPrivate->insert(track.codecPrivate->begin(), settings.begin(), settings.end());
    }
}

// ---- Cues and seeking

void MKVDemuxer::loadCues() {
    // Set to an empty list before anything can fail, so that each early return below leaves
    // "loaded, but no index" and the attempt is not repeated.
    cues_.emplace();
    if (!cuesOffset_) {
        return;
    }
    try {
        reader_.seek(*cuesOffset_);
        const ElementHeader cues = readElementHeader();
        // The offset may come from a SeekHead that is wrong, so the element found there has to
        // prove to be the Cues. One of unknown size or above the limit is not read into memory.
        if (cues.id != ID_CUES || !cues.size || *cues.size > MAX_CUES_SIZE) {
            return;
        }
        ByteReader in(reader_.readView(*cues.size));
        while (const auto point = nextMemoryElement(in)) {
            if (point->id != ID_CUE_POINT) {
                continue;
            }
            std::optional<std::uint64_t> time;
            std::optional<std::uint64_t> position;
            ByteReader fields(point->data);
            while (const auto field = nextMemoryElement(fields)) {
                if (field->id == ID_CUE_TIME) {
                    time = memoryUnsigned(field->data);
                } else if (field->id == ID_CUE_TRACK_POSITIONS && !position) {
                    ByteReader inner(field->data);
                    while (const auto p = nextMemoryElement(inner)) {
                        if (p->id == ID_CUE_CLUSTER_POSITION) {
                            position = memoryUnsigned(p->data);
                        }
                    }
                }
            }
            if (time && position && *position < reader_.fileSize() - segmentDataStart_) {
                cues_->push_back(CuePoint{*time, segmentDataStart_ + *position});
                if (cues_->size() >= MAX_CUE_POINTS) {
                    break;
                }
            }
        }
    } catch (const EBMLReader::ReaderError&) {
        cues_->clear();
    } catch (const std::system_error&) {
        cues_->clear();
    }
    // locateCluster() does a binary search on the times and so depends on this order. Points of
    // equal time keep their order in the file.
    std::stable_sort(cues_->begin(), cues_->end(),
                     [](const CuePoint& a, const CuePoint& b) { return a.time < b.time; });
}

// The reader is put back where it was, so this may be called between two nextBlock() calls. An
// error while loading, a stop request included, counts as a file without an index.
bool MKVDemuxer::hasCues() {
    if (!cues_) {
        const std::uint64_t at = reader_.offset();
        try {
            loadCues();
        } catch (const DemuxError&) {
            cues_.emplace();
        }
        reader_.seek(at);
    }
    return !cues_->empty();
}

// Expects the reader at the cluster's first child. Anything but a CRC-32 or Void in front of the
// Timecode gives none, with the reader back in front of it, so that a caller can still pass over a
// cluster of unknown size from there.
std::optional<std::uint64_t> MKVDemuxer::leadingTimecode(const ElementHeader& cluster) {
    // Writers put a CRC-32 (and sometimes a Void) in front of the Timecode; ffmpeg always does.
    while (reader_.offset() < cluster.end) {
        const ElementHeader child = readElementHeader();
        if (child.id == ID_TIMECODE) {
            return readUnsigned(child);
        }
        if ((child.id != ID_CRC32 && child.id != ID_VOID) || !child.size) {
            reader_.seek(child.start);
            return std::nullopt;
        }
        reader_.seek(child.end);
    }
    return std::nullopt;
}

// Tests a position taken from the index: none when there is no cluster or no leading time. Damage
// throws, which locateCluster() takes as one more bad cue.
std::optional<std::uint64_t> MKVDemuxer::clusterTimecodeAt(std::uint64_t position) {
    reader_.seek(position);
    const ElementHeader cluster = readElementHeader();
    if (cluster.id != ID_CLUSTER) {
        return std::nullopt;
    }
    return leadingTimecode(cluster);
}

// Returns the start of the last cluster not later than `target`, or `best` if there is none. It
// stops at the first later cluster and so relies on cluster times that ascend. `passed` holds the
// last `keep` clusters, oldest first: with times 0, 1000, 2000 and 3000, target 2500 and keep 2,
// it ends with 1000 and 2000.
std::uint64_t MKVDemuxer::scanClusters(std::uint64_t from, std::uint64_t target, std::uint64_t best,
                                       std::deque<ClusterMark>* passed, std::size_t keep) {
    reader_.seek(from);
    try {
        while (reader_.offset() < reader_.fileSize()) {
            const ElementHeader e = readElementHeader();
            if (e.id != ID_CLUSTER) {
                skipElement(e);
                continue;
            }
            const auto timecode = leadingTimecode(e);
            if (!timecode) {
                skipElement(e);
                continue;
            }
            if (*timecode > target) {
                break;
            }
            best = e.start;
            if (passed && keep > 0) {
                passed->push_back(ClusterMark{e.start, *timecode});
                if (passed->size() > keep) {
                    passed->pop_front();
                }
            }
            // A cluster of unknown size is walked to the next level-1 element (the next Cluster,
            // as a rule) rather than ending the search.
            skipElement(e);
        }
    } catch (const EBMLReader::ReaderError&) {
    } catch (const DemuxError&) {
    } catch (const std::system_error&) {
    }
    // Any error only ends the scan, and the best cluster so far is the answer. A stop request is
    // not lost by this: the next element read raises it again.
    return best;
}

std::uint64_t MKVDemuxer::ticksAt(double seconds) const {
    const double clamped = seconds > 0 ? seconds : 0; // NaN too
    const double ns = clamped * static_cast<double>(NS_PER_SECOND);
    constexpr double TWO_TO_64 = 18446744073709551616.0;
    // Converting a double of 2^64 or more to an integer is undefined, hence the clamp. 2.5 seconds
    // at a scale of 1000000 ns are 2500000000 ns, or 2500 ticks; fractions are cut off, so the
    // target is never moved later.
    const std::uint64_t nsInt =
        ns >= TWO_TO_64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ns);
    return nsInt / timestampScaleNs_;
}

std::uint64_t MKVDemuxer::locateCluster(std::uint64_t target, std::deque<ClusterMark>* passed,
                                        std::size_t keep) {
    // The index must have been loaded by hasCues() before this point, as cues_ is dereferenced
    // below. It is used only when the header walk found a first cluster to check positions
    // against.
    const std::uint64_t start = firstClusterOffset_ != 0 ? firstClusterOffset_ : blocksStart_;
    if (firstClusterOffset_ != 0 && !cues_->empty()) {
        // The first cue later than the target; the loop steps back from it. With cues at 0, 5000
        // and 10000 and target 7000 this is the one at 10000, and the first one tried is 5000.
        // Four tries bound the cost of a bad index before the scan from the first cluster takes
        // over.
        auto after = std::upper_bound(cues_->begin(), cues_->end(), target,
                                      [](std::uint64_t t, const CuePoint& c) { return t < c.time; });
        // The latest cue at or before the target whose position really holds a cluster that
        // starts no later than the target; the scan goes on from there.
        for (int tries = 0; after != cues_->begin() && tries < 4; ++tries) {
            --after;
            // No cluster can lie there, so the cue is wrong; it uses up a try but costs no read.
            if (after->position < firstClusterOffset_) {
                continue;
            }
            std::optional<std::uint64_t> timecode;
            try {
                timecode = clusterTimecodeAt(after->position);
            } catch (const std::exception&) {
                timecode.reset();
            }
            if (timecode && *timecode <= target) {
                return scanClusters(after->position, target, after->position, passed, keep);
            }
        }
    }
    return scanClusters(start, target, start, passed, keep);
}

void MKVDemuxer::seek(double seconds) {
    // The reader is about to stand in front of a cluster header, which nextBlock() reads only when
    // it is not inside a cluster.
    inCluster_ = false;
    const std::uint64_t target = ticksAt(seconds);
    // Called for its loading of the index, which locateCluster() needs; the answer does not matter
    // here.
    hasCues();
    ReadAheadScope smallReads(reader_, SEEK_READ_AHEAD);
    reader_.seek(locateCluster(target, nullptr, 0));
}

// On success the reader stands at the start of the cluster with the key frame, not at the key
// frame itself, so blocks before it are delivered first. Without one the result is none and the
// position is that of a plain seek().
std::optional<std::uint64_t> MKVDemuxer::seekKeyframe(std::uint64_t track, double seconds) {
    inCluster_ = false;
    const std::uint64_t target = ticksAt(seconds);
    hasCues();
    ReadAheadScope smallReads(reader_, SEEK_READ_AHEAD);
    std::uint64_t work = 0;
    std::size_t examined = 0;
    // Each round looks at the clusters up to `before`, latest first, then moves before them.
    std::uint64_t before = target;
    try {
        while (examined < keyframeSearchClusters) {
            std::deque<ClusterMark> passed;
            // The list is never longer than the number of clusters that may still be examined, so
            // all rounds together stay within keyframeSearchClusters.
            locateCluster(before, &passed, keyframeSearchClusters - examined);
            for (auto mark = passed.rbegin(); mark != passed.rend(); ++mark) {
                ++examined;
                if (const auto pts = lastKeyframeIn(mark->start, track, target, work)) {
                    inCluster_ = false;
                    reader_.seek(mark->start);
                    return pts;
                }
            }
            // Nothing lies before a cluster at time 0, and subtracting 1 from it below would wrap
            // round to the largest time.
            if (passed.empty() || passed.front().timecode == 0) {
                break;
            }
            // The earliest cluster of this round becomes the bound of the next: if it is at 8000,
            // the next round ends with the last cluster at or before 7999.
            before = passed.front().timecode - 1;
        }
    } catch (const DemuxError&) {
        // Out of work or stopped: the plain seek below, or the reader's next call, says so.
    } catch (const std::system_error&) {
    }
    // The search may have left the reader inside any cluster, so the plain seek is done afresh
    // with the original target.
    inCluster_ = false;
    reader_.seek(locateCluster(target, nullptr, 0));
    return std::nullopt;
}

std::optional<std::uint64_t> MKVDemuxer::ptsOfTicks(std::uint64_t ticks) const {
    std::uint64_t ns = 0;
    if (__builtin_mul_overflow(ticks, timestampScaleNs_, &ns)) {
        return std::nullopt;
    }
    // Multiplying by 9 can exceed 64 bits although the nanoseconds fit, hence the 128-bit step.
    // 1000 ticks of 1000000 ns are 10^9 ns, which gives 90000. The division rounds down.
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ns) * PTS_NUMERATOR / PTS_DENOMINATOR);
}

std::optional<std::uint64_t> MKVDemuxer::lastKeyframeIn(std::uint64_t start, std::uint64_t track,
                                                        std::uint64_t target, std::uint64_t& work) {
    // `work` runs through all clusters of one search, so each cluster gets only what the earlier
    // ones left. Throwing here ends the search in seekKeyframe().
    if (work >= scanLimit_) {
        throw malformed("no block within the scan limit");
    }
    const BudgetScope budget(*this, scanLimit_ - work);
    std::optional<std::uint64_t> found; // ticks
    std::uint64_t clusterTime = 0;
    // The key frame flag and the time of a block whose header starts at `data`; `group` for a
    // Block in a BlockGroup, whose flag is the group's.
    const auto look = [&](std::uint64_t data, std::uint64_t size, std::optional<bool> group) {
        reader_.seek(data);
        ByteReader head(reader_.readView(std::min<std::uint64_t>(size, MAX_BLOCK_HEADER)));
        const auto number = decodeEBMLVint(head);
        const auto relative = head.u16be();
        const auto flags = head.u8();
        // True means go on: a block of another track, or one too short for its header, says
        // nothing about where the key frames are.
        if (!number || !relative || !flags || number->value != track) {
            return true;
        }
        const bool keyframe = group ? *group : (*flags & BLOCK_FLAG_KEYFRAME) != 0;
        const std::int64_t ticks =
            static_cast<std::int64_t>(clusterTime) + static_cast<std::int16_t>(*relative);
        // Times below zero are passed over here as readBlock() drops such blocks, so a key frame
        // is not promised that would never be delivered.
        if (!keyframe || ticks < 0) {
            return true;
        }
        if (static_cast<std::uint64_t>(ticks) > target) {
            return false; // later key frames come later still
        }
        found = std::max(found.value_or(0), static_cast<std::uint64_t>(ticks));
        return true;
    };
    try {
        reader_.seek(start);
        const ElementHeader cluster = readElementHeader();
        if (cluster.id != ID_CLUSTER) {
            work += budget.used();
            return std::nullopt;
        }
        bool more = true;
        while (more && reader_.offset() < cluster.end) {
            const ElementHeader child = readElementHeader();
            if (!cluster.size && isLevel1(child.id)) {
                break;
            }
            if (child.id == ID_TIMECODE) {
                // A time out of range is clamped, which keeps the sum in look() from overflowing;
                // readBlock() throws for it instead.
                clusterTime = std::min<std::uint64_t>(readUnsigned(child), MAX_CLUSTER_TIME);
            } else if (child.id == ID_SIMPLE_BLOCK && child.size) {
                more = look(child.dataStart, *child.size, std::nullopt);
            } else if (child.id == ID_BLOCK_GROUP) {
                // The Block is only noted at first. A ReferenceBlock makes it a non-key frame and
                // may come after it, so it is judged once the whole group has been walked.
                std::optional<ElementHeader> block;
                bool referenced = false;
                while (reader_.offset() < child.end) {
                    const ElementHeader part = readElementHeader();
                    if ((!child.size && !isBlockGroupChild(part.id)) || !part.size) {
                        reader_.seek(part.start);
                        break;
                    }
                    if (part.id == ID_BLOCK) {
                        block = part;
                    } else if (part.id == ID_REFERENCE_BLOCK) {
                        referenced = true;
                    }
                    reader_.seek(part.end);
                }
                // Taken before look() moves the reader: for a group of unknown size the present
                // position is the only record of its end.
                const std::uint64_t groupEnd = child.size ? child.end : reader_.offset();
                if (block) {
                    more = look(block->dataStart, *block->size, !referenced);
                }
                reader_.seek(groupEnd);
                continue;
            }
            // Children of unknown size are entered, as block reading does.
            if (child.size) {
                // look() leaves the reader just behind a block's header bytes, so this also brings
                // it to the end of a SimpleBlock.
                reader_.seek(child.end);
            }
        }
    } catch (const EBMLReader::ReaderError&) {
        // A damaged or cut cluster: what was read of it counts.
    }
    work += budget.used();
    if (!found) {
        return std::nullopt;
    }
    return ptsOfTicks(*found);
}

// ---- Blocks

void MKVDemuxer::selectTracks(const std::set<std::uint64_t>& numbers) {
    // All tracks are checked before the selection is stored, so a refusal leaves the previous
    // selection in force. A number that no track has is accepted and simply matches no block.
    for (const std::uint64_t n : numbers) {
        if (const Track* track = trackNumbered(n); track && track->unsupportedEncoding) {
            throw DemuxError(DemuxError::Kind::unsupportedEncoding, "track " + std::to_string(n) + ": " +
                                                                        *track->unsupportedEncoding +
                                                                        " is not supported");
        }
    }
    selected_ = numbers;
}

// If two entries share a number, the first one in the file counts, for its encoding as well as its
// header bytes.
const MKVDemuxer::Track* MKVDemuxer::trackNumbered(std::uint64_t number) const {
    for (const Track& t : tracks_) {
        if (t.number == number) {
            return &t;
        }
    }
    return nullptr;
}

bool MKVDemuxer::delivers(std::uint64_t track) const {
    // A block of a track the header never named is damage (or a scan that resynced on bytes
    // that only look like a block), never a frame to hand on.
    if (refused_.contains(track) || trackNumbered(track) == nullptr) {
        return false;
    }
    // Without a selection every supported track is delivered; an empty selection delivers none.
    return !selected_ || selected_->contains(track);
}

// With the reader at the end and no cluster open, further nextBlock() calls return none until a
// seek moves the reader.
void MKVDemuxer::endOfBlocks() {
    inCluster_ = false;
    reader_.seek(reader_.fileSize());
}

// Continues in the cluster where the last call stopped, with a fresh budget. A cluster or child
// header that cannot be read ends the stream as the end of the file would, so a file cut short
// plays up to the cut. Damage inside a block, an exhausted budget and a stop request throw.
std::optional<MKVDemuxer::Block> MKVDemuxer::nextBlock() {
    const BudgetScope budget(*this, scanLimit_);

    while (true) {
        if (!inCluster_) {
            if (reader_.offset() >= reader_.fileSize()) {
                return std::nullopt;
            }
            ElementHeader e;
            try {
                e = readElementHeader();
                if (e.id != ID_CLUSTER) {
                    skipElement(e);
                    continue;
                }
            } catch (const EBMLReader::ReaderError&) {
                endOfBlocks();
                return std::nullopt;
            }
            currentClusterEnd_ = e.end;
            currentClusterUnknownSize_ = !e.size;
            // Block times count from zero until this cluster's Timecode is read, so the time of
            // the previous cluster cannot carry over.
            currentClusterTime_ = 0;
            inCluster_ = true;
        }
        while (inCluster_ && reader_.offset() < currentClusterEnd_) {
            ElementHeader child;
            try {
                child = readElementHeader();
            } catch (const EBMLReader::ReaderError&) {
                endOfBlocks();
                return std::nullopt;
            }
            if (currentClusterUnknownSize_ && isLevel1(child.id)) {
                // The next Cluster (or other level-1 element) ends a cluster of unknown size.
                reader_.seek(child.start);
                inCluster_ = false;
                break;
            }
            switch (child.id) {
            case ID_TIMECODE:
                currentClusterTime_ = readUnsigned(child);
                break;
            case ID_SIMPLE_BLOCK: {
                auto block = readBlock(child, true, false);
                // readBlock() stops right after the header for a track that is not delivered, so
                // the reader has to be moved to the end before the next child is read.
                reader_.seek(child.end);
                // A laced block with a count of 0 and no bytes behind it has no frames; it is
                // passed over like a block of another track.
                if (block && !block->frames.empty()) {
                    return block;
                }
                break;
            }
            case ID_BLOCK_GROUP:
                if (auto block = readBlockGroup(child); block && !block->frames.empty()) {
                    return block;
                }
                break;
            default:
                // Children of unknown size are entered: whatever they hold is read as cluster
                // children, and the walk stays flat.
                if (child.size) {
                    reader_.seek(child.end);
                }
                break;
            }
        }
        inCluster_ = false;
    }
}

// The group is walked to its end before its Block is read, because the frame is a key frame only
// if no ReferenceBlock appears anywhere in the group. If there are several Blocks, the last one
// counts.
std::optional<MKVDemuxer::Block> MKVDemuxer::readBlockGroup(const ElementHeader& group) {
    std::optional<ElementHeader> block;
    bool referenced = false;
    while (reader_.offset() < group.end) {
        const ElementHeader child = readElementHeader();
        if (!group.size && !isBlockGroupChild(child.id)) {
            reader_.seek(child.start);
            break;
        }
        if (!child.size) {
            // Where such an element ends cannot be told, and so neither can what follows it in the
            // group.
            throw malformed("element of unknown size in a BlockGroup");
        }
        if (child.id == ID_BLOCK) {
            block = child;
        } else if (child.id == ID_REFERENCE_BLOCK) {
            referenced = true;
        }
        reader_.seek(child.end);
    }
    const std::uint64_t groupEnd = group.size ? group.end : reader_.offset();
    std::optional<Block> result;
    if (block) {
        result = readBlock(*block, false, !referenced);
    }
    reader_.seek(groupEnd);
    return result;
}

// Gives none for a block that is not wanted or starts before time zero, and throws for a damaged
// one. A SimpleBlock carries its key frame flag in its own header; for a Block the caller passes
// what the group said.
std::optional<MKVDemuxer::Block> MKVDemuxer::readBlock(const ElementHeader& element, bool keyframeFromFlags,
                                                       bool keyframe) {
    if (!element.size) {
        throw malformed("block of unknown size");
    }
    const std::uint64_t size = *element.size;
    if (size > MAX_BLOCK_SIZE) {
        throw malformed("block too large");
    }

    // The track number first, so that blocks of other tracks are passed over unread.
    reader_.seek(element.dataStart);
    std::uint64_t track = 0;
    {
        ByteReader head(reader_.readView(std::min<std::uint64_t>(size, MAX_BLOCK_HEADER)));
        // A first byte of zero has no length marker within the 8 bytes a track number may take. It
        // is tested on a copy, so `head` still starts at the number.
        if (ByteReader peek = head; peek.u8() == std::uint8_t{0}) {
            throw readerMalformed("invalid vint");
        }
        const auto number = decodeEBMLVint(head);
        if (!number) {
            throw malformed("block shorter than its header");
        }
        track = number->value;
    }
    if (!delivers(track)) {
        return std::nullopt;
    }

    reader_.seek(element.dataStart);
    // The body of a wanted block is not scanning work, so it is taken out of the budget; a large
    // frame could use up the limit otherwise. Only bytes that really come from the file are taken
    // out, since part of the block may already be buffered.
    const std::uint64_t before = reader_.bytesReadFromFile();
    ByteReader in(reader_.readView(size));
    budgetExempt_ += reader_.bytesReadFromFile() - before;
    // The view starts at the block's first byte again, so the track number, already known, is
    // decoded only to get past it.
    decodeEBMLVint(in);
    const auto relative = in.u16be();
    const auto flags = in.u8();
    if (!relative || !flags) {
        throw malformed("block shorter than its header");
    }

    const std::uint8_t lacing = (*flags >> BLOCK_LACING_SHIFT) & BLOCK_LACING_MASK;
    std::vector<std::uint64_t> sizes;
    if (lacing != LACING_NONE) {
        const auto count = in.u8();
        if (!count) {
            throw malformed("block shorter than its header");
        }
        // The stored count is one less than the number of frames: with n = 2 there are three
        // frames, two with a coded size and a last one that takes the rest.
        const std::size_t n = *count;
        if (lacing == LACING_XIPH) {
            // Each size is a sum of bytes that goes on while the byte is 255: 255, 255, 90 make
            // 600. A multiple of 255 needs a closing zero, so 510 is 255, 255, 0.
            for (std::size_t i = 0; i < n; ++i) {
                std::uint64_t laceSize = 0;
                std::optional<std::uint8_t> b;
                do {
                    b = in.u8();
                    if (!b) {
                        throw malformed("lace sizes exceed the block");
                    }
                    laceSize += *b;
                } while (*b == XIPH_LACE_CONTINUES);
                sizes.push_back(laceSize);
            }
        } else if (lacing == LACING_EBML) {
            if (n == 0) {
                // One frame in an EBML-laced block has no coded size: not a lacing any writer makes.
                throw malformed("invalid lace count");
            }
            const auto first = decodeEBMLVint(in);
            if (!first) {
                throw malformed("lace sizes exceed the block");
            }
            std::int64_t previous =
                static_cast<std::int64_t>(std::min<std::uint64_t>(first->value, MAX_BLOCK_SIZE));
            sizes.push_back(static_cast<std::uint64_t>(previous));
            for (std::size_t i = 1; i < n; ++i) {
                const auto delta = decodeEBMLVint(in);
                if (!delta) {
                    throw malformed("lace sizes exceed the block");
                }
                // Sizes after the first are stored as differences, shifted so that they are never
                // negative. A one-byte value has a bias of 2^6 - 1 = 63: a stored 60 means -3, and
                // after a frame of 500 bytes the next has 497.
                const std::int64_t bias = (std::int64_t{1} << (7 * delta->length - 1)) - 1;
                const std::int64_t next = previous + (static_cast<std::int64_t>(delta->value) - bias);
                if (next < 0) {
                    throw readerMalformed("negative read");
                }
                // The cap keeps repeated growth from overflowing. A capped size cannot slip
                // through, because a block is no larger than the cap and part of it is already
                // read, so the total check below fails.
                previous = std::min<std::int64_t>(next, static_cast<std::int64_t>(MAX_BLOCK_SIZE));
                sizes.push_back(static_cast<std::uint64_t>(previous));
            }
        } else if (n > 0) {
            // Equal frames: 302 bytes with n = 2 give two frames of 100, and the last one takes
            // the remaining 102.
            sizes.assign(n, in.remaining() / (n + 1));
        }
    }

    std::uint64_t total = 0;
    for (const std::uint64_t s : sizes) {
        total += s; // each at most MAX_BLOCK_SIZE, at most 255 of them: no overflow
    }
    // This is what allows the results of in.bytes() to be dereferenced below without a check.
    if (total > in.remaining()) {
        throw malformed("lace sizes exceed the block");
    }

    if (currentClusterTime_ > MAX_CLUSTER_TIME) {
        throw malformed("timestamp out of range");
    }
    // The offset is signed: in a cluster at 1000, a stored 0xFFF6 is -10 and gives 990.
    const std::int64_t ticks =
        static_cast<std::int64_t>(currentClusterTime_) + static_cast<std::int16_t>(*relative);
    if (ticks < 0) {
        // A time before zero cannot be expressed in the unsigned output time, so the block is
        // dropped without an error.
        return std::nullopt;
    }
    const auto pts = ptsOfTicks(static_cast<std::uint64_t>(ticks));
    if (!pts) {
        throw malformed("timestamp out of range");
    }

    Block out;
    out.track = track;
    out.pts = *pts;
    out.isKeyframe = keyframeFromFlags ? (*flags & BLOCK_FLAG_KEYFRAME) != 0 : keyframe;
    const Track* info = trackNumbered(track);
    const std::span<const std::uint8_t> prefix =
        info ? std::span<const std::uint8_t>(info->strippedHeader) : std::span<const std::uint8_t>();
    const auto take = [&](std::span<const std::uint8_t> data) {
        Bytes frame;
        frame.reserve(prefix.size() + data.size());
        frame.insert(frame.end(), prefix.begin(), prefix.end());
        frame.insert(frame.end(), data.begin(), data.end());
        out.frames.push_back(std::move(frame));
    };
    for (const std::uint64_t s : sizes) {
        take(*in.bytes(static_cast<std::size_t>(s)));
    }
    // An unlaced block always gives one frame, even an empty one, while a laced block whose sizes
    // use up all bytes gets no extra last frame. All frames of a block share its one time.
    if (lacing == LACING_NONE || in.remaining() > 0) {
        take(*in.bytes(in.remaining()));
    }
    return out;
}

} // namespace ondaro
