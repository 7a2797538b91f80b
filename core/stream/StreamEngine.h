#pragma once

#include "core/common/Date.h"
#include "core/media/LibavLog.h"
#include "core/stations/StationSchedule.h"
#include "core/stream/ClockStitcher.h"
#include "core/stream/SessionToken.h"
#include "core/stream/StreamBodySequence.h"
#include "core/stream/StreamChunkSource.h"
#include "core/stream/TranscodeDecider.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace ondaro {

class BarsStills;

// How one scheduled item is to be played.
struct ResolvedItemEngine {
    struct FFmpeg {
        std::filesystem::path mediaURL;
        TranscodeDecider::Args args;
        bool operator==(const FFmpeg&) const = default;
    };
    struct Native {
        std::filesystem::path mediaURL;
        bool forceTranscode = false;
        // Audio that would pass through is encoded to AAC instead.
        bool forceAudioTranscode = false;
        bool operator==(const Native&) const = default;
    };

    std::variant<FFmpeg, Native> value;
    // What the tuner's status shows while the item plays; told when its source takes its turn,
    // which may be well after the plan was made (the engine makes the next source ahead).
    std::string label;

    static ResolvedItemEngine ffmpeg(std::filesystem::path mediaURL, TranscodeDecider::Args args) {
        return {FFmpeg{std::move(mediaURL), std::move(args)}, {}};
    }
    static ResolvedItemEngine native(std::filesystem::path mediaURL, bool forceTranscode,
                                     bool forceAudioTranscode = false) {
        return {Native{std::move(mediaURL), forceTranscode, forceAudioTranscode}, {}};
    }

    bool operator==(const ResolvedItemEngine&) const = default;
};

// The live MPEG-TS stream of one station for one viewer. It walks the station's timeline: at the
// current moment it asks the schedule what plays, opens one chunk source for it at the right
// offset, passes the source's chunks on, and moves on when the source ends. Gaps, items that
// cannot be played and sources that fail are covered with slate, so the stream does not stop by
// itself while the client reads, unless not even a slate can be made.
//
// A source that ends without a single byte counts as failed, like one that throws, and so does an
// opening that throws: slate covers the rest of its slot, measured on the stream's own clock, and
// opens at once, so that the stream keeps its lead; the next item follows at the slot's end. What
// opens after that slate waits out the failure spacing, less whatever programme the output covered
// since the failed source opened, so that a source failing at once is never respawned in a tight
// loop while a slate that played its length costs no wait. A slate that gives nothing ends the
// stream.
//
// The stream keeps a clock of its own: how many seconds of programme its output covers, as the
// body's provider reads them off the stitched timestamps (`noteOutputSeconds`). Only the first
// lookup of the timeline is made at the wall clock. After that, each source starts where the
// output reached on the timeline (the cursor): an item that ended is followed by what plays at its
// slot's end, and a gap slate lasts from the cursor to its slot's end. An item opened part-way
// (the tune's first) starts at the key frame before its offset, so that its first picture is
// whole, and is told what is left of its slot: it ends there, however far back that key frame
// lay, so that what follows starts on the guide's time; where the key frame lies further back
// than that and no more than `earlyEndThreshold` is left, nothing of the item is left and what
// plays next follows at once (with more left, the item plays from its key frame for what is left,
// so that its pictures rather than bars fill the slot). Output that still runs more than
// `maximumDrift` behind the guide, or more than `earlyEndThreshold` ahead of it (items whose files
// run longer or shorter than their slots), is taken up at the next opening. The output is held within the
// initial burst of the wall clock, counted from its first chunk (`holdOutput`), and each new source
// is given only the burst that is left.
//
// Openings cost the stream none of its lead. What follows a source is known ahead (what plays at
// its slot's end), so once the output comes within `Options::prepareAhead` of that end, the next
// source is made (the resolver asked, ffmpeg and its probe started, a native streamer's file and
// headers opened: StreamChunkSource::open) on a thread of its own while the current one plays on,
// so that the playing item never waits on the next one's file. That is early enough for a file
// that does not answer to pass its deadline (ItemFile) before the output reaches the slot's end:
// such a source fails its turn at once, as a failed opening: slate for its slot. One made in time
// takes over the moment the current one ends and is told the burst that is left only then. A
// making still under way at its turn (the current source was short, or the file slow) is waited
// for `preparationWait` at most; then slate covers its slot, made as a failure's would be, and
// gives way to the made source as soon as it is there (what the slate played is taken up as any
// drift is), or plays on for the slot where the making failed. A prepared source the timeline no
// longer wants (the current one ended early or failed, the lag drifted) is cancelled. A slate that
// must be made on the spot once the stream has output (after a failure or an early end) is drawn
// in-process, whose start-up is a frame's, not ffmpeg's.
//
// `nextChunk()` is called by one thread at a time (the body's pump, never a network thread) and
// blocks while its source does. `stop()` may be called from any thread, also while `nextChunk()`
// blocks: it cancels the current source, which makes that read return, and the prepared one, ends
// the waits for their files of the openings under way and of the sources made ahead
// (ItemFile::CancelScope), and runs the end action once. Neither the lock nor `stop()` is ever held
// across a source's read, the resolver or a source's construction.
class StreamEngine {
public:
    using Resolver = std::function<std::optional<ResolvedItemEngine>(std::int64_t mediaItemID)>;
    using EndAction = std::function<void()>;
    using Clock = std::function<Date()>;

