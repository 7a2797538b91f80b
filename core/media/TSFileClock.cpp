#include "core/media/TSFileClock.h"

#include "core/common/DescriptorRoom.h"
#include "core/common/FileDescriptor.h"
#include "core/media/MPEGTS.h"
#include "core/media/TSProgramMap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

namespace ondaro {

using namespace mpegts;

namespace {

constexpr std::size_t syncRun = 4; // sync bytes in a row that make a pattern
constexpr std::size_t syncSearchTail = 592;
constexpr std::size_t pcrLastByte = 11;        // the extension's low byte
constexpr std::uint8_t pcrMinimumAFLength = 7; // flags and the PCR

// A sample reads this much first, twice as much each time after up to mostSampleRead, until it
// finds a PCR or has looked through sampleSearchBytes.
constexpr std::size_t firstSampleRead = 64u << 10;
constexpr std::size_t mostSampleRead = 1u << 20;
constexpr std::uint64_t sampleSearchBytes = 8u << 20;
// Reads of a whole stretch of the file go this much at a time.
constexpr std::size_t wholeReadBlock = 1u << 20;
// An interval between samples this small is read whole to find the break in it, and one whose
// middle shows no PCR is, up to the larger size.
constexpr std::uint64_t intervalReadBytes = 512u << 10;
constexpr std::uint64_t mostIntervalReadBytes = 16u << 20;
// Samples whose PCRs step this many times further or less far than their bytes make likely at
// the file's usual rate (and a second or more off it) are looked into: a bit rate varies less.
constexpr double unlikelyRatio = 4.0;
constexpr std::int64_t unlikelyTicks = static_cast<std::int64_t>(CLOCK_HZ);
// Within a stretch, points of the line closer than this to the one before give way to the next.
constexpr double thinnedSeconds = 1.0;
// The most points a line holds: a file whose clock breaks more often is not told of further.
constexpr std::size_t mostPoints = std::size_t{1} << 17;
// The end of the file read first for its last PCR.
constexpr std::uint64_t firstTailRead = 256u << 10;
// The file's head, read for its sync pattern and its programme.
constexpr std::size_t headBytes = 2'000'000;

std::uint16_t pidOf(std::span<const std::uint8_t> packet) {
    return static_cast<std::uint16_t>(((packet[1] & TS_PID_HIGH_MASK) << 8) | packet[2]);
}

// A PCR base (90 kHz) where its packet lies.
struct PCRAt {
    std::uint64_t at = 0;
    std::uint64_t base = 0;
};

class Surveyor {
public:
    Surveyor(const TSFileClock::ReadAt& read, const TSFileClock::File& file,
             const TSFileClock::SurveyOptions& options)
        : read_(read)
        , file_(file)
        , options_(options)
        , pcrPID_(file.pcrPID) {}

    TSFileClock::Survey run() {
        if (file_.size <= options_.wholeReadBytes) {
            appendAll(0, file_.size);
            return std::move(survey_);
        }
        std::vector<PCRAt> samples;
        for (std::size_t i = 0; i < options_.samples; ++i) {
            const std::uint64_t position = file_.size / options_.samples * i;
            if (!samples.empty() && position <= samples.back().at) {
                continue;
            }
            if (const auto found = pcrAfter(position, file_.size)) {
                if (samples.empty() || found->at > samples.back().at) {
                    samples.push_back(*found);
                }
            }
        }
        if (const auto tail = lastPCR(); tail && (samples.empty() || tail->at > samples.back().at)) {
            samples.push_back(*tail);
        }
        if (samples.empty()) {
            return {};
        }
        rate_ = usualRate(samples);
        append(samples.front(), false);
        for (std::size_t i = 1; i < samples.size() && !full(); ++i) {
            resolve(samples[i - 1], samples[i]);
        }
        if (unclear_ && options_.readWholeWhenUnclear) {
            survey_ = {};
            last_.reset();
            neighbourStep_.reset();
            unclear_ = false;
            appendAll(0, file_.size);
        }
        return std::move(survey_);
    }

private:
    // Ticks per byte over most of the file: the median over the samples whose PCR rises.
    static double usualRate(const std::vector<PCRAt>& samples) {
        std::vector<double> rates;
        for (std::size_t i = 1; i < samples.size(); ++i) {
            const std::int64_t step = timestampStep(samples[i].base, samples[i - 1].base);
            if (step > 0) {
                rates.push_back(static_cast<double>(step) /
                                static_cast<double>(samples[i].at - samples[i - 1].at));
            }
        }
        if (rates.empty()) {
            return 0;
        }
        std::nth_element(rates.begin(), rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2),
                         rates.end());
        return rates[rates.size() / 2];
    }

