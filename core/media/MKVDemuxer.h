#pragma once

// Matroska and WebM demuxer (element IDs and the format's outline in core/media/Matroska.h).
// Opening reads the EBML header, the Segment's Info and Tracks (and where the Cues are) up to the
// first Cluster; block reading then delivers the file's blocks one at a time, in file order, with
// a 90 kHz timestamp, the keyframe flag and the laced frames.
//
// Block layout (SimpleBlock, or Block inside a BlockGroup): track number (vint), timecode
// relative to the Cluster's (signed 16-bit), flags (0x80 keyframe in a SimpleBlock, bits 1-2 the
// lacing), then for laced blocks a byte holding the frame count - 1 and the sizes of all frames
// but the last: Xiph (each size a run of 255s ended by a byte below 255), EBML (a vint, then
// signed vint differences) or fixed (all frames alike). The last frame takes what remains.
//
// Threading: one demuxer is used by one thread at a time (blocking file reads; run it on a
// blocking-work pool, never on a network thread). The only thing another thread may touch is the
// stop source whose token is passed to setStopToken(), to cut a long scan short.

#include "core/media/EBMLReader.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace ondaro {

class MKVDemuxer {
public:
    using Bytes = std::vector<std::uint8_t>;

    struct Track {
        std::uint64_t number = 0;
        std::uint64_t type = 0; // 1 video, 2 audio (matroska::TRACK_TYPE_*)
        std::string codecID;    // e.g. "V_MPEG4/ISO/AVC", "A_AAC", "A_OPUS"
        std::optional<Bytes> codecPrivate;
        std::optional<std::uint64_t> defaultDurationNs;
        // Absent when missing or beyond the 32-bit signed range.
        std::optional<std::int64_t> width;
        std::optional<std::int64_t> height;
        // Absent when missing, not 4 or 8 bytes, not a finite positive number, or absurd.
        std::optional<double> sampleRate;
        std::optional<std::int64_t> channels;
        std::optional<std::int64_t> bitDepth;
        // Header-removal compression: these bytes were cut from the front of every frame and
        // are put back by nextBlock(). Empty when the track has none.
        Bytes strippedHeader;
        // Set when the track's frames are compressed (zlib, bzlib, lzo) or encrypted: the
        // demuxer cannot give them back as they were coded. selectTracks() refuses such a track
        // with this text, and its blocks are never delivered.
        std::optional<std::string> unsupportedEncoding;
    };

    struct Block {
        std::uint64_t track = 0;
        std::uint64_t pts = 0; // 90 kHz
        bool isKeyframe = false;
        std::vector<Bytes> frames; // in order; one for an unlaced block
    };

    // Texts of malformed: "no Tracks element", "too many tracks", "element too large", "block too
    // large", "block of unknown size", "element of unknown size in a BlockGroup", "block shorter
    // than its header", "invalid lace count", "lace sizes exceed the block", "timestamp out of
    // range", "no block within the scan limit". notMatroska: "not a Matroska file".
    // unsupportedEncoding: "track N: zlib compression is not supported" and the like. cancelled:
    // "cancelled". A negative EBML lace size is EBMLReader's malformed "negative read".
    class DemuxError : public std::runtime_error {
    public:
        enum class Kind { malformed, notMatroska, unsupportedEncoding, cancelled };
        DemuxError(Kind kind, const std::string& message);
        Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };

    // Opens the file and reads its header at once. Throws std::system_error when the file cannot
    // be opened, DemuxError (notMatroska, malformed) for a file that is not Matroska or has no
    // Tracks, and EBMLReader::ReaderError for a header that cannot be read (an empty file gives
    // endOfFile). Afterwards tracks(), durationSeconds() and timestampScaleNs() are final.
    explicit MKVDemuxer(const std::filesystem::path& path);
    explicit MKVDemuxer(FileDescriptor file);

    MKVDemuxer(const MKVDemuxer&) = delete;
    MKVDemuxer& operator=(const MKVDemuxer&) = delete;

