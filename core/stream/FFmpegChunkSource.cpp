/*
 * Runs ffmpeg as a child process and hands out its standard output in chunks. The constructor
 * starts the child with pipes for output and errors and an event descriptor for cancelling;
 * nextChunk() then polls these, reads into pending_ and releases bytes, at once or at the pace of
 * the stream's PCRs. Transport stream output is held back until a picture shows up or enough has
 * gathered, so an early failure can still be thrown. finish() turns the child's end into an end of
 * data or a StreamError. A child still running when its source lets go passes to one reaper
 * thread.
 */
#include "core/stream/FFmpegChunkSource.h"

#include "core/common/DescriptorRoom.h"
#include "core/common/Log.h"
#include "core/common/Subprocess.h"
#include "core/media/MPEGTS.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <thread>

extern char** environ;

namespace ondaro {

namespace {

using namespace std::chrono_literals;
using Clock = TSOutputPacer::Clock;

constexpr std::size_t readBlockSize = 64 * 1024;
constexpr std::size_t stderrTailLimit = 2048;
// How long a child that closed its output may take to exit before it is terminated.
constexpr auto exitWaitAfterOutput = 1000ms;
// Bounds how late a SIGKILL or a reap comes, since the reaper looks at its children once per
// interval.
constexpr auto reaperPollInterval = 20ms;
// A PCR jump larger than this is a discontinuity, not elapsed stream time.
constexpr double maxPCRStepSeconds = 10.0;

spdlog::logger& streamLog() {
    static const std::shared_ptr<spdlog::logger> log = logger(logCategory::http);
    return *log;
}

// Decodes a status as waitpid reports it: on Linux, 256 gives "exit status 1" and 9 gives "killed
// by signal 9".
std::string describeStatus(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

// Takes over children that are still running when their source lets go of them: sends SIGTERM at
// once and SIGKILL after the grace, and reaps each, so that no source ever waits for a child and
// none is left a zombie. One thread for the process, started on first use.
class ChildReaper {
public:
    // Runs at process exit, as the reaper is a function-local static. The flag is set under the
    // lock so that the worker cannot miss the wake-up between testing it and going to sleep. If no
    // child was ever adopted, there is no thread to join.
    ~ChildReaper() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    // `pid` must be an unreaped child that nobody else waits for or signals any more.
    void adopt(pid_t pid) {
        ::kill(pid, SIGTERM);
        // run() gives up the lock only while it waits, so neither the list nor the check for a
        // started thread can race with it or with another adopt().
        std::lock_guard guard(lock_);
        children_.push_back(Child{pid, Clock::now() + FFmpegChunkSource::terminateGrace, false});
        if (!worker_.joinable()) {
            worker_ = std::thread([this] { run(); });
        }
        wake_.notify_all();
    }

private:
    struct Child {
        pid_t pid;
        Clock::time_point killAt;
        bool killed;
    };

    // With WNOHANG a result of 0 means the child still runs. ECHILD means there is no such child
    // to wait for, so the entry is dropped too instead of being polled for ever.
    static bool reaped(pid_t pid) {
        const pid_t r = ChildProcesses::reap(pid, nullptr, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    }

    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            // Sleeps without a timeout while there are no children; polling starts only after an
            // adoption.
            wake_.wait(guard, [this] { return stopping_ || !children_.empty(); });
            if (stopping_) {
                // At exit nobody waits for the grace any more.
                for (auto& child : children_) {
                    ::kill(child.pid, SIGKILL);
                    ChildProcesses::reap(child.pid, nullptr, 0);
                }
                children_.clear();
                return;
            }
            const auto now = Clock::now();
            std::erase_if(children_, [&](Child& child) {
                // Reaping is tried before the kill. A dead child keeps its pid until it is reaped,
                // so the signal cannot reach an unrelated process that was given the same number.
                if (reaped(child.pid)) {
                    return true;
                }
                if (!child.killed && now >= child.killAt) {
                    ::kill(child.pid, SIGKILL);
                    child.killed = true;
                }
                return false;
            });
            // Only stopping ends this wait early. A newly adopted child needs no prompt look,
            // because adopt() has already sent its SIGTERM.
            wake_.wait_for(guard, reaperPollInterval, [this] { return stopping_; });
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Child> children_;
    bool stopping_ = false;
    std::thread worker_;
};

ChildReaper& childReaper() {
    static ChildReaper reaper;
    return reaper;
}

// The whole text has to be one finite number: "1.5" passes, "1.5x" is refused for its rest, and
// "inf" is parsed but refused as well. from_chars ignores the locale, so the decimal sign is
// always a point.
std::optional<double> parseNumber(const std::string& text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

struct PacingRequest {
    double rate = 1.0;
    double burstSeconds = 0;
};

// Takes "-readrate R -readrate_initial_burst B" out of the input options (before the first "-i")
// when both are there and well-formed; the output is then paced in-process instead.
std::optional<PacingRequest> takePacingOptions(std::vector<std::string>& arguments) {
    std::optional<std::size_t> rateAt;
    std::optional<std::size_t> burstAt;
    // Stops one short of the end so that a value follows each match. A repeated option overwrites
    // its index, so the last one counts.
    for (std::size_t i = 0; i + 1 < arguments.size() && arguments[i] != "-i"; ++i) {
        if (arguments[i] == "-readrate") {
            rateAt = i;
        } else if (arguments[i] == "-readrate_initial_burst") {
            burstAt = i;
        }
    }
    if (!burstAt || !rateAt) {
        return std::nullopt;
    }
    const auto rate = parseNumber(arguments[*rateAt + 1]);
    const auto burst = parseNumber(arguments[*burstAt + 1]);
    // If one option's name stands where the other's value should be, parsing fails here, so the
    // two pairs erased below never overlap.
    if (!rate || *rate <= 0 || !burst || *burst < 0) {
        return std::nullopt; // left to ffmpeg, which refuses what it cannot read
    }
    // The later pair is erased first, because erasing moves everything behind it. With the options
    // at 2 and 4, removing 4 and 5 leaves 2 and 3 where they were.
    const auto first = std::max(*rateAt, *burstAt);
    const auto second = std::min(*rateAt, *burstAt);
    arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(first),
                    arguments.begin() + static_cast<std::ptrdiff_t>(first + 2));
    arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(second),
                    arguments.begin() + static_cast<std::ptrdiff_t>(second + 2));
    return PacingRequest{*rate, *burst};
}

// Rounds up, so 0.4 ms left gives 1 and poll does not spin with a zero timeout just before the
// deadline. The cap of one minute keeps the value inside an int; waitFor() polls again if the
// deadline is further off.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    return static_cast<int>(
        std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60'000));
}

} // namespace

// ---- TSOutputPacer

TSOutputPacer::TSOutputPacer(double rate, double burstSeconds)
    : pacer_(burstSeconds, rate) {}

// Adds the step since the last PCR to the stream time and asks pacer_ when that time is due. The
// first PCR only anchors the clock at now. The subtraction wraps with the counter: with modulus M,
// going from M - 100 to 200 is a step of 300, while going back by 100 gives M - 100, more than
// half the range, and adds no time.
TSOutputPacer::Clock::time_point TSOutputPacer::dueTime(std::uint64_t pcr, Clock::time_point now) {
    pcr %= mpegts::PCR_MODULUS;
    if (!pacer_.anchored()) {
        pacer_.anchor(now);
    } else {
        const std::uint64_t step = (pcr + mpegts::PCR_MODULUS - lastPCR_) % mpegts::PCR_MODULUS;
        const double seconds = static_cast<double>(step) / static_cast<double>(mpegts::PCR_HZ);
        if (step <= mpegts::PCR_MODULUS / 2 && seconds <= maxPCRStepSeconds) {
            streamSeconds_ += seconds;
        }
    }
    // Taken over after a discontinuity too, so the next step is measured on the new timeline and
    // only the jump itself is left out.
    lastPCR_ = pcr;
    return *pacer_.dueTime(streamSeconds_);
}

// Gives the due time of the stream time reached so far, shifted by margin seconds, or nothing when
// pacer_ has none to give.
std::optional<TSOutputPacer::Clock::time_point> TSOutputPacer::endDueTime(double margin) const {
    const auto due = pacer_.dueTime(streamSeconds_);
    if (!due) {
        return std::nullopt;
    }
    return *due + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(margin));
}