    // Whether the PCRs of two samples `bytes` apart may not lie on one clock.
    bool unlikely(std::int64_t step, std::uint64_t bytes) const {
        if (step < -TSFileClock::longestStepBack) {
            return true;
        }
        if (rate_ <= 0) {
            return false;
        }
        const double expected = rate_ * static_cast<double>(bytes);
        const auto ticks = static_cast<double>(step);
        return ticks > expected * unlikelyRatio + static_cast<double>(unlikelyTicks) ||
               ticks < expected / unlikelyRatio - static_cast<double>(unlikelyTicks);
    }

    // Appends the PCRs after `a` up to `b` (a sample each), finding the breaks between them.
    void resolve(const PCRAt& a, const PCRAt& b) {
        if (full()) {
            return;
        }
        const std::int64_t step = timestampStep(b.base, a.base);
        const std::uint64_t bytes = b.at - a.at;
        if (!unlikely(step, bytes)) {
            append(b, false);
            return;
        }
        if (bytes <= intervalReadBytes) {
            appendBetween(a, b);
            return;
        }
        const auto middle = outOfReads() ? std::nullopt : pcrAfter(a.at + bytes / 2, b.at);
        if (!middle || middle->at >= b.at) {
            appendBetween(a, b);
            return;
        }
        resolve(a, *middle);
        resolve(*middle, b);
    }

    // The PCRs read between `a` and `b`, or `b` alone where they cannot be read.
    void appendBetween(const PCRAt& a, const PCRAt& b) {
        const std::uint64_t bytes = b.at - a.at;
        if (outOfReads() || bytes > mostIntervalReadBytes) {
            unclear_ = true;
            append(b, TSFileClock::breaksClock(timestampStep(b.base, a.base)));
            return;
        }
        appendAll(a.at + 1, b.at + 1);
        if (!full() && (!last_ || last_->at != b.at)) {
            appendNeighbour(b);
        }
    }

    // The PCRs of [from, to), each one after the one before, as long as the line has room.
    void appendAll(std::uint64_t from, std::uint64_t to) {
        eachPCRIn(from, to, [&](const PCRAt& pcr) {
            appendNeighbour(pcr);
            return !full();
        });
    }

    // A line of as many points as a file's stretches could need: what lies past them is unclear.
    bool full() {
        if (survey_.points.size() < mostPoints) {
            return false;
        }
        unclear_ = true;
        return true;
    }

    void appendNeighbour(const PCRAt& pcr) {
        if (last_ && pcr.at <= last_->at) {
            return;
        }
        const bool breaks = last_ && TSFileClock::breaksClock(timestampStep(pcr.base, last_->base));
        const std::optional<PCRAt> before = last_;
        append(pcr, breaks);
        if (before && !breaks) {
            neighbourStep_ = static_cast<double>(timestampStep(pcr.base, before->base)) / CLOCK_HZ;
        }
    }

    // `pcr` goes on the line after the last point: as far on as its clock says, or after a break
    // as far as one step between neighbouring PCRs.
    void append(const PCRAt& pcr, bool breaks) {
        TSFileClock::Point point{pcr.at, 0, breaks};
        if (last_) {
            const double gap = breaks
                                   ? std::clamp(neighbourStep_.value_or(0.0), 0.0,
                                                static_cast<double>(TSFileClock::longestStepBack) / CLOCK_HZ)
                                   : static_cast<double>(timestampStep(pcr.base, last_->base)) / CLOCK_HZ;
            point.seconds = survey_.points.back().seconds + std::max(gap, 0.0);
        }
        survey_.breaks += breaks ? 1 : 0;
        // Within a stretch, a point a second on from the one before is as good as all between.
        auto& points = survey_.points;
        if (!breaks && points.size() >= 2 && !points.back().startsStretch &&
            point.seconds - points[points.size() - 2].seconds < thinnedSeconds) {
            points.back() = point;
        } else {
            points.push_back(point);
        }
        last_ = pcr;
    }

