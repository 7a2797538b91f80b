#pragma once

#include "core/common/FileDescriptor.h"
#include "core/stream/OutputPacer.h"
#include "core/stream/StreamChunkSource.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ondaro {

// Holds MPEG-TS output to its stream's own clock: every packet that carries a PCR may leave once
// the wall clock has caught up with it, less an initial allowance. Packets are due at
//     anchor + (pcr - firstPCR) / (27 MHz * rate) - burst
// where the anchor is the moment the first PCR was seen: the first `burst` seconds of the stream
// go out at once, the rest in real time (scaled by `rate`). A PCR that jumps backwards or more
// than ten seconds forwards continues the schedule where the previous one left it.
class TSOutputPacer {
public:
    using Clock = OutputPacer::Clock;

    TSOutputPacer(double rate, double burstSeconds);

    // When the packet with this PCR (27 MHz units) may leave; `now` anchors the schedule on first
    // use.
    Clock::time_point dueTime(std::uint64_t pcr, Clock::time_point now);

    // Before the first PCR: the burst, where it is known only as the output starts.
    void allowBurst(double seconds) { pacer_.allowBurst(seconds); }

    // When the end of the output may be reported: once the last PCR is `margin` seconds inside the
    // burst. An item that ended a whole burst ahead of the clock would look to the stream engine
    // like one that ended early, and the engine would fill the difference with slate. None before
    // the first PCR.
    std::optional<Clock::time_point> endDueTime(double margin) const;

    // The PCR of a 188-byte transport packet, when its adaptation field carries one.
    static std::optional<std::uint64_t> packetPCR(std::span<const std::uint8_t> packet);

private:
    OutputPacer pacer_;
    std::uint64_t lastPCR_ = 0;
    double streamSeconds_ = 0; // stream time of the last PCR since the first
};

// Runs one ffmpeg child process and hands out what it writes to its standard output, an MPEG
// transport stream. The caller builds the whole argument list; this source knows nothing of media.
//
// An argument list that asks for an initial read burst ("-readrate R" and
// "-readrate_initial_burst B" before the first "-i") runs ffmpeg unpaced, without those two
// options, and paces its output here by the output's PCRs (TSOutputPacer with rate R and burst
// B): the client sees the same timing on every ffmpeg version. Other lists (such as "-re") are
// passed as they are, and ffmpeg paces itself.
//
// `nextChunk()` blocks its calling thread on the pipe (never a network thread). An ffmpeg that
// ends without having written a single byte throws StreamError, so that a broken item or
// executable is never taken for an item that simply ended. A transport stream counts as output
// from its first picture on: its tables are held back until then, and an ffmpeg that ends with
// tables alone, or with an error before its first picture (an input it cannot mux, for one),
// throws StreamError with ffmpeg's last error line, having handed out nothing of it or nothing
// but sound. An ffmpeg that writes nothing for `outputSilenceLimit` while its output is awaited (one
// stuck reading a file that does not answer) is stopped, and the source throws StreamError.
// `cancel()` terminates the child (SIGTERM, then SIGKILL after 2 s); every child is reaped, also
// when the source is destroyed without a cancel.
class FFmpegChunkSource final : public StreamChunkSource {
public:
    // Throws StreamError when the process cannot be started. ffmpeg's standard input reads
    // `input` when given (a file it may open again as /dev/stdin, and seek in), else /dev/null.
    FFmpegChunkSource(const std::filesystem::path& executable, std::vector<std::string> arguments,
                      FileDescriptor input = {});
    ~FFmpegChunkSource() override;
    FFmpegChunkSource(const FFmpegChunkSource&) = delete;
    FFmpegChunkSource& operator=(const FFmpegChunkSource&) = delete;

    std::optional<Chunk> nextChunk() override;
    void cancel() override;
    // Where this source paces the output: the burst it allows, before the output starts.
    void allowBurst(double seconds) override;

    // Bytes handed out so far; zero after an end tells a failed start from a finished item.
    std::uint64_t bytesProduced() const { return produced_.load(); }
    // True when this source paces the output (see above) rather than ffmpeg.
    bool pacesOutput() const { return pacer_.has_value(); }
    // The child's process id, for diagnostics; it may have been reaped.
    pid_t processID() const { return pid_; }

    static constexpr auto terminateGrace = std::chrono::milliseconds(2000);
    static constexpr auto outputSilenceLimit = std::chrono::milliseconds(15000);
    // Before the first read; for tests of a stuck ffmpeg.
    void setSilenceLimit(std::chrono::milliseconds limit) { silenceLimit_ = limit; }
    // How far inside the burst the end of a paced output is held (seconds).
    static constexpr double endMargin = 0.5;
    // A transport stream without pictures (sound alone) is held back no further than this.
    static constexpr std::size_t pictureWaitLimit = 256 * 1024;

private:
    enum class Wait { ready, timedOut, cancelled };

    // Waits until cancel, `deadline`, or (when watched) readable output, draining stderr meanwhile.
    Wait waitFor(bool watchOutput, std::optional<TSOutputPacer::Clock::time_point> deadline);
    void drainStderr();
    // Reads what the pipe holds into `pending`; false at the end of the output.
    bool readOutput();
    // Follows the packets of what was read until the first picture starts.
    void watchOutput(std::span<const std::uint8_t> bytes);
    // Whether what was read may be handed out: once a picture came, or the output is no transport
    // stream, or the wait for one holds too much.
    bool outputMayLeave() const;
    std::optional<Chunk> nextUnpaced();
    std::optional<Chunk> nextPaced();
    std::optional<Chunk> finish();
    // Waits for output, as long as the silence limit allows; false when cancelled meanwhile.
    // Throws StreamError, having stopped the child, when the limit passes.
    bool awaitOutput();
    // Reaps the child, or hands it to the reaper (terminating it first when asked).
    void releaseChild(bool terminate);
    Chunk takePending(std::size_t count);

    pid_t pid_ = -1;
    FileDescriptor stdoutFd_;
    FileDescriptor stderrFd_;
    FileDescriptor cancelFd_; // an eventfd that `cancel()` signals

    std::optional<TSOutputPacer> pacer_;
    std::chrono::milliseconds silenceLimit_ = outputSilenceLimit;
    std::vector<std::uint8_t> pending_; // read but not handed out, paced mode only
    std::size_t cleared_ = 0;           // bytes at the front of `pending` that may leave now
    std::optional<TSOutputPacer::Clock::time_point> heldUntil_;
    bool outputEnded_ = false;
    std::string stderrTail_;

    // What ffmpeg wrote, as far as it matters: whether it is a transport stream (by its first
    // byte), whether a PES and a picture's PES started in it, and the piece of a packet read last.
    std::optional<bool> transportStream_;
    bool elementarySeen_ = false;
    bool pictureSeen_ = false;
    std::vector<std::uint8_t> partialPacket_;

    std::atomic<std::uint64_t> produced_{0};
    std::atomic<bool> cancelled_{false};

    std::mutex childLock_; // guards the two below: a pid is signalled only while it is ours
    bool childOwned_ = false;
    std::optional<int> exitStatus_;
};

} // namespace ondaro