std::optional<std::uint64_t> TSOutputPacer::packetPCR(std::span<const std::uint8_t> packet) {
    if (packet.size() < mpegts::TS_PACKET_SIZE || packet[0] != mpegts::TS_SYNC_BYTE) {
        return std::nullopt;
    }
    // Values 2 and 3 announce an adaptation field, the only place for a PCR. Without one, byte 4
    // is already payload and not a length.
    const unsigned adaptationControl = (packet[3] >> 4) & 0x3;
    if (adaptationControl != 2 && adaptationControl != 3) {
        return std::nullopt;
    }
    const std::size_t adaptationLength = packet[4];
    // Flags byte plus six PCR bytes, all inside the packet.
    if (adaptationLength < 1 + mpegts::PCR_FIELD_SIZE || adaptationLength > mpegts::TS_PACKET_SIZE - 5 ||
        (packet[5] & mpegts::AF_PCR) == 0) {
        return std::nullopt;
    }
    // The 33-bit base fills four bytes and the top bit of the fifth, whose lowest bit begins the
    // 9-bit extension. The base counts at 90 kHz and the result at 27 MHz, hence the factor 300:
    // base 90000 with extension 0 gives 27000000, one second.
    const std::uint64_t base = (std::uint64_t{packet[6]} << 25) | (std::uint64_t{packet[7]} << 17) |
                               (std::uint64_t{packet[8]} << 9) | (std::uint64_t{packet[9]} << 1) |
                               (std::uint64_t{packet[10]} >> 7);
    const std::uint64_t extension = ((std::uint64_t{packet[10]} & 0x1) << 8) | packet[11];
    return base * 300 + extension;
}

