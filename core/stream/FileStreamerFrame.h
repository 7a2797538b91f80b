#pragma once

#include "core/media/AudioSilence.h"
#include "core/stream/OutputPacer.h"
#include "core/stream/StreamChunkSource.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace ondaro {

// What every streamer of a media file (MP4 family, Matroska, MPEG-TS, AVI) holds besides its
// reader and muxer: the item and its start offset, the pacing clock and its waits, the programme
// it announced and the tune's format, and the flags cancel() sets.
//
// Threading as every source: open() on the thread that makes the streamer ahead, then nextChunk() on
// one thread at a time, cancel() from any. Everything here but the atomics and what lock_ guards
// is touched by those threads only, one after the other.
class FileStreamerFrame : public StreamChunkSource {
public:
    using Clock = OutputPacer::Clock;

    struct Options {
        bool paced = true;
        // How far ahead of real time the output may run: the whole startup burst for the first
        // item of a stream, less for one opened while the stream is already ahead.
        double burst = 3.0;
        // The pacing clock; steady_clock when empty. Waits are real time whatever it says.
        std::function<Clock::time_point()> now;
        // For an item opened part-way: what is left of its slot, in seconds. Its output starts at
        // the key frame at or before the offset (the first picture must be whole) and ends once it
        // covers this much, so that what follows starts on the guide's time; where that key frame
        // lies further back than this, nothing of the item is left to play.
        std::optional<double> slotLeft;
    };

    static constexpr std::uint64_t outputOrigin = 9000; // output time of the item's start (90 kHz)
    static constexpr double startupBurst = 3.0;         // seconds the output may run ahead
    static constexpr double chunkDuration = 0.35;       // output seconds gathered into a chunk
    // The engine plays slate after an item that ends more than the burst before its slot does;
    // the item's end is held until it is this far inside the burst, so it is never taken for one.
    static constexpr double endMargin = 0.25;
    // An offset of this or less starts at the item's beginning.
    static constexpr double startTolerance = 1.0;
    // The longest slot an item is told of (a year); a longer one is held to it.
    static constexpr double maximumSlotLeft = 365.0 * 24 * 3600;

    FileStreamerFrame(const FileStreamerFrame&) = delete;
    FileStreamerFrame& operator=(const FileStreamerFrame&) = delete;

    // Ends a pacing wait at once, and a read through cancelReads(); later calls return none.
    void cancel() final;
    std::optional<TSMuxer::ProgramVersion> programVersion() const override { return program_; }
    void followProgram(const TSMuxer::ProgramVersion& previous) override { previousProgram_ = previous; }
    void matchFormat(const StreamFormat& format) override { tuneFormat_ = format; }
    bool convertsAudioFormat() const override { return convertsAudioFormat_; }
    // Held within the startup burst, as the one given at construction.
    void allowBurst(double seconds) override;
    bool endedWithNothingLeft() const override { return nothingLeft_; }

    bool isPrepared() const { return prepared_; }
    // Seconds of output written so far, from the stream's origin (of a streamer that muxes its own).
    double outputSeconds() const { return static_cast<double>(maxOutputClock_ - outputOrigin) / 90000.0; }
    // How often pacing has waited so far, and whether it waits now; read from any thread.
    std::uint64_t pacingWaits() const { return pacingWaits_; }
    bool isWaiting() const { return waiting_; }

protected:
    // A start offset that is not a number is 0; a burst that is not is the startup burst, and one
    // above it is cut to it.
    FileStreamerFrame(std::filesystem::path url, double startOffset, const Options& options);