    enum class NativeStreamerKind { transportStream, matroska, avi, item };
    // An item file's first audio track (codec by ffprobe's name: "aac", "mp3", …) and its pictures'
    // frame rate and size (0 when unknown).
    struct ItemFormat {
        std::optional<std::string> audioCodec;
        int sampleRate = 0;
        int channels = 0;
        double frameRate = 0;
        int width = 0;
        int height = 0;
        bool operator==(const ItemFormat&) const = default;
    };
    // A key frame's presentation and decode time (which precedes it where pictures are reordered).
    struct KeyFrame {
        double time = 0;
        double decodeTime = 0;
        bool operator==(const KeyFrame&) const = default;
    };
    // By the lower-cased extension of the media file.
    static NativeStreamerKind nativeStreamerKind(const std::filesystem::path& mediaURL);
    // Makes the engine's sources; each throws StreamError when its source cannot be started. One
    // factory may serve many engines at once, from their threads.
    class SourceFactory {
    public:
        SourceFactory();
        virtual ~SourceFactory();
        SourceFactory(const SourceFactory&) = delete;
        SourceFactory& operator=(const SourceFactory&) = delete;
        virtual std::unique_ptr<StreamChunkSource> ffmpeg(const std::filesystem::path& executable,
                                                          std::vector<std::string> arguments);
        // Colour bars and silence in the tune's format: through ffmpeg when an executable is
        // given, else drawn and encoded in-process. `burst` is how far ahead of real time it may
        // run, so that a slate opened while the stream's lead is short fills it again.
        virtual std::unique_ptr<StreamChunkSource> slate(const std::optional<std::filesystem::path>& ffmpeg,
                                                         double seconds, const StreamFormat& format,
                                                         double burst);
        // What an item's file carries, as far as its container tells; none when it cannot be read,
        // ItemFileError when it does not answer. Items played by ffmpeg or as passed-through
        // MPEG-TS are asked before they open, because nothing else tells their own sample rate:
        // the first of them sets the tune's format.
        virtual std::optional<ItemFormat> itemFormat(const std::filesystem::path& mediaURL);
        // The key frame at or before `seconds` in the file's pictures, where a copy of them
        // opened there starts; none when it cannot be read, ItemFileError when it does not
        // answer. Times count from the file's start, as ffmpeg's seek does.
        virtual std::optional<KeyFrame> keyFrameAtOrBefore(const std::filesystem::path& mediaURL,
                                                           double seconds);
        // `burst` is how far ahead of real time the source may run; `slotLeft`, for an item opened
        // part-way, what is left of its slot: the source starts at the key frame before the
        // offset and ends with the slot, or has nothing left to play (FileStreamerFrame::Options).
        virtual std::unique_ptr<StreamChunkSource>
        native(NativeStreamerKind kind, const std::filesystem::path& mediaURL, double startOffset,
               bool forceTranscode, bool forceAudioTranscode, double burst, std::optional<double> slotLeft);