// ---- FFmpegChunkSource

FFmpegChunkSource::FFmpegChunkSource(const std::filesystem::path& executable,
                                     std::vector<std::string> arguments, FileDescriptor input) {
    // Has to come before argv is built, since it removes the options it takes over from arguments.
    if (const auto request = takePacingOptions(arguments)) {
        pacer_.emplace(request->rate, request->burstSeconds);
    }

    const auto fail = [](const std::string& what, int error) {
        throw StreamError("ffmpeg could not be started: " + what + ": " + std::strerror(error));
    };
    // Every descriptor ffmpeg needs is tried again after room was made when none was free.
    int retries = 0;

    // Close-on-exec keeps the pipes out of other programs this process may start meanwhile. The
    // copies made by adddup2 below do not carry the flag, so ffmpeg keeps those.
    int outPipe[2];
    while (::pipe2(outPipe, O_CLOEXEC) != 0) {
        if (!DescriptorRoom::madeRoomAfter(errno, retries)) {
            fail("no pipe", errno);
        }
    }
    FileDescriptor outRead(outPipe[0]);
    FileDescriptor outWrite(outPipe[1]);
    int errPipe[2];
    while (::pipe2(errPipe, O_CLOEXEC) != 0) {
        if (!DescriptorRoom::madeRoomAfter(errno, retries)) {
            fail("no pipe", errno);
        }
    }
    FileDescriptor errRead(errPipe[0]);
    FileDescriptor errWrite(errPipe[1]);
    FileDescriptor event;
    while (!(event = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))).valid()) {
        if (!DescriptorRoom::madeRoomAfter(errno, retries)) {
            fail("no event descriptor", errno);
        }
    }

    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(executable.string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The pointers lead into argv's strings, so argv must not change until posix_spawn has
    // returned.
    std::vector<char*> argvPointers;
    for (auto& argument : argv) {
        argvPointers.push_back(argument.data());
    }
    argvPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input.valid()) {
        posix_spawn_file_actions_adddup2(&actions, input.get(), STDIN_FILENO);
    } else {
        // Without an input ffmpeg reads an immediate end of file instead of sharing this process's
        // standard input.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    // Nothing else of ours: a connection, the listener or the discovery socket held by ffmpeg would
    // stay open after we closed them, until it exits.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The child starts with no blocked signals and default handlers, whatever this process's
    // threads have set up, so that SIGTERM and a closed pipe end it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The child opens its standard input in a copy of this process's descriptors.
    int spawnError = 0;
    // posix_spawn returns its error number rather than setting errno, so that number is what
    // decides about another try.
    do {
        spawnError =
            ::posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, argvPointers.data(), environ);
    } while (spawnError != 0 && DescriptorRoom::madeRoomAfter(spawnError, retries));
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        pid_ = -1;
        fail(argv[0], spawnError);
    }
    // From here on the child has to be reaped, by releaseChild() or by the reaper it hands over
    // to.
    childOwned_ = true;
    ChildProcesses::add(pid_, false);

    // Only the child keeps the writing ends, so the reading ends see the end once it is gone.
    input.reset();
    outWrite.reset();
    errWrite.reset();
    ::fcntl(outRead.get(), F_SETFL, ::fcntl(outRead.get(), F_GETFL) | O_NONBLOCK);
    ::fcntl(errRead.get(), F_SETFL, ::fcntl(errRead.get(), F_GETFL) | O_NONBLOCK);
    // The reading ends are non-blocking by now; drainStderr() relies on that to stop at EAGAIN
    // instead of hanging on an empty pipe.
    stdoutFd_ = std::move(outRead);
    stderrFd_ = std::move(errRead);
    cancelFd_ = std::move(event);
}