    // One entry per TrackEntry, in file order.
    const std::vector<Track>& tracks() const { return tracks_; }
    // The Segment's duration in seconds; absent when Info has none, or it is not a finite
    // non-negative number below matroska::MAX_DURATION_SECONDS.
    std::optional<double> durationSeconds() const { return durationSeconds_; }
    // Nanoseconds per timestamp tick; a missing or zero TimestampScale is 1,000,000.
    std::uint64_t timestampScaleNs() const { return timestampScaleNs_; }
    // Whether the file has a readable index of cluster positions (loaded by the first seek).
    bool hasCues();

    // Restricts nextBlock() to these track numbers (default: every track without an unsupported
    // encoding). Throws DemuxError unsupportedEncoding for a track whose frames the demuxer cannot
    // give back as coded: the caller should play the item some other way.
    void selectTracks(const std::set<std::uint64_t>& numbers);

    // Positions block reading at the last cluster whose Timecode is not after `seconds` (the
    // first cluster for a time before all of them; NaN and negative times are 0). A cluster that
    // does not open with a Timecode (after any CRC-32 or Void) is passed over. Uses the Cues
    // to jump near the time and scans cluster headers from there (from the first cluster when
    // there are no usable Cues), skipping cluster bodies by their sizes. Blocks of that cluster
    // before the time are delivered too. Never throws; a stop request ends the scan where it is.
    void seek(double seconds);

    // Positions block reading at the cluster holding the last key frame of `track` whose time is
    // not after `seconds`, and returns that key frame's time (90 kHz), so that what plays from it
    // reaches `seconds` on time. Looks in the cluster seek() lands on and in the clusters before
    // it, latest first (reached through the Cues, or the walk of cluster headers), reading block
    // headers only: at most keyframeSearchClusters clusters and scanLimit() of work. Without such
    // a key frame within those bounds it positions as seek() does and returns none. Never throws;
    // a stop request ends the search where it is.
    std::optional<std::uint64_t> seekKeyframe(std::uint64_t track, double seconds);
    static constexpr std::size_t keyframeSearchClusters = 64;

    // The next block of a selected track in file order, or none at the end of the file. A
    // structure that cannot be read at the top level or directly in a cluster ends the file;
    // a malformed block or BlockGroup throws (EBMLReader::ReaderError or DemuxError malformed).
    // One call reads at most scanLimit() bytes of the file beyond the block it returns (then
    // throws malformed "no block within the scan limit"), and throws DemuxError cancelled once
    // the stop token is set. After a block, reading continues at the block's end.
    std::optional<Block> nextBlock();

    // Work bound of one nextBlock() call, in bytes read from the file (each element visited
    // counts at least 64). Default 64 MiB.
    void setScanLimit(std::uint64_t bytes) { scanLimit_ = bytes; }
    std::uint64_t scanLimit() const { return scanLimit_; }

    // Checked by nextBlock() and seek() between elements; set from any thread.
    void setStopToken(std::stop_token token) { stop_ = std::move(token); }

    // The reader underneath, for tests that count file reads.
    const EBMLReader& reader() const { return reader_; }

private:
    struct ClusterMark {
        std::uint64_t start = 0; // offset of the Cluster's ID
        std::uint64_t timecode = 0;
    };
    struct CuePoint {
        std::uint64_t time = 0;     // ticks
        std::uint64_t position = 0; // absolute file offset of a Cluster
    };
    struct ElementHeader {
        std::uint32_t id = 0;
        std::uint64_t start = 0; // offset of the ID
        std::uint64_t dataStart = 0;
        std::optional<std::uint64_t> size; // absent: unknown
        std::uint64_t end = 0;             // data end, clamped to the file; the file's end when unknown
    };

    class BudgetScope;

    void readHeader();
    void readSeekHead(const ElementHeader& seekHead);
    void readInfo(const ElementHeader& info);
    void readTrackEntry(const ElementHeader& entry);
    void readContentEncoding(const ElementHeader& encoding, Track& track);
    void loadCues();