    private:
        // The slates' encoded bars, shared by every slate the factory makes and kept by each that
        // reads them later: they live as long as the last stream that uses them.
        std::shared_ptr<BarsStills> stills_;
    };

    struct Options {
        Clock clock = currentDate;
        // After a source failed, what opens after its slate waits until this long after that
        // source was opened, less the programme the output covered meanwhile, so that sources
        // failing at once are never respawned in a tight loop.
        std::chrono::milliseconds failureSpacing{1000};
        // Told at each source's first chunk, on the reading thread, whether that source converts
        // its item's audio to the tune's sample rate and channels (a slate never does).
        std::function<void(bool converts)> audioConversion;
        // Told as an item's source takes its turn (not when it is made ahead), on the reading
        // thread: the label of the item's plan (ResolvedItemEngine::label).
        std::function<void(const std::string& label)> itemStarted;
        // How close (seconds of programme, on the stream's clock) the output comes to the end of
        // the current source's slot before what follows is made, so that its start-up overlaps
        // the current one's tail; 0 makes every source at its turn. None: the item files'
        // deadline (ItemFile::limits) and `prepareMargin` more.
        std::optional<double> prepareAhead = std::nullopt;
    };

    // Engine constants, in seconds.
    // A failure slate ends at the failed source's slot end; this holds where no slot is known.
    static constexpr double unknownSlotFailureSlate = 30;
    static constexpr double maximumFailureSlate = 14400;
    static constexpr double earlyEndThreshold = ondaro::earlyEndThreshold;
    static constexpr double minimumGapSlate = 1;
    static constexpr double seekThreshold = 0.5;
    // How far before their start ffmpeg seeks pictures it encodes anew: more than any picture's
    // decode time runs ahead of its presentation, so that the key frame they start at is decoded.
    static constexpr double seekPreroll = 1;
    // How far ahead of the wall clock the stream may run, which the first item fills at once.
    static constexpr double initialBurst = 3;
    // How far the output may run behind the guide before the next opening takes it up (ahead, it
    // may run the early-end threshold).
    static constexpr double maximumDrift = 2;
    // What follows a source is made this much sooner than a file may take to answer: the rest of
    // the making (the resolver, ffmpeg's start) fits in it.
    static constexpr double prepareMargin = 2;
    // How long a source's turn waits for its making, still under way, before slate covers the
    // rest: bytes never stop for longer than a moment.
    static constexpr double preparationWait = 0.2;

    // Without a factory the engine runs ffmpeg and its slate.
    StreamEngine(StationSchedule schedule, std::optional<std::filesystem::path> ffmpegURL, Resolver resolver,
                 EndAction onEnd, std::shared_ptr<SourceFactory> sources = nullptr);
    StreamEngine(StationSchedule schedule, std::optional<std::filesystem::path> ffmpegURL, Resolver resolver,
                 EndAction onEnd, std::shared_ptr<SourceFactory> sources, Options options);
    // Stops the engine when nobody did.
    ~StreamEngine();
    StreamEngine(const StreamEngine&) = delete;
    StreamEngine& operator=(const StreamEngine&) = delete;

    // The next non-empty block, or none once the engine has stopped. Never throws.
    std::optional<Chunk> nextChunk();
    // Which source made the chunk nextChunk() returned last: a new number for each source the
    // engine opens. Read by the reading thread only.
    std::uint64_t sourceSerial() const { return sourceSerial_; }
    // The stitched output of that source reached its slot's end: the next chunk comes from what
    // follows it. Reading thread only.
    void endSourceAtSlot() { sourcePastSlot_ = true; }
    // Where that source belongs on the stream's own clock: its slot, in seconds from where the
    // tune's output starts; none where its slot is not known. Read by the reading thread only.
    std::optional<ClockStitcher::Slot> sourceSlot() const;
    // The stream's own clock: the seconds of programme the output covers so far, read off the
    // stitched output after each chunk. Reading thread only.
    void noteOutputSeconds(double seconds);
    // Waits until output reaching the noted seconds may go out: at most the initial burst ahead of
    // the wall clock, counted from the first chunk (however long the first source took to start).
    // False when the engine stopped meanwhile. Reading thread only.
    bool holdOutput();
    // How far the output runs ahead of the wall clock (negative: behind); 0 before the first chunk.
    double outputLead() const;
    // Idempotent; the end action runs the first time only. Never blocks.
    void stop();
    bool isStopped() const;
    // Why the stream ended before its first byte, where its first item could not be opened for
    // want of file descriptors (its file, ffmpeg's pipes): such a tune is refused with this reason
    // rather than answered with slate where its item should be. Any thread.
    std::optional<std::string> refusal() const;