// Does nothing more if the source was cancelled before. A child still running goes to the reaper,
// so destruction does not wait for ffmpeg to exit.
FFmpegChunkSource::~FFmpegChunkSource() {
    cancel();
}

void FFmpegChunkSource::allowBurst(double seconds) {
    if (pacer_) {
        pacer_->allowBurst(seconds);
    }
}

// The flag is set before the event is written, so a thread woken by poll finds it set. Nothing
// reads the event back: the descriptor stays readable and ends the current poll as well as any
// later one.
void FFmpegChunkSource::cancel() {
    if (cancelled_.exchange(true)) {
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(cancelFd_.get(), &one, sizeof one);
    releaseChild(true);
}

// Reaps the child if it has ended; otherwise, with terminate set, passes it to the reaper.
// childLock_ lets this happen once even if cancel() and finish() run in different threads. Once
// childOwned_ is false, pid_ must no longer be signalled or waited for, as the number may be in
// use again.
void FFmpegChunkSource::releaseChild(bool terminate) {
    std::lock_guard guard(childLock_);
    if (!childOwned_) {
        return;
    }
    int status = 0;
    const pid_t r = ChildProcesses::reap(pid_, &status, WNOHANG);
    if (r == pid_) {
        // A status is stored only when the child is reaped here. After a handover or ECHILD,
        // finish() has none to report.
        exitStatus_ = status;
        childOwned_ = false;
        return;
    }
    if (r < 0 && errno == ECHILD) {
        childOwned_ = false;
        return;
    }
    if (terminate) {
        childOwned_ = false;
        childReaper().adopt(pid_);
    }
}

// Waits for output, the deadline or cancellation, and empties stderr along the way. That happens
// even when output is not watched, because a full error pipe would block ffmpeg.
FFmpegChunkSource::Wait FFmpegChunkSource::waitFor(bool watchOutput,
                                                   std::optional<Clock::time_point> deadline) {
    for (;;) {
        if (cancelled_.load()) {
            return Wait::cancelled;
        }
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = pollfd{cancelFd_.get(), POLLIN, 0};
        // An index of 3 means not polled: count is at most 3, so the comparisons with count below
        // fail and the unfilled entry is not looked at.
        const nfds_t outputIndex = watchOutput ? count : 3;
        if (watchOutput) {
            fds[count++] = pollfd{stdoutFd_.get(), POLLIN, 0};
        }
        const nfds_t errorIndex = stderrFd_.get() >= 0 ? count : 3;
        if (stderrFd_.get() >= 0) {
            fds[count++] = pollfd{stderrFd_.get(), POLLIN, 0};
        }
        const int timeout = deadline ? millisecondsUntil(*deadline) : -1;
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Wait::ready; // the read that follows reports the trouble
        }
        // Cancellation wins over output that became ready at the same time.
        if (fds[0].revents != 0 || cancelled_.load()) {
            return Wait::cancelled;
        }
        if (errorIndex < count && fds[errorIndex].revents != 0) {
            drainStderr();
        }
        if (outputIndex < count && fds[outputIndex].revents != 0) {
            return Wait::ready;
        }
        // Also reached after mere stderr activity. The clock decides, so messages from ffmpeg do
        // not extend the deadline.
        if (deadline && Clock::now() >= *deadline) {
            return Wait::timedOut;
        }
    }
}

