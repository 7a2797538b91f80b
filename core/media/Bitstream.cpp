/*
 * Turns the container forms of video data into the forms a transport stream or a decoder takes,
 * builds and reads the codec descriptions that travel with them, and rescales times to 90 kHz.
 * Private helpers walk the input and collect units as views, and the public functions then copy
 * those into buffers the caller owns. The exceptions are the AV1 configuration OBUs and
 * sampleData, whose results still point into their input. Sizes and counts taken from the input
 * are checked before the bytes they describe are used, and the functions share no changing state.
 */
#include "core/media/Bitstream.h"

#include "core/common/ByteReader.h"

#include <algorithm>
#include <limits>

namespace ondaro {

namespace {

// avcC and hvcC field positions.
constexpr std::size_t AVCC_MIN_SIZE = 7;
constexpr std::size_t AVCC_LENGTH_SIZE_AT = 4;
constexpr std::size_t AVCC_SPS_COUNT_AT = 5;
constexpr std::size_t HVCC_MIN_SIZE = 24;
constexpr std::size_t HVCC_LENGTH_SIZE_AT = 21;
constexpr std::size_t HVCC_ARRAY_COUNT_AT = 22;

// MPEG-4 Visual VOP start code: 00 00 01 B6.
constexpr std::array<std::uint8_t, 4> VOP_START_CODE = {0x00, 0x00, 0x01, 0xB6};

// ISO/IEC 14496-1 descriptor tags and the fixed fields this system writes into an esds.
constexpr std::uint8_t ES_DESCRIPTOR_TAG = 0x03;
constexpr std::uint8_t DECODER_CONFIG_TAG = 0x04;
constexpr std::uint8_t DECODER_SPECIFIC_INFO_TAG = 0x05;
constexpr std::uint8_t SL_CONFIG_TAG = 0x06;
constexpr std::uint8_t OBJECT_TYPE_MPEG4_VISUAL = 0x20;
constexpr std::uint8_t STREAM_TYPE_VISUAL_BYTE = (0x04 << 2) | 0x01; // streamType 4, upStream 0, reserved 1
// A nominal figure, written as both the maximum and the average bitrate whatever the stream's real
// rate.
constexpr std::uint32_t ESDS_BITRATE = 1000000;
// One byte of object type, one of stream type, three of buffer size and two bitrates of four bytes
// each.
constexpr std::size_t DECODER_CONFIG_FIXED_SIZE = 13;
// Four size bytes carry seven bits each, 28 in all.
constexpr std::size_t DESCRIPTOR_SIZE_MAX = (std::size_t{1} << 28) - 1;

constexpr std::uint8_t AV1C_MARKER_AND_VERSION = 0x81;
constexpr std::size_t AV1C_FIXED_SIZE = 4;

constexpr std::uint32_t H264_CODEC_TYPES[] = {fourCC("avc1"), fourCC("avc3")};

// `bytes` must not point into `out`, because the resize may move its storage.
void append(Bytes& out, std::span<const std::uint8_t> bytes) {
    const std::size_t at = out.size();
    out.resize(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

// Calls `unit` for each NAL unit of a length-prefixed access unit, stopping at a zero length or a
// unit that runs past the end.
template <typename F>
void forEachLengthPrefixedUnit(std::span<const std::uint8_t> data, int nalLengthSize, F&& unit) {
    // Any other length size gives no units at all, not an error.
    if (nalLengthSize < 1 || nalLengthSize > 4) {
        return;
    }
    ByteReader reader(data);
    while (auto prefix = reader.bytes(static_cast<std::size_t>(nalLengthSize))) {
        std::size_t length = 0;
        for (std::uint8_t b : *prefix) {
            // The prefix is big-endian: 00 00 01 02 gives 258.
            length = (length << 8) | b;
        }
        // Stopping here also guarantees that `unit` gets at least one byte, which
        // inBandHEVCParameterSets relies on when it reads the NAL header.
        if (length == 0) {
            return;
        }
        auto nal = reader.bytes(length);
        if (!nal) {
            return;
        }
        unit(*nal);
    }
}

// Reads `count` units of 16-bit length each; false when one is empty or runs past the end.
bool readUnits(ByteReader& reader, std::size_t count, std::vector<std::span<const std::uint8_t>>& units) {
    for (std::size_t i = 0; i < count; ++i) {
        auto length = reader.u16be();
        if (!length || *length == 0) {
            // Units read before the failure stay in `units`, so a caller must drop the whole list
            // on false. A damaged record is thus refused outright, whereas a damaged access unit
            // keeps its leading units.
            return false;
        }
        auto unit = reader.bytes(*length);
        if (!unit) {
            return false;
        }
        units.push_back(*unit);
    }
    return true;
}

// The units are views into the record they were read from and must not outlive it.
struct RecordUnits {
    std::vector<std::span<const std::uint8_t>> units;
    int nalLengthSize = 0;
};

// Collects the SPS units and then the PPS units in one list. Either kind may be missing as long as
// the other is there, and bytes after the last PPS are not read.
std::optional<RecordUnits> avccUnits(std::span<const std::uint8_t> avcC) {
    if (avcC.size() < AVCC_MIN_SIZE) {
        return std::nullopt;
    }
    RecordUnits result;
    // The upper six bits are masked off: 0xFF gives a length size of 4.
    result.nalLengthSize = (avcC[AVCC_LENGTH_SIZE_AT] & 0x03) + 1;
    ByteReader reader(avcC.subspan(AVCC_SPS_COUNT_AT));
    // The minimum size checked above guarantees this byte, so it is read without a test. The low
    // five bits are the count: 0xE1 means one SPS.
    const std::size_t spsCount = *reader.u8() & 0x1F;
    if (!readUnits(reader, spsCount, result.units)) {
        return std::nullopt;
    }
    auto ppsCount = reader.u8();
    if (!ppsCount || !readUnits(reader, *ppsCount, result.units) || result.units.empty()) {
        return std::nullopt;
    }
    return result;
}

// Collects the units of every array in the order the record lists them, without sorting by type.
std::optional<RecordUnits> hvccUnits(std::span<const std::uint8_t> hvcC) {
    if (hvcC.size() < HVCC_MIN_SIZE) {
        return std::nullopt;
    }
    RecordUnits result;
    result.nalLengthSize = (hvcC[HVCC_LENGTH_SIZE_AT] & 0x03) + 1;
    ByteReader reader(hvcC.subspan(HVCC_ARRAY_COUNT_AT));
    // The minimum size puts this byte within the record, so the read cannot come up empty.
    const std::size_t arrayCount = *reader.u8();
    if (arrayCount == 0) {
        return std::nullopt;
    }
    // An array with no units is accepted; only a record without a unit in any array is refused
    // below.
    for (std::size_t i = 0; i < arrayCount; ++i) {
        auto nalType = reader.u8(); // completeness flag and NAL type: not needed
        auto unitCount = reader.u16be();
        if (!nalType || !unitCount || !readUnits(reader, *unitCount, result.units)) {
            return std::nullopt;
        }
    }
    if (result.units.empty()) {
        return std::nullopt;
    }
    return result;
}

// Measures first so that the buffer is allocated once: units of 20 and 4 bytes take 4 + 20 + 4 + 4
// = 32. The bytes are copied, so the bundle does not depend on the record.
ParameterSetBundle bundleOf(const std::vector<std::span<const std::uint8_t>>& units, int nalLengthSize) {
    ParameterSetBundle bundle;
    bundle.nalLengthSize = nalLengthSize;
    std::size_t size = 0;
    for (const auto& u : units) {
        size += annexBStartCode.size() + u.size();
    }
    bundle.annexB.reserve(size);
    for (const auto& u : units) {
        append(bundle.annexB, annexBStartCode);
        append(bundle.annexB, u);
    }
    return bundle;
}

// The pointer leads into the format's own map and is good only while the format and that entry
// live.
const Bytes* atom(const MediaFormat& format, const char* name) {
    auto it = format.extensionAtoms.find(name);
    return it == format.extensionAtoms.end() ? nullptr : &it->second;
}

// The parameter sets a format holds in parsed form; absent when it holds none ("the platform
// call fails") or one of them is empty.
std::optional<ParameterSetBundle> parsedSets(const MediaFormat& format) {
    if (format.nalUnitHeaderLength <= 0) {
        return std::nullopt;
    }
    std::vector<std::span<const std::uint8_t>> units;
    for (const Bytes& set : format.parameterSets) {
        if (set.empty()) {
            return std::nullopt;
        }
        units.emplace_back(set);
    }
    return bundleOf(units, format.nalUnitHeaderLength);
}

// Must pass before a width or height is narrowed to 32 bits.
bool fitsDimension(std::int64_t value) {
    return value >= 0 && value <= std::numeric_limits<std::int32_t>::max();
}

// An expandable ISO/IEC 14496-1 size of at most four bytes.
std::optional<std::size_t> readDescriptorSize(ByteReader& reader) {
    std::size_t size = 0;
    for (int i = 0; i < 4; ++i) {
        auto b = reader.u8();
        if (!b) {
            return std::nullopt;
        }
        // Each byte adds seven bits, high ones first: 81 00 gives 128. Padded forms are read too,
        // so 80 80 80 05 gives 5, but a fourth byte that still announces another makes the size
        // invalid.
        size = (size << 7) | (*b & 0x7F);
        if ((*b & 0x80) == 0) {
            return size;
        }
    }
    return std::nullopt;
}

// A descriptor with the given tag: its contents, which must lie inside what the reader holds.
std::optional<std::span<const std::uint8_t>> readDescriptor(ByteReader& reader, std::uint8_t tag) {
    auto found = reader.u8();
    if (!found || *found != tag) {
        return std::nullopt;
    }
    auto size = readDescriptorSize(reader);
    if (!size) {
        return std::nullopt;
    }
    // The contents are a view, and the reader moves past them to whatever follows the descriptor.
    return reader.bytes(*size);
}

} // namespace

bool isHEVCCodecTag(std::uint32_t codecType) {
    return std::find(hevcCodecTags.begin(), hevcCodecTags.end(), codecType) != hevcCodecTags.end();
}

// With 4-byte lengths, 00 00 00 02 65 88 becomes 00 00 00 01 65 88. The parameter sets are copied
// as they are, so they must already carry start codes. The delimiter is an H.264 unit and does not
// belong in HEVC data.
Bytes annexB(std::span<const std::uint8_t> lengthPrefixed, int nalLengthSize,
             std::optional<std::span<const std::uint8_t>> parameterSets, bool accessUnitDelimiter) {
    Bytes out;
    // Start codes replace length prefixes of at least one byte each; 64 covers the delimiter
    // and the start codes of a few one-byte-length units.
    out.reserve(lengthPrefixed.size() + 64 + (parameterSets ? parameterSets->size() : 0));
    // H.264 requires the delimiter, when present, to be the first unit of its access unit, so it
    // goes ahead of the parameter sets.
    if (accessUnitDelimiter) {
        append(out, annexBStartCode);
        append(out, h264AccessUnitDelimiter);
    }
    if (parameterSets) {
        append(out, *parameterSets);
    }
    forEachLengthPrefixedUnit(lengthPrefixed, nalLengthSize, [&](std::span<const std::uint8_t> nal) {
        append(out, annexBStartCode);
        append(out, nal);
    });
    return out;
}

std::optional<Bytes> inBandHEVCParameterSets(std::span<const std::uint8_t> accessUnit, int nalLengthSize) {
    Bytes out;
    forEachLengthPrefixedUnit(accessUnit, nalLengthSize, [&](std::span<const std::uint8_t> nal) {
        // The type is the six bits below the top bit of the first header byte: 0x40 is 32 (VPS),
        // 0x42 is 33 (SPS) and 0x44 is 34 (PPS).
        const std::uint8_t type = (nal[0] >> 1) & 0x3F;
        if (type == HEVC_NAL_VPS || type == HEVC_NAL_SPS || type == HEVC_NAL_PPS) {
            append(out, annexBStartCode);
            append(out, nal);
        }
    });
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

std::optional<ParameterSetBundle> annexBParameterSetsFromAVCC(std::span<const std::uint8_t> avcC) {
    auto record = avccUnits(avcC);
    if (!record) {
        return std::nullopt;
    }
    return bundleOf(record->units, record->nalLengthSize);
}

std::optional<ParameterSetBundle> annexBParameterSetsFromHVCC(std::span<const std::uint8_t> hvcC) {
    auto record = hvccUnits(hvcC);
    if (!record) {
        return std::nullopt;
    }
    return bundleOf(record->units, record->nalLengthSize);
}

std::optional<ParameterSetBundle> h264AnnexBParameterSets(const MediaFormat& format) {
    // Other codec types are turned away first, since a format's parsed sets do not themselves say
    // which codec they belong to.
    if (std::find(std::begin(H264_CODEC_TYPES), std::end(H264_CODEC_TYPES), format.codecType) ==
        std::end(H264_CODEC_TYPES)) {
        return std::nullopt;
    }
    return parsedSets(format);
}

std::optional<ParameterSetBundle> hevcAnnexBParameterSets(const MediaFormat& format) {
    if (!isHEVCCodecTag(format.codecType)) {
        return std::nullopt;
    }
    if (format.nalUnitHeaderLength > 0) {
        return parsedSets(format);
    }
    if (const Bytes* hvcC = atom(format, "hvcC")) {
        return annexBParameterSetsFromHVCC(*hvcC);
    }
    return std::nullopt;
}

std::optional<std::vector<Bytes>> hevcParameterSets(const MediaFormat& format) {
    if (!isHEVCCodecTag(format.codecType)) {
        return std::nullopt;
    }
    if (format.nalUnitHeaderLength > 0 && !format.parameterSets.empty()) {
        // One empty set makes the whole answer absent, so a caller never gets a partial list. The
        // hvcC path below needs no such test, because readUnits already refuses empty units.
        if (std::any_of(format.parameterSets.begin(), format.parameterSets.end(),
                        [](const Bytes& set) { return set.empty(); })) {
            return std::nullopt;
        }
        return format.parameterSets;
    }
    const Bytes* hvcC = atom(format, "hvcC");
    if (hvcC == nullptr) {
        return std::nullopt;
    }
    auto record = hvccUnits(*hvcC);
    if (!record) {
        return std::nullopt;
    }
    std::vector<Bytes> sets;
    // The record's units point into the format's atom, so they are copied into buffers of their
    // own.
    for (const auto& u : record->units) {
        sets.emplace_back(u.begin(), u.end());
    }
    return sets;
}

std::optional<Bytes> mpeg4VisualConfig(std::span<const std::uint8_t> keyframe) {
    // Everything before the first VOP is taken without being parsed: 00 00 01 B0 F5 00 00 01 B6
    // gives the five bytes up to F5.
    auto match = std::search(keyframe.begin(), keyframe.end(), VOP_START_CODE.begin(), VOP_START_CODE.end());
    if (match == keyframe.end() || match == keyframe.begin()) {
        return std::nullopt;
    }
    return Bytes(keyframe.begin(), match);
}

std::optional<Bytes> descriptorSizeBytes(std::size_t size) {
    if (size > DESCRIPTOR_SIZE_MAX) {
        return std::nullopt;
    }
    // Counts the seven-bit groups, at least one, so that size 0 still gives one byte. For 300, the
    // shift by 7 leaves 2 and the shift by 14 leaves 0: two groups, written as 82 2C.
    int groups = 1;
    while (groups < 4 && (size >> (7 * groups)) != 0) {
        ++groups;
    }
    Bytes out;
    for (int g = groups - 1; g >= 0; --g) {
        const auto bits = static_cast<std::uint8_t>((size >> (7 * g)) & 0x7F);
        out.push_back(g > 0 ? static_cast<std::uint8_t>(0x80 | bits) : bits);
    }
    return out;
}

std::optional<MediaFormat> mpeg4VisualFormatDescription(std::span<const std::uint8_t> config,
                                                        std::int64_t width, std::int64_t height) {
    if (!fitsDimension(width) || !fitsDimension(height)) {
        return std::nullopt;
    }
    auto dsiSize = descriptorSizeBytes(config.size());
    if (!dsiSize) {
        return std::nullopt;
    }
    // Sizes are worked out from the innermost descriptor outward, because each one counts the tag
    // and size bytes of those inside it. A 20-byte configuration makes 1 + 1 + 20 = 22 here, then
    // 1 + 1 + 13 + 22 = 37 for the decoder configuration, and 3 + 37 + 3 = 43 as the contents of
    // the outer descriptor.
    const std::size_t dsiTotal = 1 + dsiSize->size() + config.size();
    auto dcdSize = descriptorSizeBytes(DECODER_CONFIG_FIXED_SIZE + dsiTotal);
    if (!dcdSize) {
        return std::nullopt;
    }
    const std::size_t dcdTotal = 1 + dcdSize->size() + DECODER_CONFIG_FIXED_SIZE + dsiTotal;
    // The first 3 are the ES_ID and flags byte, the last 3 the whole SLConfigDescriptor. The size
    // is checked again at each level, since an outer descriptor can pass the limit when the inner
    // one does not.
    auto esSize = descriptorSizeBytes(3 + dcdTotal + 3);
    if (!esSize) {
        return std::nullopt;
    }

    Bytes esds = {0x00, 0x00, 0x00, 0x00}; // version 0, flags 0
    esds.reserve(4 + 1 + esSize->size() + 3 + dcdTotal + 3);
    // From here the bytes must go out in just the order and number the sizes above were computed
    // for, or a reader would lose its place.
    esds.push_back(ES_DESCRIPTOR_TAG);
    append(esds, *esSize);
    esds.insert(esds.end(), {0x00, 0x01, 0x00}); // ES_ID 1; no dependence, URL or OCR; priority 0
    esds.push_back(DECODER_CONFIG_TAG);
    append(esds, *dcdSize);
    esds.push_back(OBJECT_TYPE_MPEG4_VISUAL);
    esds.push_back(STREAM_TYPE_VISUAL_BYTE);
    esds.insert(esds.end(), {0x00, 0x00, 0x00}); // bufferSizeDB
    for (int twice = 0; twice < 2; ++twice) {    // maxBitrate, avgBitrate
        // High byte first: 1000000 is written as 00 0F 42 40.
        for (int shift = 24; shift >= 0; shift -= 8) {
            esds.push_back(static_cast<std::uint8_t>(ESDS_BITRATE >> shift));
        }
    }
    esds.push_back(DECODER_SPECIFIC_INFO_TAG);
    append(esds, *dsiSize);
    append(esds, config);
    esds.insert(esds.end(), {SL_CONFIG_TAG, 0x01, 0x02}); // SLConfigDescriptor, predefined 2

    MediaFormat format;
    format.mediaType = MediaFormat::MediaType::video;
    format.codecType = fourCC("mp4v");
    format.width = static_cast<std::int32_t>(width);
    format.height = static_cast<std::int32_t>(height);
    format.extensionAtoms.emplace("esds", std::move(esds));
    return format;
}

std::optional<ESDSConfig> readESDS(std::span<const std::uint8_t> esds) {
    ByteReader box(esds);
    if (!box.bytes(4)) { // version and flags
        return std::nullopt;
    }
    auto es = readDescriptor(box, ES_DESCRIPTOR_TAG);
    if (!es) {
        return std::nullopt;
    }
    // Reading goes on inside the outer descriptor's contents alone, so an inner size cannot reach
    // bytes beyond it.
    ByteReader reader(*es);
    auto esID = reader.u16be();
    auto flags = reader.u8();
    if (!esID || !flags) {
        return std::nullopt;
    }
    // The optional fields must be skipped in this order, as the decoder configuration starts right
    // after the last one present. Flags of 0xA0, for example, mean two bytes here and two for the
    // OCR. The low five bits are the priority and are ignored.
    if ((*flags & 0x80) && !reader.bytes(2)) { // dependsOn_ES_ID
        return std::nullopt;
    }
    if (*flags & 0x40) { // URL
        auto urlLength = reader.u8();
        if (!urlLength || !reader.bytes(*urlLength)) {
            return std::nullopt;
        }
    }
    if ((*flags & 0x20) && !reader.bytes(2)) { // OCR_ES_ID
        return std::nullopt;
    }
    auto dcd = readDescriptor(reader, DECODER_CONFIG_TAG);
    if (!dcd) {
        return std::nullopt;
    }
    ByteReader config(*dcd);
    auto fixed = config.bytes(DECODER_CONFIG_FIXED_SIZE);
    if (!fixed) {
        return std::nullopt;
    }
    ESDSConfig result;
    result.objectTypeIndication = (*fixed)[0];
    // Drops the upStream and reserved bits: 0x11 gives stream type 4.
    result.streamType = (*fixed)[1] >> 2;
    // The DecoderSpecificInfo is optional; other descriptors may follow in its place.
    ByteReader probe = config;
    // readDescriptor consumes the tag even when it does not match, so a copy of the reader looks
    // at it first. With nothing left, the comparison is false and the configuration stays empty.
    if (probe.u8() == DECODER_SPECIFIC_INFO_TAG) {
        auto dsi = readDescriptor(config, DECODER_SPECIFIC_INFO_TAG);
        if (!dsi) {
            return std::nullopt;
        }
        result.decoderSpecificInfo.assign(dsi->begin(), dsi->end());
    }
    return result;
}

std::optional<AV1CodecConfiguration> readAV1C(std::span<const std::uint8_t> av1C) {
    ByteReader reader(av1C);
    auto fixed = reader.bytes(AV1C_FIXED_SIZE);
    if (!fixed || (*fixed)[0] != AV1C_MARKER_AND_VERSION) {
        return std::nullopt;
    }
    const auto& b = *fixed;
    AV1CodecConfiguration config;
    // The top three bits are the profile and the low five the level: 0x28 gives profile 1, level
    // index 8.
    config.seqProfile = b[1] >> 5;
    config.seqLevelIdx0 = b[1] & 0x1F;
    config.seqTier0 = (b[2] & 0x80) != 0;
    config.highBitdepth = (b[2] & 0x40) != 0;
    config.twelveBit = (b[2] & 0x20) != 0;
    config.monochrome = (b[2] & 0x10) != 0;
    // Both subsampling bits set, as in 0x0C, mean 4:2:0.
    config.chromaSubsamplingX = (b[2] & 0x08) != 0;
    config.chromaSubsamplingY = (b[2] & 0x04) != 0;
    config.chromaSamplePosition = b[2] & 0x03;
    // The flag keeps "not given" apart from a stored 0: 0x10 gives a present value of 0, and 0x00
    // gives none.
    if (b[3] & 0x10) {
        config.initialPresentationDelayMinusOne = b[3] & 0x0F;
    }
    // The OBUs are neither parsed nor copied. The view is empty for a record of exactly four bytes
    // and must not outlive `av1C`.
    config.configOBUs = av1C.subspan(AV1C_FIXED_SIZE);
    return config;
}

std::optional<MediaFormat> av1FormatDescription(std::span<const std::uint8_t> av1C, std::int64_t width,
                                                std::int64_t height) {
    // readAV1C serves only as a test here; its result is dropped and the record is stored byte for
    // byte.
    if (!fitsDimension(width) || !fitsDimension(height) || !readAV1C(av1C)) {
        return std::nullopt;
    }
    MediaFormat format;
    format.mediaType = MediaFormat::MediaType::video;
    format.codecType = fourCC("av01");
    format.width = static_cast<std::int32_t>(width);
    format.height = static_cast<std::int32_t>(height);
    format.extensionAtoms.emplace("av1C", Bytes(av1C.begin(), av1C.end()));
    return format;
}

std::optional<CompressedSample> makeSampleBuffer(std::span<const std::uint8_t> data,
                                                 std::shared_ptr<const MediaFormat> format,
                                                 std::uint64_t pts90k) {
    // The sample's time is signed, so a larger value would turn negative in the cast below.
    if (pts90k > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    CompressedSample sample;
    sample.format = std::move(format);
    sample.data.assign(data.begin(), data.end());
    sample.presentationTime = {static_cast<std::int64_t>(pts90k), 90000};
    return sample;
}

// The view holds only while the sample lives and its data is left alone.
std::span<const std::uint8_t> sampleData(const CompressedSample& sample) {
    return sample.data;
}

std::uint64_t ticks90k(MediaTime time) {
    // Ruling out negative values first is what lets the value be cast to unsigned below.
    if (!time.isNumeric() || time.value <= 0) {
        return 0;
    }
    // Exact integer arithmetic: a double would turn 0.1 s into 8999.999… ticks now and then.
    const unsigned __int128 ticks =
        static_cast<unsigned __int128>(time.value) * 90000u / static_cast<unsigned __int128>(time.timescale);
    // A 63-bit value times 90000 needs about 80 bits, so even the quotient may exceed 64 and is
    // clamped. An ordinary time such as 1001/30000 gives 3003.
    const auto max = std::numeric_limits<std::uint64_t>::max();
    return ticks > max ? max : static_cast<std::uint64_t>(ticks);
}

std::optional<std::int64_t> signedTicks90k(MediaTime time) {
    if (!time.isNumeric()) {
        return std::nullopt;
    }
    const __int128 scaled = static_cast<__int128>(time.value) * 90000;
    const __int128 timescale = time.timescale;
    __int128 ticks = scaled / timescale;
    // Integer division rounds toward zero, which is upward for negative times, so an inexact one
    // goes down by one more. For -1/48000, -90000 / 48000 gives -1 and the result is -2, while
    // +1/48000 gives 1.
    if (scaled % timescale != 0 && scaled < 0) {
        --ticks;
    }
    // A time out of range is refused here, not clamped as in ticks90k.
    if (ticks > std::numeric_limits<std::int64_t>::max() ||
        ticks < std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(ticks);
}

} // namespace ondaro