    // The audio options that encode an item's sound in the tune's format with the codec it would
    // have been copied as, so that the stream keeps one codec; none for a codec it cannot encode.
    static std::optional<std::vector<std::string>> convertedAudioArguments(const std::string& codec,
                                                                           const StreamFormat& format);
    // The ffmpeg command line of an item `offset` seconds into it, read at real time after an
    // initial burst of `burstSeconds`; audio it encodes takes the tune's sample rate and channels.
    // Pictures it encodes are decoded from `seekPreroll` before the offset and start at it.
    // `silence`, for an item without sound of its own: the silence (SlateStreamer::silenceFormat)
    // that joins its pictures, whose encoding `args.audio` then gives. `duration`: how long the
    // output lasts at most (what is left of the item's slot).
    static std::vector<std::string> itemArguments(const std::filesystem::path& mediaURL, double offset,
                                                  const TranscodeDecider::Args& args, double burstSeconds,
                                                  const std::optional<StreamFormat>& format = std::nullopt,
                                                  const std::optional<StreamFormat>& silence = std::nullopt,
                                                  std::optional<double> duration = std::nullopt);

private:
    using Steady = std::chrono::steady_clock;

    struct Preparation;
    // A source made for a place on the timeline, before it is the one being read.
    struct Opening {
        std::shared_ptr<StreamChunkSource> source;
        bool isSlate = false;
        Date timelineStart{};        // where on the timeline its output begins
        std::optional<Date> slotEnd; // of the slot it plays in; none for a slate that knows none
        // For a source that cannot tell (ffmpeg): the format it puts out, and whether it converts
        // the item's sound to the tune's, as the engine worked them out.
        std::optional<StreamFormat> format;
        bool converts = false;
        // For a source that does not say (ffmpeg, a passed-through MPEG-TS file): its pictures' size
        // as its file tells it.
        std::optional<StreamFormat::Size> pictureSize;
        std::string mediaPath; // the file libav speaks of; empty for slate
        std::string label;
        std::optional<std::int64_t> item;
        double offset = 0;
        std::optional<double> slotLeft; // of an item opened part-way: what is left of its slot
        // Where it was made ahead: the making, whose stop the engine's stop still reaches while
        // the source plays (the source's files were opened under it).
        std::shared_ptr<Preparation> madeBy;
        // Of an item whose output starts before the lookup and runs to the item's end (opened
        // within the start tolerance): the seconds of it before the lookup.
        double leadIn = 0;
    };

    // Sets the current source; false when the engine has stopped (the stream ends).
    bool openNext();
    // After a source failed with `error`: ends a stream that has sent nothing yet when the failure
    // was for want of descriptors (more shortages on this thread than `shortagesBefore`), keeping
    // the reason. True when it did.
    bool refuseForShortage(std::uint64_t shortagesBefore, const std::string& error);
    // Throws when the source cannot be started.
    void openItemSource();

    // What openings read that never changes: shared with a source being made ahead on a thread of
    // its own, which may outlive the engine.
    struct Fixed {
        StationSchedule schedule;
        std::optional<std::filesystem::path> ffmpegURL;
        Resolver resolver;
        std::shared_ptr<SourceFactory> sources;
    };
    // Makes sources for places on the timeline from the fixed parts and what the stream had
    // reached when it was made (the tune's format, the last item's picture size, the burst that
    // was left); reads nothing of the engine, so that it may run on any thread.
    class Opener {
    public:
        Opener(std::shared_ptr<const Fixed> fixed, std::optional<StreamFormat> format,
               std::optional<StreamFormat::Size> pictureSize, double burst);