void FFmpegChunkSource::drainStderr() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(stderrFd_.get(), buffer, sizeof buffer);
        if (n > 0) {
            stderrTail_.append(buffer, static_cast<std::size_t>(n));
            // Keeps the newest bytes: of 3000, the first 952 are dropped and 2048 stay.
            if (stderrTail_.size() > stderrTailLimit) {
                stderrTail_.erase(0, stderrTail_.size() - stderrTailLimit);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // At end of file or on a real error the descriptor is given up and waitFor() stops polling
        // it; a pipe whose writer is gone would otherwise wake every poll at once.
        if (n == 0 || errno != EAGAIN) {
            stderrFd_.reset();
        }
        return;
    }
}

// Appends one read of up to 64 KiB to pending_ and returns false once the output has ended. The
// buffer grows first and is then cut back to what arrived, so no filler bytes stay behind whatever
// the outcome.
bool FFmpegChunkSource::readOutput() {
    const std::size_t oldSize = pending_.size();
    pending_.resize(oldSize + readBlockSize);
    for (;;) {
        const ssize_t n = ::read(stdoutFd_.get(), pending_.data() + oldSize, readBlockSize);
        if (n > 0) {
            pending_.resize(oldSize + static_cast<std::size_t>(n));
            watchOutput(std::span<const std::uint8_t>(pending_).subspan(oldSize));
            return true;
        }
        pending_.resize(oldSize);
        if (n < 0 && errno == EINTR) {
            pending_.resize(oldSize + readBlockSize);
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return true; // nothing after all; the caller waits again
        }
        if (n < 0) {
            // A broken pipe read ends the output like its end does.
            streamLog().warn("Reading ffmpeg's output failed: {}", std::strerror(errno));
        }
        return false;
    }
}

// Looks for the first picture across reads, which may end anywhere in a packet: partialPacket_
// carries the unfinished one over to the next call. The first byte of the output decides whether
// it is a transport stream at all. Once a picture was seen, nothing more is examined.
void FFmpegChunkSource::watchOutput(std::span<const std::uint8_t> bytes) {
    using namespace mpegts;
    if (!transportStream_ && !bytes.empty()) {
        transportStream_ = bytes.front() == TS_SYNC_BYTE;
    }
    if (!transportStream_.value_or(false) || pictureSeen_) {
        return;
    }
    for (const std::uint8_t byte : bytes) {
        if (partialPacket_.empty() && byte != TS_SYNC_BYTE) {
            continue; // out of step with the packet grid: on to the next sync byte
        }
        partialPacket_.push_back(byte);
        if (partialPacket_.size() < TS_PACKET_SIZE) {
            continue;
        }
        const std::span<const std::uint8_t> packet(partialPacket_);
        const std::uint8_t control = packet[3] & TS_ADAPTATION_CONTROL_MASK;
        // An adaptation field pushes the payload back by its length byte and that many bytes more:
        // a length of 7 puts it at 4 + 1 + 7 = 12.
        std::size_t payloadAt = TS_HEADER_SIZE;
        if (control & TS_ADAPTATION_ONLY) {
            payloadAt += 1 + std::size_t{packet[4]};
        }
        // A PES starts with the prefix 00 00 01 and its stream id (pictures: 0xE0 to 0xEF); a table
        // section with its pointer field and table id, never 00 00 01.
        if ((packet[1] & TS_PAYLOAD_UNIT_START) && (control & TS_HAS_PAYLOAD) &&
            payloadAt + 4 <= TS_PACKET_SIZE && packet[payloadAt] == 0 && packet[payloadAt + 1] == 0 &&
            packet[payloadAt + 2] == 1) {
            // Set for sound as well, which lets finish() tell a stream without pictures from one
            // that holds only tables.
            elementarySeen_ = true;
            pictureSeen_ = (packet[payloadAt + 3] & 0xF0) == STREAM_ID_VIDEO;
        }
        partialPacket_.clear();
        if (pictureSeen_) {
            partialPacket_.shrink_to_fit();
            return;
        }
    }
}