    // Called by cancel() under lock_, once the flags are set: cuts a read in progress short.
    virtual void cancelReads() {}

    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    // The pacing clock starts when the item is open.
    void anchorPacing() { pacer_.anchor(now()); }
    void raiseMaxClock(std::uint64_t clock) { maxOutputClock_ = std::max(maxOutputClock_, clock); }
    // Waits so that output reaching `streamSeconds` stays at most the burst ahead of the clock: once,
    // at most a second, unless `untilDue`; for the item's end until it is endMargin inside the
    // burst. Nothing waits unpaced or before the item is open.
    void paceTo(double streamSeconds, bool itemEnded, bool untilDue);
    // The same for the output written so far: a second at most for an ordinary chunk, and the end
    // until it is due.
    void pace(bool itemEnded = false) { paceTo(outputSeconds(), itemEnded, itemEnded); }
    // The format of an output with pictures of `frameRate` (when positive) and of the size noted
    // (notePictureSize), and the sound given, or the tune's sound where it has none; none before
    // the item is open.
    std::optional<StreamFormat> outputFormat(double frameRate, TSMuxer::AudioKind audio, int sampleRate,
                                             int channels) const;
    // The size of the pictures the output carries, as they are coded; a size that is no picture's
    // is not noted.
    void notePictureSize(double width, double height);
    // An item without sound of its own carries silence in the tune's audio format (the default
    // one before the tune has any), so that the tune keeps its audio PID and one program table
    // from its first byte to its last. Made as the item opens: the format the silence takes, or
    // none where it cannot be encoded (the item then goes out without audio).
    std::optional<StreamFormat> makeSoundless();
    bool soundless() const { return soundless_ != nullptr; }
    // That silence from `from` (the item's first picture) on, up to the last frame boundary at or
    // before `until`, at most `maxFrames` frames; true when it stopped there with more to go. A
    // streamer that announces its own tables takes the PES alone (`withTables` false): the muxer's
    // PAT and PMT would name its video kind beside the item's.
    bool fillSoundless(std::uint64_t from, std::uint64_t until, std::size_t maxFrames, TSMuxer& muxer,
                       Chunk& out, bool withTables = true);
    // The next fillSoundless() starts the silence again from its `from`: the pictures' clock restarted.
    void restartSoundless() { soundlessRun_.reset(); }
    // Output that starts at the picture of file time `startSeconds` leads in up to the offset: true
    // when that is further than what is left of the slot and only moments are left, so that
    // nothing of the item is left and the next one follows at once. With more left, the item
    // plays from that picture for what is left of its slot all the same.
    bool leadInPassesSlot(double startSeconds) const {
        return slotLeft_ && *slotLeft_ <= earlyEndThreshold && std::isfinite(startSeconds) &&
               startOffset_ - startSeconds > *slotLeft_;
    }
    // The output time (90 kHz, from outputOrigin at the first picture) at which the slot ends: no
    // picture at or after it goes out. None without a slot.
    std::optional<std::uint64_t> slotEndClock() const {
        return slotLeft_ ? std::optional(outputOrigin + static_cast<std::uint64_t>(*slotLeft_ * 90000.0))
                         : std::nullopt;
    }

    const std::filesystem::path url_;
    const double startOffset_;
    const std::optional<double> slotLeft_; // a number of seconds from 0 to a year, when given

    // Touched by the reading thread only (and before it, by open()).
    bool opened_ = false; // open() has opened the file: the first chunk reads on from there
    bool prepared_ = false;
    std::optional<TSMuxer::ProgramVersion> previousProgram_;
    std::optional<TSMuxer::ProgramVersion> program_;
    std::optional<StreamFormat> tuneFormat_;
    bool convertsAudioFormat_ = false; // the item's audio is encoded in the tune's format
    bool nothingLeft_ = false;         // opened at or past the item's end: it ends at once
    std::optional<StreamFormat::Size> pictureSize_;
    std::uint64_t maxOutputClock_ = outputOrigin;

    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> cancelled_{false}; // finished by cancel(): nothing waits any more

private:
    const bool paced_;
    const std::function<Clock::time_point()> now_;
    OutputPacer pacer_;
    std::unique_ptr<AudioSilence> soundless_;
    std::optional<AudioSilence::Run> soundlessRun_;
    std::atomic<std::uint64_t> pacingWaits_{0};
    std::atomic<bool> waiting_{false};
};

} // namespace ondaro