        // The source for what plays at `lookup` on the timeline; throws when it cannot be started.
        // A slate it plays is drawn in-process when `slateInProcess`.
        Opening openAt(Date lookup, double burst, bool slateInProcess) const;
        // At the size of the item played last, or else at `size` where one is given.
        std::unique_ptr<StreamChunkSource>
        openSlate(double seconds, bool inProcess = false,
                  std::optional<StreamFormat::Size> size = std::nullopt) const;
        // The pictures' size of the first item from `when` on whose file is there, past gaps and
        // gone files; none where that file does not say it (or does not answer), or the next few
        // entries have no file.
        std::optional<StreamFormat::Size> pictureSizeAt(Date when) const;
        double burstLeft() const { return burst_; }

    private:
        // Opens an item through ffmpeg; its audio, copied, encoded or (for an item without sound)
        // silence, leaves in the tune's format.
        void openFFmpegItem(Opening& opening, const std::filesystem::path& mediaURL,
                            TranscodeDecider::Args args, double burst) const;

        const std::shared_ptr<const Fixed> fixed_;
        const StationSchedule& schedule_;
        const std::optional<std::filesystem::path>& ffmpegURL_;
        const Resolver& resolver_;
        const std::shared_ptr<SourceFactory>& sources_;
        const std::optional<StreamFormat> format_;
        const std::optional<StreamFormat::Size> pictureSize_;
        const double burst_;
    };
    // An opener with what the stream has reached now.
    Opener opener() const;
    // A source being made ahead, on a thread of its own, for the timeline at `lookup`.
    struct Preparation {
        Date lookup{};
        // A discard, or the engine's stop: the making's waits end, and so do those of the source it
        // made (whose files it opened) once that plays.
        std::stop_source stop;
        std::optional<std::stop_callback<std::function<void()>>> followsEngine;
        std::mutex lock;
        std::condition_variable_any made;
        bool done = false;
        bool discarded = false; // what is made is cancelled, never read
        std::optional<Opening> opening;
        std::exception_ptr error;
    };
    // Slate from where the failed source's output reached to its slot's end, opened next.
    void planFailureSlate(Date reached, std::optional<Date> slotEnd);
    // Before an opening: waits out the spacing a failure asked for. False when the engine stopped.
    bool waitForSpacing();
    // When the spacing a failure asked for lets the next source be made; none when it asks none.
    std::optional<Steady::time_point> spacingEnds() const;
    // While a source plays: starts making what follows it, on a thread of its own, once the output
    // comes within `prepareAhead` of its slot's end.
    void prepareNext();
    // The prepared source, when it was made for `lookup`; any other is cancelled. A making still
    // under way is waited for `preparationWait`, then left to go on: none, and `underWay` set.
    // Rethrows the making's error where its file did not answer.
    std::optional<Opening> takePrepared(Date lookup, bool& underWay);
    // While slate covers a making that was still under way at its turn: once the making is done,
    // its source takes over (true), or the slate plays on for the slot where it failed.
    bool takeCovered();
    // Opens the slate planned (pendingSlateDuration_) in place of what the timeline has.
    void openPendingSlate(bool inProcess);
    void discardPrepared();
    // Cancels what a preparation made, or will make.
    static void discard(const std::shared_ptr<Preparation>& preparation);
    // Installs a source unless the engine stopped meanwhile; one made ahead is told its burst now.
    void install(Opening opening, bool madeAhead);
    // Lets go of a source that ended or failed.
    void retire(const std::shared_ptr<StreamChunkSource>& source);
    // Remembers the program a finished source announced, for the next source to follow.
    void noteProgram(const StreamChunkSource& source);
    // Where the next source starts on the timeline, after the current one ended.
    void advanceCursor(Date next);
    double burstLeft() const;