// A transport stream without a picture so far waits until pending_ has grown to pictureWaitLimit.
// Output in another format is not held back.
bool FFmpegChunkSource::outputMayLeave() const {
    return pictureSeen_ || !transportStream_.value_or(false) || pending_.size() >= pictureWaitLimit;
}

// Swapping hands over the whole buffer without a copy. produced_ counts only bytes that have left,
// so bytes held back do not show in it.
Chunk FFmpegChunkSource::takePending(std::size_t count) {
    count = std::min(count, pending_.size());
    Chunk block;
    if (count == pending_.size()) {
        block.swap(pending_);
    } else {
        block.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    }
    produced_ += block.size();
    return block;
}

std::optional<Chunk> FFmpegChunkSource::nextChunk() {
    if (cancelled_.load()) {
        return std::nullopt;
    }
    return pacer_ ? nextPaced() : nextUnpaced();
}

std::optional<Chunk> FFmpegChunkSource::nextUnpaced() {
    for (;;) {
        if (!pending_.empty() && outputMayLeave()) {
            return takePending(pending_.size());
        }
        // Bytes still held back at this point are left to finish(), which either returns them or
        // throws.
        if (outputEnded_) {
            return finish();
        }
        if (!awaitOutput()) {
            return std::nullopt;
        }
        outputEnded_ = !readOutput();
    }
}

bool FFmpegChunkSource::awaitOutput() {
    // The limit starts anew with each wait, so it measures silence and not the total running time.
    switch (waitFor(true, Clock::now() + silenceLimit_)) {
    case Wait::ready:
        return true;
    case Wait::cancelled:
        return false;
    case Wait::timedOut:
        break;
    }
    // Stops the child before throwing; later nextChunk() calls then return nothing.
    cancel();
    throw StreamError(
        fmt::format("ffmpeg wrote nothing for {:g} s, and was stopped (its input may not answer)",
                    std::chrono::duration<double>(silenceLimit_).count()));
}

// pending_ begins with cleared_ bytes that may leave, followed by the held packet if heldUntil_ is
// set. Each round clears packets until one carries a PCR that is not due yet, returns what was
// cleared, and waits only when there is nothing to return. While a packet is held stdout is not
// read, so the pipe fills up and slows ffmpeg down.
std::optional<Chunk> FFmpegChunkSource::nextPaced() {
    constexpr auto packetSize = mpegts::TS_PACKET_SIZE;
    for (;;) {
        if (cancelled_.load()) {
            return std::nullopt;
        }
        const auto now = Clock::now();
        if (heldUntil_ && now >= *heldUntil_) {
            cleared_ += packetSize; // the held packet is due now
            heldUntil_.reset();
        }
        while (!heldUntil_ && cleared_ + packetSize <= pending_.size() && outputMayLeave()) {
            if (pending_[cleared_] != mpegts::TS_SYNC_BYTE) {
                // Out of step with the packet grid: pass bytes up to the next sync byte as they are.
                const auto next = std::find(pending_.begin() + static_cast<std::ptrdiff_t>(cleared_) + 1,
                                            pending_.end(), mpegts::TS_SYNC_BYTE);
                // If no sync byte follows, this is the end of pending_ and all of it is cleared.
                cleared_ = static_cast<std::size_t>(next - pending_.begin());
                continue;
            }
            const auto packet = std::span<const std::uint8_t>(pending_).subspan(cleared_, packetSize);
            if (const auto pcr = TSOutputPacer::packetPCR(packet)) {
                const auto due = pacer_->dueTime(*pcr, now);
                if (due > now) {
                    heldUntil_ = due;
                    break;
                }
            }
            cleared_ += packetSize;
        }
        if (cleared_ > 0) {
            const auto count = cleared_;
            // takePending() cuts these bytes off the front, so counting restarts at 0, which is
            // also where a held packet now lies.
            cleared_ = 0;
            return takePending(count);
        }
        if (heldUntil_) {
            if (waitFor(false, *heldUntil_) == Wait::cancelled) {
                return std::nullopt;
            }
            continue;
        }
        if (outputEnded_) {
            // A trailing piece shorter than a packet goes out as it is.
            if (!pending_.empty() && outputMayLeave()) {
                return takePending(pending_.size());
            }
            auto end = finish(); // throws when ffmpeg gave nothing, or an error before any picture
            if (end) {
                return end; // sound without pictures, held back until now
            }
            // ffmpeg may finish well ahead of the paced output, so the end is announced only when
            // the last stream time is due, shifted by endMargin.
            if (const auto due = pacer_->endDueTime(endMargin); due && !cancelled_.load()) {
                waitFor(false, *due);
            }
            return end;
        }
        if (!awaitOutput()) {
            return std::nullopt;
        }
        outputEnded_ = !readOutput();
    }
}