    bool outOfReads() const { return reads_ >= options_.maxReads; }

    std::size_t readAt(std::uint64_t position, std::span<std::uint8_t> into) {
        ++reads_;
        return read_(position, into);
    }

    // Walks the packets of `bytes` (read at file position `base`), calling `take` with each PCR of
    // the clock's PID until it returns false; returns how many bytes were done with: where the
    // first slot that did not fit begins.
    template <typename Take>
    std::size_t walk(std::span<const std::uint8_t> bytes, std::uint64_t base, Take&& take) {
        const std::array<std::size_t, 1> strides{file_.sync.stride};
        const std::size_t syncOffset = file_.sync.stride - TS_PACKET_SIZE;
        // The next sync byte from `slot` on, past bytes that are no packet (damage, or a block
        // that starts inside one).
        const auto realign = [&](std::size_t slot) -> std::optional<std::size_t> {
            for (; slot < bytes.size() && bytes.size() - slot >= TSFileClock::minimumSyncBytes;
                 slot += TSFileClock::lastSyncSearchStart + 1) {
                if (const auto found = TSFileClock::detectSync(bytes.subspan(slot), strides)) {
                    return slot + found->offset + found->syncOffset;
                }
            }
            return std::nullopt;
        };
        // Too little left to tell: the next read takes it up with what follows.
        const std::size_t undecided = bytes.size() > TSFileClock::minimumSyncBytes
                                          ? bytes.size() - TSFileClock::minimumSyncBytes + 1
                                          : bytes.size();
        auto at = realign(0);
        while (at && *at < bytes.size() && bytes.size() - *at >= TS_PACKET_SIZE) {
            if (bytes[*at] != TS_SYNC_BYTE) {
                at = realign(*at - syncOffset);
                if (!at) {
                    return undecided;
                }
                continue;
            }
            if (const auto pcr = TSFileClock::packetPCR(bytes, *at)) {
                const std::uint16_t pid = pidOf(bytes.subspan(*at));
                if (!pcrPID_) {
                    pcrPID_ = pid;
                }
                if (pid == *pcrPID_ && !take(PCRAt{base + *at, *pcr / PCR_EXTENSION_DIVISOR})) {
                    return bytes.size();
                }
            }
            *at += file_.sync.stride;
        }
        return at ? *at - syncOffset : undecided;
    }

    // The file's last PCR, looked for in a stretch of its end four times longer each time.
    std::optional<PCRAt> lastPCR() {
        for (std::uint64_t span = firstTailRead;; span *= 4) {
            const std::uint64_t from = file_.size > span ? file_.size - span : 0;
            std::optional<PCRAt> last;
            eachPCRIn(from, file_.size, [&](const PCRAt& pcr) {
                last = pcr;
                return true;
            });
            if (last || from == 0 || span >= headBytes) {
                return last;
            }
        }
    }

    // Hands `each` every PCR whose packet starts in [from, to), until it returns false.
    template <typename Each>
    void eachPCRIn(std::uint64_t from, std::uint64_t to, Each&& each) {
        std::vector<std::uint8_t> block;
        to = std::min(to, file_.size);
        for (std::uint64_t position = from; position < to;) {
            const std::uint64_t want =
                std::min<std::uint64_t>(wholeReadBlock, to - position + TS_PACKET_SIZE + file_.sync.stride);
            block.resize(static_cast<std::size_t>(want));
            block.resize(readAt(position, block));
            if (block.size() < TS_PACKET_SIZE) {
                break;
            }
            bool more = true;
            const std::size_t used = walk(block, position, [&](const PCRAt& pcr) {
                more = pcr.at < to && each(pcr);
                return more;
            });
            if (!more || (block.size() < want && used >= block.size())) {
                break; // done, or the file's end
            }
            position += std::max<std::size_t>(used, 1);
        }
    }