    const std::shared_ptr<const Fixed> fixed_;
    const StationSchedule& schedule_;
    const Resolver& resolver_;
    const EndAction onEnd_;
    const Options options_;
    const double prepareAhead_; // the option, or what it stands for
    // Stopped by stop(): ends the waits of the openings under way for their files.
    std::stop_source stopSource_;

    mutable std::mutex lock_;
    std::condition_variable wake_; // stop() ends a pause between openings
    std::shared_ptr<StreamChunkSource> currentSource_;
    std::shared_ptr<Preparation> preparation_; // made ahead; stop() cancels it too
    bool ended_ = false;
    bool endReported_ = false;
    std::optional<std::string> refusal_;

    // Touched only by the reading thread.
    bool sentAny_ = false; // a chunk went out
    std::uint64_t sourceSerial_ = 0;
    bool currentIsSlate_ = false;
    std::uint64_t currentBytes_ = 0;
    Steady::time_point currentOpenedAt_{};
    std::optional<Date> currentSlotEnd_;
    std::optional<double> pendingSlateDuration_;
    std::optional<Date> pendingSlateSlotEnd_; // none for a failure slate: it knows no slot
    // For a source that cannot tell (ffmpeg): the format it puts out, and whether it converts the
    // item's sound to the tune's, as the engine worked them out when it opened the source.
    std::optional<StreamFormat> openedFormat_;
    std::optional<StreamFormat::Size> openedPictureSize_;
    bool openedConverts_ = false;
    // The serial of the source the last making ahead was started after (one try for each).
    std::uint64_t preparedAfter_ = 0;
    // The current source is a slate that covers the making of preparation_, still under way.
    bool covering_ = false;
    // The making of the current source, where it was made ahead (Opening::madeBy).
    std::shared_ptr<Preparation> currentMadeBy_;
    // Set by a failure: when the failed source opened, and the stream's clock then. The failure's
    // own slate opens at once (`spacingSkipsOne_`); the opening after it waits.
    struct Spacing {
        Steady::time_point failedOpenedAt;
        double outputSeconds = 0;
    };
    std::optional<Spacing> spacing_;
    bool spacingSkipsOne_ = false;
    // The stream's clock and the timeline.
    double outputSeconds_ = 0;
    std::optional<Steady::time_point> outputAnchor_; // when output second 0 was due: the first chunk
    double sourceOutputStart_ = 0;                   // outputSeconds_ when the current source began
    Date sourceTimelineStart_{};                     // where on the timeline its output begins
    double currentLeadIn_ = 0;                       // of the current source (Opening::leadIn)
    bool sourcePastSlot_ = false;                    // endSourceAtSlot() was called
    bool currentEndsItself_ = false;                 // the current source was told its slot's end
    // Where on the timeline the output starts: where the first source with output starts, less its
    // lead-in.
    std::optional<Date> tuneStart_;
    std::optional<Date> cursor_; // where on the timeline the output reached
    std::optional<TSMuxer::ProgramVersion> lastProgram_;
    std::optional<StreamFormat> format_; // the tune's: what its first source put out
    // The pictures' size of the item that played last, which a slate takes: the slate is drawn at
    // the size the player's video output already has.
    std::optional<StreamFormat::Size> pictureSize_;
    LibavItemLog libavLog_; // names the item libav speaks of while it plays
};

// The provider of an engine's stream body: the engine's chunks with every source after the first
// moved onto the clock of the one before (ClockStitcher), so that the tune reads as one stream.
StreamBodySequence::ChunkProvider engineChunkProvider(std::shared_ptr<StreamEngine> engine);
// The end action of an engine's session token: stops the engine, without blocking.
std::function<void()> stopEngineOnDeinit(std::shared_ptr<StreamEngine> engine);

// An engine together with its stream body.
class ChannelStreamSession {
public:
    ChannelStreamSession(StationSchedule schedule, std::optional<std::filesystem::path> ffmpegURL,
                         StreamEngine::Resolver resolver, StreamEngine::EndAction onEnd);

    // A body over the engine whose token stops the engine when the last holder lets it go.
    StreamBodySequence body() const;
    void stop() { engine->stop(); }

    const std::shared_ptr<StreamEngine> engine;
};

} // namespace ondaro