std::optional<Chunk> FFmpegChunkSource::finish() {
    // The output has ended: give the child a moment to exit so its status can be told.
    const auto deadline = Clock::now() + exitWaitAfterOutput;
    for (;;) {
        releaseChild(false);
        {
            std::lock_guard guard(childLock_);
            if (!childOwned_) {
                break;
            }
        }
        // The child closed its output but lingers on. The reaper takes it, and its exit status
        // stays unknown.
        if (Clock::now() >= deadline) {
            releaseChild(true);
            break;
        }
        // Waits on the cancel event for the 10 ms between two checks, so cancelling cuts the pause
        // short.
        pollfd fd{cancelFd_.get(), POLLIN, 0};
        if (::poll(&fd, 1, 10) > 0 || cancelled_.load()) {
            return std::nullopt;
        }
    }
    if (cancelled_.load()) {
        return std::nullopt;
    }

    // Picks up what ffmpeg wrote just before it exited, which the last waitFor() may not have
    // seen.
    if (stderrFd_.get() >= 0) {
        drainStderr();
    }
    std::optional<int> exitStatus;
    {
        std::lock_guard guard(childLock_);
        exitStatus = exitStatus_;
    }
    // An unknown status does not count as an error.
    const bool exitedWithError = exitStatus && !(WIFEXITED(*exitStatus) && WEXITSTATUS(*exitStatus) == 0);
    const std::string status = exitStatus ? describeStatus(*exitStatus) : "it closed its output";
    // With "-loglevel error", what ffmpeg wrote last is the error that ended it.
    std::string lastLine = stderrTail_;
    // Trailing line ends go first, or the last line would come out empty: "a\nb\n" becomes "a\nb"
    // and then "b".
    while (!lastLine.empty() && std::isspace(static_cast<unsigned char>(lastLine.back()))) {
        lastLine.pop_back();
    }
    if (const auto lineStart = lastLine.find_last_of("\r\n"); lineStart != std::string::npos) {
        lastLine.erase(0, lineStart + 1);
    }
    const auto withLastLine = [&](std::string message) {
        return lastLine.empty() ? message : message + ": " + lastLine;
    };

    // Tables alone are no output: the item never played.
    const bool transportStream = transportStream_.value_or(false);
    if ((produced_.load() == 0 && pending_.empty()) || (transportStream && !elementarySeen_)) {
        throw StreamError(withLastLine("ffmpeg ended without output (" + status + ")"));
    }
    if (exitedWithError && transportStream && !pictureSeen_) {
        throw StreamError(withLastLine("ffmpeg ended before its first picture (" + status + ")"));
    }
    if (exitedWithError) {
        streamLog().warn("{}", withLastLine("ffmpeg ended with " + status));
    }
    // Reached with bytes left when the stream ended without a picture and without an exit error.
    // The next call finds pending_ empty and returns nothing.
    if (!pending_.empty()) {
        return takePending(pending_.size());
    }
    return std::nullopt;
}

} // namespace ondaro