    // The first PCR whose packet starts at or after `from` and before `to`.
    std::optional<PCRAt> pcrAfter(std::uint64_t from, std::uint64_t to) {
        std::vector<std::uint8_t> block;
        std::size_t size = firstSampleRead;
        const std::uint64_t end = std::min({to, file_.size, from + sampleSearchBytes});
        for (std::uint64_t position = from; position < end && !outOfReads();) {
            block.resize(static_cast<std::size_t>(
                std::min<std::uint64_t>(size, end - position + TS_PACKET_SIZE + file_.sync.stride)));
            block.resize(readAt(position, block));
            if (block.size() < TS_PACKET_SIZE) {
                return std::nullopt;
            }
            std::optional<PCRAt> first;
            const std::size_t used = walk(block, position, [&](const PCRAt& pcr) {
                if (pcr.at < end) {
                    first = pcr;
                }
                return false;
            });
            if (first) {
                return first;
            }
            position += std::max<std::size_t>(used, 1);
            size = std::min(size * 2, mostSampleRead);
        }
        return std::nullopt;
    }

    const TSFileClock::ReadAt& read_;
    const TSFileClock::File& file_;
    const TSFileClock::SurveyOptions& options_;
    std::optional<std::uint16_t> pcrPID_;
    TSFileClock::Survey survey_;
    std::optional<PCRAt> last_;
    std::optional<double> neighbourStep_;
    double rate_ = 0;
    std::size_t reads_ = 0;
    bool unclear_ = false;
};

} // namespace