    // Reads the ID and size at the reader's position. Counts against the work budget of a
    // nextBlock() call and checks the stop token.
    ElementHeader readElementHeader();
    // The next child of a container, or none at its end. A container of unknown size ends where
    // a level-1 element begins; the reader is left in front of it.
    std::optional<ElementHeader> nextChild(const ElementHeader& parent);
    // Moves past an element. One of unknown size is walked child by child (children of unknown
    // size are entered, not skipped, so nesting costs no depth) up to the next level-1 element.
    void skipElement(const ElementHeader& e);
    std::span<const std::uint8_t> readValue(const ElementHeader& e, std::uint64_t cap);
    std::uint64_t readUnsigned(const ElementHeader& e);
    std::optional<double> readFloat(const ElementHeader& e);
    std::string readString(const ElementHeader& e);

    // The Timecode at the start of a cluster whose header was just read (behind any CRC-32 or
    // Void); none when the cluster does not open with one.
    std::optional<std::uint64_t> leadingTimecode(const ElementHeader& cluster);
    std::optional<std::uint64_t> clusterTimecodeAt(std::uint64_t position);
    // Seek targets are in ticks of the TimestampScale.
    std::uint64_t ticksAt(double seconds) const;
    // Where a seek to `target` lands: the last cluster whose Timecode is not after it, through
    // the Cues where they lead near it, else the first cluster. The clusters with a Timecode the
    // scan passes on its way there, the landing one last, go to `passed` (the latest `keep`).
    std::uint64_t locateCluster(std::uint64_t target, std::deque<ClusterMark>* passed, std::size_t keep);
    std::uint64_t scanClusters(std::uint64_t from, std::uint64_t target, std::uint64_t best,
                               std::deque<ClusterMark>* passed, std::size_t keep);
    // The time (90 kHz) of the last key frame of `track` in the cluster at `start` whose tick is
    // not after `target`; none when it has none. Block headers only; `work` counts what the
    // search has read so far against the scan limit (DemuxError malformed once it runs out).
    std::optional<std::uint64_t> lastKeyframeIn(std::uint64_t start, std::uint64_t track,
                                                std::uint64_t target, std::uint64_t& work);
    std::optional<std::uint64_t> ptsOfTicks(std::uint64_t ticks) const;
    std::optional<Block> readBlock(const ElementHeader& block, bool keyframeFromFlags, bool keyframe);
    std::optional<Block> readBlockGroup(const ElementHeader& group);
    const Track* trackNumbered(std::uint64_t number) const;
    bool delivers(std::uint64_t track) const;
    void endOfBlocks();

    EBMLReader reader_;
    std::vector<Track> tracks_;
    std::optional<double> durationSeconds_;
    std::uint64_t timestampScaleNs_ = 1000000;
    std::uint64_t segmentDataStart_ = 0;
    std::uint64_t firstClusterOffset_ = 0; // 0: none found
    std::uint64_t blocksStart_ = 0;        // where block reading began after the header
    std::uint64_t currentClusterEnd_ = 0;
    bool currentClusterUnknownSize_ = false;
    std::uint64_t currentClusterTime_ = 0;
    bool inCluster_ = false;
    std::optional<std::uint64_t> cuesOffset_;
    std::optional<std::vector<CuePoint>> cues_; // loaded by the first seek; empty when unusable
    std::optional<std::set<std::uint64_t>> selected_;
    std::set<std::uint64_t> refused_; // tracks with an unsupported encoding
    std::uint64_t scanLimit_ = 64ull << 20;
    // The work of the running nextBlock() call or key frame search, when one runs.
    bool budgetActive_ = false;
    std::uint64_t budgetLimit_ = 0;
    std::uint64_t budgetStartBytes_ = 0;
    std::uint64_t budgetElements_ = 0;
    std::uint64_t budgetExempt_ = 0; // bytes of the block being returned
    std::stop_token stop_;
};

} // namespace ondaro