std::optional<TSFileClock::Sync> TSFileClock::detectSync(std::span<const std::uint8_t> bytes,
                                                         std::span<const std::size_t> strides) {
    if (bytes.size() < minimumSyncBytes) {
        return std::nullopt;
    }
    const std::size_t limit =
        std::min(bytes.size() > syncSearchTail ? bytes.size() - syncSearchTail : 0, lastSyncSearchStart);
    for (std::size_t i = 0; i <= limit; ++i) {
        for (const std::size_t stride : strides) {
            if (stride < TS_PACKET_SIZE) {
                continue;
            }
            const std::size_t syncOffset = stride - TS_PACKET_SIZE;
            bool match = true;
            for (std::size_t k = 0; k < syncRun && match; ++k) {
                const std::size_t at = i + syncOffset + k * stride;
                match = at < bytes.size() && bytes[at] == TS_SYNC_BYTE;
            }
            if (match) {
                return Sync{i, stride, syncOffset};
            }
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> TSFileClock::packetPCR(std::span<const std::uint8_t> bytes, std::size_t at) {
    if (at >= bytes.size() || bytes.size() - at <= pcrLastByte) {
        return std::nullopt;
    }
    const auto p = bytes.subspan(at);
    if (p[0] != TS_SYNC_BYTE || !(p[3] & TS_ADAPTATION_ONLY) || p[4] < pcrMinimumAFLength ||
        !(p[5] & AF_PCR)) {
        return std::nullopt;
    }
    const std::uint64_t base = (std::uint64_t{p[6]} << 25) | (std::uint64_t{p[7]} << 17) |
                               (std::uint64_t{p[8]} << 9) | (std::uint64_t{p[9]} << 1) | (p[10] >> 7);
    const std::uint64_t extension = (std::uint64_t{p[10]} & 1) << 8 | p[pcrLastByte];
    return base * PCR_EXTENSION_DIVISOR + extension;
}

std::optional<std::uint64_t> TSFileClock::firstPCR(std::span<const std::uint8_t> bytes, std::size_t stride,
                                                   std::optional<std::uint16_t> pid) {
    for (std::size_t at = 0; at < bytes.size() && bytes.size() - at >= TS_PACKET_SIZE; ++at) {
        const auto pcr = packetPCR(bytes, at);
        if (!pcr || (pid && pidOf(bytes.subspan(at)) != *pid)) {
            continue;
        }
        // A 0x47 inside a payload may look like a packet; a real one has a neighbour.
        if (bytes.size() - at > stride && bytes[at + stride] != TS_SYNC_BYTE) {
            continue;
        }
        return pcr;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> TSFileClock::lastPCR(std::span<const std::uint8_t> bytes, std::size_t stride,
                                                  std::optional<std::uint16_t> pid) {
    const std::array<std::size_t, 1> strides{stride};
    const auto sync = detectSync(bytes, strides);
    if (!sync) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> last;
    std::size_t at = sync->offset + sync->syncOffset;
    while (at < bytes.size() && bytes.size() - at >= TS_PACKET_SIZE) {
        if (bytes[at] != TS_SYNC_BYTE) {
            // Damage: the packets after it may lie at another phase, and the last PCR with them.
            const std::size_t slot = at - sync->syncOffset;
            const auto found = detectSync(bytes.subspan(slot), strides);
            at = found ? slot + found->offset + found->syncOffset : at + lastSyncSearchStart + 1;
            continue;
        }
        if (const auto pcr = packetPCR(bytes, at); pcr && (!pid || pidOf(bytes.subspan(at)) == *pid)) {
            last = pcr;
        }
        at += stride;
    }
    return last;
}

TSFileClock::Survey TSFileClock::survey(const ReadAt& read, const File& file, const SurveyOptions& options) {
    if (file.sync.stride < TS_PACKET_SIZE) {
        return {};
    }
    SurveyOptions bounded = options;
    bounded.samples = std::max<std::size_t>(bounded.samples, 2);
    return Surveyor(read, file, bounded).run();
}

std::optional<std::uint64_t> TSFileClock::Survey::positionAt(double seconds) const {
    if (points.size() < 2 || !(seconds >= 0) || seconds > points.back().seconds) {
        return std::nullopt;
    }
    const auto next =
        std::lower_bound(points.begin(), points.end(), seconds,
                         [](const Point& point, double value) { return point.seconds < value; });
    if (next == points.begin() || next->startsStretch) {
        return next->at; // the stretch starts there
    }
    const Point& before = *(next - 1);
    const double share = (seconds - before.seconds) / (next->seconds - before.seconds);
    return before.at + static_cast<std::uint64_t>(share * static_cast<double>(next->at - before.at));
}

std::optional<double> TSFileClock::Survey::secondsAt(std::uint64_t at) const {
    if (points.size() < 2) {
        return std::nullopt;
    }
    const auto next =
        std::lower_bound(points.begin(), points.end(), at,
                         [](const Point& point, std::uint64_t value) { return point.at < value; });
    if (next == points.end()) {
        return points.back().seconds;
    }
    if (next == points.begin() || next->startsStretch || next->at == at) {
        return next->seconds;
    }
    const Point& before = *(next - 1);
    const double share = static_cast<double>(at - before.at) / static_cast<double>(next->at - before.at);
    return before.seconds + share * (next->seconds - before.seconds);
}

std::optional<double> TSFileClock::brokenClockSeconds(const std::filesystem::path& path) {
    FileDescriptor file(DescriptorRoom::openItemFile(path.c_str()));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0) {
        return std::nullopt;
    }
    const ReadAt read = [&](std::uint64_t position, std::span<std::uint8_t> into) {
        std::size_t done = 0;
        while (done < into.size()) {
            const ssize_t n = ::pread(file.get(), into.data() + done, into.size() - done,
                                      static_cast<off_t>(position + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw std::runtime_error("unreadable");
            }
            if (n == 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return done;
    };
    try {
        File layout;
        layout.size = static_cast<std::uint64_t>(info.st_size);
        std::vector<std::uint8_t> head(std::min<std::uint64_t>(layout.size, headBytes));
        head.resize(read(0, head));
        const std::array<std::size_t, 2> strides{TS_PACKET_SIZE, M2TS_PACKET_SIZE};
        const auto sync = detectSync(head, strides);
        if (!sync) {
            return std::nullopt;
        }
        layout.sync = *sync;
        if (const auto map = TSProgramMap::find(head, sync->offset + sync->syncOffset, sync->stride);
            map && map->pcrPID != PID_NULL) {
            layout.pcrPID = map->pcrPID;
        }
        const Survey found = survey(read, layout);
        if (found.breaks == 0 || found.seconds() <= 0) {
            return std::nullopt;
        }
        return found.seconds();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace ondaro
