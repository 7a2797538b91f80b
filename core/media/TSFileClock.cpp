#include "core/media/TSFileClock.h"

#include "core/common/FileDescriptor.h"
#include "core/common/ItemFile.h"
#include "core/media/MPEGTS.h"
#include "core/media/TSProgramMap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ondaro {

using namespace mpegts;

namespace {

constexpr std::size_t syncRun = 4; // sync bytes in a row that make a pattern
constexpr std::size_t syncSearchTail = 592;
constexpr std::size_t pcrLastByte = 11;        // the extension's low byte
constexpr std::uint8_t pcrMinimumAFLength = 7; // flags and the PCR

// A sample reads this much first, twice as much each time after up to mostSampleRead, until it
// finds a PCR or has spent its share.
constexpr std::size_t firstSampleRead = 32u << 10;
constexpr std::size_t mostSampleRead = 1u << 20;
// Reads of a whole stretch of the file go this much at a time.
constexpr std::size_t wholeReadBlock = 1u << 20;
// An interval whose unread bytes come to no more than this is read whole to find the break in it;
// a longer one is sampled in the middle of its longest unread stretch.
constexpr std::uint64_t intervalReadBytes = 256u << 10;
// Where the end of the file shows no PCR, it is looked into four times further back each time, up
// to this far from the end.
constexpr std::uint64_t lastPCRSearchBytes = 2u << 20;
// Samples lie in even slots, each at a place within its slot that a hash of its number picks: the
// spaces between them vary without a pattern, so no period of the file meets them at phases that
// follow one another, and the same file is always sampled at the same places.
double placeInSlot(std::uint64_t slot) {
    std::uint64_t z = (slot + 1) * 0x9E3779B97F4A7C15ull; // splitmix64
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / static_cast<double>(std::uint64_t{1} << 53);
}
// Samples whose PCR steps back, or leaps this many times further than their bytes make likely
// and a minute more, show that the file's clock breaks: no bit rate varies so much.
constexpr double leapRatio = 8.0;
constexpr std::int64_t leapTicks = 60 * static_cast<std::int64_t>(CLOCK_HZ);
// In a file whose clock breaks, samples whose PCRs step this many times further or less far than
// their bytes make likely (and a second further, or a tenth less far) are looked into too: a
// period of the file, or a stretch that joins it, may lie between them.
constexpr double unlikelyRatio = 4.0;
constexpr std::int64_t unlikelyAheadTicks = static_cast<std::int64_t>(CLOCK_HZ);
constexpr std::int64_t unlikelyBehindTicks = static_cast<std::int64_t>(CLOCK_HZ) / 10;
// What the bytes between two samples make likely is told by the rate of the PCRs read around
// them where they span this much, else by the file's: a file's rate may vary many times over
// (a still picture after a busy one), and where it is low its PCRs lie close.
constexpr std::uint64_t localRateBytes = 32u << 10;
// Within a stretch, PCRs closer than this to the point before the last give way to the next.
constexpr std::int64_t thinnedTicks = static_cast<std::int64_t>(CLOCK_HZ);
// The most points the survey keeps: a file whose clock breaks more often is not told of further.
constexpr std::size_t mostPoints = std::size_t{1} << 17;

std::uint16_t pidOf(std::span<const std::uint8_t> packet) {
    return static_cast<std::uint16_t>(((packet[1] & TS_PID_HIGH_MASK) << 8) | packet[2]);
}

// A PCR base (90 kHz) where its packet lies.
struct PCRAt {
    std::uint64_t at = 0;
    std::uint64_t base = 0;
};

// A PCR kept, and whether the clock breaks between it and the PCR before it in the file (read
// with it, so its neighbour).
struct Known {
    std::uint64_t at = 0;
    std::uint64_t base = 0;
    bool breaks = false;
};

// Ticks that neighbouring PCRs on one clock step over their bytes.
struct Pace {
    std::int64_t ticks = 0;
    std::uint64_t bytes = 0;
    std::uint64_t steps = 0;

    void add(std::int64_t stepTicks, std::uint64_t stepBytes) {
        ticks += stepTicks;
        bytes += stepBytes;
        ++steps;
    }
    void add(const Pace& other) {
        ticks += other.ticks;
        bytes += other.bytes;
        steps += other.steps;
    }
    // Ticks per byte; 0 where nothing tells.
    double rate() const {
        return bytes > 0 && ticks > 0 ? static_cast<double>(ticks) / static_cast<double>(bytes) : 0;
    }
};

// Bytes read, in one go or in several that touch: every packet that starts in [from, to) was
// walked, and these are its PCRs, a point a second kept within a stretch, and their pace.
struct Run {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::vector<Known> pcrs;
    Pace pace;
};

// What the PCRs of two samples with unread bytes between them say of the clock there.
enum class Interval { likely, unlikely, breaks };

class Surveyor {
public:
    Surveyor(const TSFileClock::ReadAt& read, const TSFileClock::File& file,
             const TSFileClock::SurveyOptions& options)
        : read_(read)
        , file_(file)
        , options_(options)
        , pcrPID_(file.pcrPID) {}

    TSFileClock::Survey run() {
        readEdges();
        sample();
        dense_ = denseBreaks();
        if (knownToBreak()) {
            lookIntoIntervals();
        }
        return line();
    }

private:
    // The file's first and last bytes, whole; the whole file where they meet.
    void readEdges() {
        const std::uint64_t size = file_.size;
        const std::uint64_t edge = std::max<std::uint64_t>(options_.edgeBytes, TSFileClock::minimumSyncBytes);
        std::uint64_t headEnd = 0;
        const auto done = [&](std::uint64_t tailStart) {
            headEnd_ = std::min(headEnd, size);
            tailStart_ = std::max(tailStart, headEnd_);
            edgeBytesRead_ = bytesRead_;
        };
        if (!file_.head.empty()) {
            Run head;
            headEnd = scan(
                file_.head.first(static_cast<std::size_t>(std::min<std::uint64_t>(file_.head.size(), size))),
                0, size, head);
            head.to = headEnd;
            insert(std::move(head));
        } else {
            headEnd = readRun(0, size <= 2 * edge ? size : edge, false, size);
        }
        if (headEnd >= size) {
            done(size);
            return;
        }
        std::uint64_t tailFrom = size - std::min(size, edge);
        if (!file_.tail.empty() && file_.tail.size() <= size) {
            const std::uint64_t tailAt = size - file_.tail.size();
            tailFrom = std::max(tailAt, headEnd);
            Run tail{tailFrom, size, {}, {}};
            scan(file_.tail.subspan(static_cast<std::size_t>(tailFrom - tailAt)), tailFrom, size, tail);
            tail.to = size;
            insert(std::move(tail));
        } else {
            tailFrom = std::max(tailFrom, headEnd);
            readRun(tailFrom, size, false, size);
        }
        // No PCR at the very end: look further back for the last one.
        for (std::uint64_t span = size - tailFrom; !runs_.empty() && runs_.back().pcrs.empty() &&
                                                   tailFrom > headEnd && span < lastPCRSearchBytes;) {
            span = std::min(span * 4, lastPCRSearchBytes);
            const std::uint64_t from = size > span ? std::max(size - span, headEnd) : headEnd;
            readRun(from, tailFrom, false, tailFrom - from);
            tailFrom = from;
        }
        done(tailFrom);
    }

    // A PCR at each of the samples between the edges: each looks no further than the next one,
    // and takes an even share of what is left of the samples' bytes.
    void sample() {
        const std::uint64_t lo = headEnd_;
        const std::uint64_t hi = tailStart_;
        const std::size_t count = options_.samples;
        if (hi <= lo || count == 0) {
            return;
        }
        const auto position = [&](std::size_t i) -> std::uint64_t {
            if (i >= count) {
                return hi;
            }
            const double slot = static_cast<double>(i) + placeInSlot(i);
            return lo + static_cast<std::uint64_t>(static_cast<double>(hi - lo) * slot /
                                                   static_cast<double>(count));
        };
        const std::uint64_t budget = options_.mostBytes / 2;
        for (std::size_t i = 0; i < count && !full(); ++i) {
            const std::uint64_t from = position(i);
            const std::uint64_t to = position(i + 1);
            if (from >= to || spent() >= budget) {
                continue;
            }
            readRun(from, to, true, (budget - spent()) / (count - i));
        }
    }

    // Samples in the middle of the intervals whose clock looks broken, and reads them whole once
    // small, those that surely break first and the longest first, until none is left or the bytes
    // are spent.
    void lookIntoIntervals() {
        const std::uint64_t sampleShare = std::max<std::uint64_t>(
            firstSampleRead, options_.mostBytes / 2 / std::max<std::size_t>(options_.samples, 1));
        while (!full() && spent() < options_.mostBytes) {
            // The interval to look into: between the runs `first` and `last`.
            std::optional<std::pair<std::size_t, std::size_t>> chosen;
            bool chosenBreaks = false;
            std::uint64_t chosenUnread = 0;
            eachInterval([&](std::size_t first, std::size_t last) {
                const Interval kind = classify(first, last);
                if (kind == Interval::likely) {
                    return;
                }
                const std::uint64_t unread = unreadBetween(first, last);
                const bool breaks = kind == Interval::breaks;
                if (!chosen || (breaks && !chosenBreaks) ||
                    (breaks == chosenBreaks && unread > chosenUnread)) {
                    chosen = std::pair(first, last);
                    chosenBreaks = breaks;
                    chosenUnread = unread;
                }
            });
            if (!chosen) {
                return;
            }
            const auto [first, last] = *chosen;
            const std::uint64_t readBefore = bytesRead_;
            std::vector<std::pair<std::uint64_t, std::uint64_t>> holes;
            for (std::size_t k = first; k < last; ++k) {
                holes.emplace_back(runs_[k].to, runs_[k + 1].from);
            }
            if (chosenUnread <= intervalReadBytes) {
                // Each hole whole: the runs around them join, and a break lies between neighbours.
                for (const auto& [from, to] : holes) {
                    if (spent() >= options_.mostBytes) {
                        break;
                    }
                    readRun(from, to, false, options_.mostBytes - spent());
                }
            } else {
                const auto longest =
                    *std::max_element(holes.begin(), holes.end(), [](const auto& a, const auto& b) {
                        return a.second - a.first < b.second - b.first;
                    });
                const std::uint64_t middle = longest.first + (longest.second - longest.first) / 2;
                readRun(middle, longest.second, true, std::min(options_.mostBytes - spent(), sampleShare));
            }
            if (bytesRead_ == readBefore) {
                return; // nothing more could be read
            }
        }
    }

    // The line: each run's PCRs as they follow each other, and each interval between runs by its
    // PCRs' step where that is likely (or the file's clock is not known to break), else by the
    // pace of the PCRs around it over its bytes.
    TSFileClock::Survey line() const {
        TSFileClock::Survey survey;
        const bool broken = knownToBreak();
        const double breakGap =
            pace_.steps > 0 ? std::clamp(static_cast<double>(pace_.ticks) / static_cast<double>(pace_.steps),
                                         0.0, static_cast<double>(TSFileClock::longestStepBack)) /
                                  CLOCK_HZ
                            : 0.0;
        auto& points = survey.points;
        double now = 0;
        // The last point that ends an interval a break lies in: it stays, as a stretch's start does.
        std::size_t kept = 0;
        const auto add = [&](const Known& pcr, bool startsStretch, bool endsBroken = false) {
            const TSFileClock::Point point{pcr.at, now, startsStretch};
            survey.breaks += startsStretch || endsBroken ? 1 : 0;
            // Within a stretch, a point a second on from the one before is as good as all between.
            if (!startsStretch && !endsBroken && points.size() >= 2 && !points.back().startsStretch &&
                points.size() - 1 != kept &&
                now - points[points.size() - 2].seconds < static_cast<double>(thinnedTicks) / CLOCK_HZ) {
                points.back() = point;
            } else {
                points.push_back(point);
            }
            kept = endsBroken ? points.size() - 1 : kept;
        };
        const auto stepSeconds = [](const Known& from, const Known& to) {
            return static_cast<double>(std::max<std::int64_t>(timestampStep(to.base, from.base), 0)) /
                   CLOCK_HZ;
        };
        std::optional<std::size_t> before;
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            const auto& pcrs = runs_[i].pcrs;
            if (pcrs.empty()) {
                continue;
            }
            if (!before) {
                add(pcrs.front(), false);
            } else {
                const Known& last = runs_[*before].pcrs.back();
                const Interval kind = classify(*before, i);
                const double rate = rateAround(*before, i);
                if (kind == Interval::likely || !broken) {
                    now += stepSeconds(last, pcrs.front());
                    add(pcrs.front(), false);
                } else if (rate > 0) {
                    // Whatever breaks lie between, its bytes play what the PCRs around them give
                    // as many bytes.
                    now += rate * static_cast<double>(pcrs.front().at - last.at) / CLOCK_HZ;
                    add(pcrs.front(), false, kind == Interval::breaks);
                } else {
                    now += breakGap;
                    add(pcrs.front(), true);
                }
            }
            for (std::size_t j = 1; j < pcrs.size(); ++j) {
                now += pcrs[j].breaks ? breakGap : stepSeconds(pcrs[j - 1], pcrs[j]);
                add(pcrs[j], pcrs[j].breaks);
            }
            before = i;
        }
        return survey;
    }

    // Calls `each(first, last)` for the runs with PCRs that follow each other.
    template <typename Each>
    void eachInterval(Each&& each) const {
        std::optional<std::size_t> before;
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            if (runs_[i].pcrs.empty()) {
                continue;
            }
            if (before) {
                each(*before, i);
            }
            before = i;
        }
    }

    // Ticks per byte between the runs `first` and `last`: the pace of the PCRs read around them
    // where they span enough bytes, else the file's.
    double rateAround(std::size_t first, std::size_t last) const {
        Pace around = runs_[first].pace;
        around.add(runs_[last].pace);
        return around.bytes >= localRateBytes && around.rate() > 0 ? around.rate() : usualRate();
    }

    // Ticks per byte over the file: what its neighbouring PCRs step over their bytes, where any
    // were read together; else the median over the intervals whose PCR rises.
    double usualRate() const {
        if (pace_.rate() > 0) {
            return pace_.rate();
        }
        std::vector<double> rates;
        eachInterval([&](std::size_t first, std::size_t last) {
            const Known& a = runs_[first].pcrs.back();
            const Known& b = runs_[last].pcrs.front();
            if (const std::int64_t step = timestampStep(b.base, a.base); step > 0) {
                rates.push_back(static_cast<double>(step) / static_cast<double>(b.at - a.at));
            }
        });
        if (rates.empty()) {
            return 0;
        }
        std::nth_element(rates.begin(), rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2),
                         rates.end());
        return rates[rates.size() / 2];
    }

    // Whether the PCRs at the end of the run `first` and the start of the run `last`, with unread
    // bytes between, lie on one clock: surely not where it steps back or leaps; unlikely where it
    // steps much further or less far than their bytes make likely, or where the file's breaks are
    // dense.
    Interval classify(std::size_t first, std::size_t last) const {
        const Known& a = runs_[first].pcrs.back();
        const Known& b = runs_[last].pcrs.front();
        const std::int64_t step = timestampStep(b.base, a.base);
        if (step < -TSFileClock::longestStepBack) {
            return Interval::breaks;
        }
        const double rate = rateAround(first, last);
        if (rate <= 0) {
            return Interval::likely;
        }
        const double expected = rate * static_cast<double>(b.at - a.at);
        const auto ticks = static_cast<double>(step);
        if (ticks > expected * leapRatio + static_cast<double>(leapTicks)) {
            return Interval::breaks;
        }
        if (dense_ || ticks > expected * unlikelyRatio + static_cast<double>(unlikelyAheadTicks) ||
            ticks < expected / unlikelyRatio - static_cast<double>(unlikelyBehindTicks)) {
            return Interval::unlikely;
        }
        return Interval::likely;
    }

    // Whether the clock breaks so often (a clip written over and over) that any interval may hold
    // a break whatever its PCRs say: some of the samples' intervals surely do, and half of them
    // at least look as if they do.
    bool denseBreaks() const {
        std::size_t intervals = 0;
        std::size_t broken = 0;
        std::size_t unlikely = 0;
        eachInterval([&](std::size_t first, std::size_t last) {
            const Interval kind = classify(first, last);
            ++intervals;
            broken += kind == Interval::breaks ? 1 : 0;
            unlikely += kind != Interval::likely ? 1 : 0;
        });
        return usualRate() > 0 && broken >= 2 && unlikely * 2 >= intervals;
    }

    // Whether the clock surely breaks somewhere: between neighbouring PCRs, or between samples.
    bool knownToBreak() const {
        bool breaks = false;
        for (const Run& run : runs_) {
            breaks = breaks || std::any_of(run.pcrs.begin(), run.pcrs.end(),
                                           [](const Known& pcr) { return pcr.breaks; });
        }
        eachInterval([&](std::size_t first, std::size_t last) {
            breaks = breaks || classify(first, last) == Interval::breaks;
        });
        return breaks;
    }

    std::uint64_t spent() const { return bytesRead_ - edgeBytesRead_; }

    // The bytes not read between the runs at `first` and `last`.
    std::uint64_t unreadBetween(std::size_t first, std::size_t last) const {
        std::uint64_t unread = 0;
        for (std::size_t k = first; k < last; ++k) {
            unread += runs_[k + 1].from - runs_[k].to;
        }
        return unread;
    }

    bool full() const { return points_ >= mostPoints; }

    // Reads the packets that start in [from, to), a block at a time and at most `most` bytes (past
    // `to` only the rest of the packet it falls in); with `firstOnly`, no further than the block
    // that shows the first PCR. Returns where the walk ended: every packet before it was walked.
    std::uint64_t readRun(std::uint64_t from, std::uint64_t to, bool firstOnly, std::uint64_t most) {
        Run run{from, from, {}, {}};
        to = std::min(to, file_.size);
        std::uint64_t spent = 0;
        std::size_t size = firstOnly ? firstSampleRead : wholeReadBlock;
        const std::uint64_t overhang = TS_PACKET_SIZE + file_.sync.stride;
        for (std::uint64_t position = from; position < to && !full();) {
            std::uint64_t want = std::min<std::uint64_t>(size, most - spent);
            const bool reachesEnd = want >= to - position;
            if (reachesEnd) {
                want = to - position + overhang;
            } else if (want < TSFileClock::minimumSyncBytes) {
                break;
            }
            block_.resize(static_cast<std::size_t>(want));
            block_.resize(readAt(position, block_));
            spent += block_.size();
            const std::size_t found = run.pcrs.size();
            const std::uint64_t walked = scan(block_, position, to, run);
            if (reachesEnd || block_.size() < want) {
                position = to; // done, or the file's end
            } else {
                position = std::max(walked, position + 1);
            }
            run.to = position;
            if ((firstOnly && run.pcrs.size() > found) || spent >= most) {
                break;
            }
            size = std::min(size * 2, firstOnly ? mostSampleRead : wholeReadBlock);
        }
        const std::uint64_t end = run.to;
        if (run.to > run.from) {
            insert(std::move(run));
        }
        return end;
    }

    // Walks the packets of `bytes` (read at file position `at`) that start before `to`, adding
    // their PCRs to `run`; returns where the walk ended: `to` where the bytes reach past it, else
    // where the first packet that did not fit starts.
    std::uint64_t scan(std::span<const std::uint8_t> bytes, std::uint64_t at, std::uint64_t to, Run& run) {
        const std::size_t used = walk(bytes, at, [&](const PCRAt& pcr) {
            if (pcr.at < to) {
                add(run, pcr);
            }
            return pcr.at < to && !full();
        });
        if (at + bytes.size() >= std::min(to + TS_PACKET_SIZE + file_.sync.stride, file_.size)) {
            return to;
        }
        return std::min(at + used, to);
    }

    // Adds a PCR read after the run's last: whether the clock breaks between them, what the step
    // tells of the file's rate, and a point a second within a stretch.
    void add(Run& run, const PCRAt& pcr) {
        Known known{pcr.at, pcr.base, false};
        if (!run.pcrs.empty()) {
            const Known last = run.pcrs.back();
            if (pcr.at <= last.at) {
                return;
            }
            const std::int64_t step = timestampStep(pcr.base, last.base);
            known.breaks = TSFileClock::breaksClock(step);
            if (!known.breaks) {
                run.pace.add(step, pcr.at - last.at);
                pace_.add(step, pcr.at - last.at);
                if (run.pcrs.size() >= 2 && !last.breaks) {
                    const std::int64_t span = timestampStep(pcr.base, run.pcrs[run.pcrs.size() - 2].base);
                    if (span >= 0 && span < thinnedTicks) {
                        run.pcrs.back() = known;
                        return;
                    }
                }
            }
        }
        run.pcrs.push_back(known);
        ++points_;
    }

    // Puts a run among the others, joined with those it touches: the first PCR after a join is
    // the neighbour of the last one before it.
    void insert(Run run) {
        auto at = std::lower_bound(runs_.begin(), runs_.end(), run.from,
                                   [](const Run& other, std::uint64_t from) { return other.from < from; });
        at = runs_.insert(at, std::move(run));
        if (at != runs_.begin() && std::prev(at)->to >= at->from) {
            at = join(std::prev(at));
        }
        if (std::next(at) != runs_.end() && at->to >= std::next(at)->from) {
            join(at);
        }
    }

    // Joins the run at `left` with the one after it.
    std::vector<Run>::iterator join(std::vector<Run>::iterator left) {
        Run& right = *std::next(left);
        bool first = true;
        for (const Known& pcr : right.pcrs) {
            if (!left->pcrs.empty() && pcr.at <= left->pcrs.back().at) {
                --points_;
                continue;
            }
            Known joined = pcr;
            if (first && !left->pcrs.empty()) {
                const std::int64_t step = timestampStep(pcr.base, left->pcrs.back().base);
                joined.breaks = TSFileClock::breaksClock(step);
                if (!joined.breaks) {
                    left->pace.add(step, pcr.at - left->pcrs.back().at);
                    pace_.add(step, pcr.at - left->pcrs.back().at);
                }
            }
            first = false;
            left->pcrs.push_back(joined);
        }
        left->pace.add(right.pace);
        left->to = std::max(left->to, right.to);
        runs_.erase(std::next(left));
        return left;
    }

    std::size_t readAt(std::uint64_t position, std::span<std::uint8_t> into) {
        const std::size_t got = read_(position, into);
        bytesRead_ += got;
        return got;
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

    const TSFileClock::ReadAt& read_;
    const TSFileClock::File& file_;
    const TSFileClock::SurveyOptions& options_;
    std::optional<std::uint16_t> pcrPID_;
    // What was read, in file order; no two touch.
    std::vector<Run> runs_;
    std::vector<std::uint8_t> block_;
    std::size_t points_ = 0;
    std::uint64_t headEnd_ = 0;
    std::uint64_t tailStart_ = 0;
    bool dense_ = false;
    std::uint64_t bytesRead_ = 0;
    std::uint64_t edgeBytesRead_ = 0;
    // Of every step between neighbouring PCRs on one clock.
    Pace pace_;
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

std::optional<std::size_t> TSFileClock::nextSync(std::span<const std::uint8_t> bytes, std::size_t stride) {
    if (stride < TS_PACKET_SIZE) {
        return std::nullopt;
    }
    const std::size_t syncOffset = stride - TS_PACKET_SIZE;
    const std::size_t reach = syncOffset + (syncRun - 1) * stride;
    if (bytes.size() <= reach) {
        return std::nullopt;
    }
    // Where the first of the run may stand; memchr passes over zeros and other bytes at once.
    const std::uint8_t* const begin = bytes.data();
    const std::uint8_t* const last = begin + (bytes.size() - 1 - reach);
    for (const std::uint8_t* at = begin; at <= last;) {
        const auto* found = static_cast<const std::uint8_t*>(
            std::memchr(at + syncOffset, TS_SYNC_BYTE, static_cast<std::size_t>(last - at) + 1));
        if (!found) {
            return std::nullopt;
        }
        const auto slot = static_cast<std::size_t>(found - begin) - syncOffset;
        bool match = true;
        for (std::size_t k = 1; k < syncRun && match; ++k) {
            match = bytes[slot + syncOffset + k * stride] == TS_SYNC_BYTE;
        }
        if (match) {
            return slot;
        }
        at = begin + slot + 1;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> TSFileClock::lastPCR(std::span<const std::uint8_t> bytes, std::size_t stride,
                                                  std::optional<std::uint16_t> pid) {
    // The bytes may open with no packet (the end of a hole in a sparse file), and any stretch may
    // be damaged: the packets after it may lie at another phase, and the last PCR with them.
    const std::size_t syncOffset = stride >= TS_PACKET_SIZE ? stride - TS_PACKET_SIZE : 0;
    std::optional<std::uint64_t> last;
    for (auto slot = nextSync(bytes, stride); slot;) {
        std::size_t at = *slot + syncOffset;
        while (bytes.size() - at >= TS_PACKET_SIZE && bytes[at] == TS_SYNC_BYTE) {
            if (const auto pcr = packetPCR(bytes, at); pcr && (!pid || pidOf(bytes.subspan(at)) == *pid)) {
                last = pcr;
            }
            at += stride;
            if (at >= bytes.size()) {
                return last;
            }
        }
        if (bytes.size() - at < TS_PACKET_SIZE) {
            break;
        }
        const std::size_t from = at - syncOffset + 1;
        slot = nextSync(bytes.subspan(from), stride);
        if (slot) {
            *slot += from;
        }
    }
    return last;
}

TSFileClock::Survey TSFileClock::survey(const ReadAt& read, const File& file, const SurveyOptions& options) {
    if (file.sync.stride < TS_PACKET_SIZE) {
        return {};
    }
    return Surveyor(read, file, options).run();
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
    ItemFile file;
    try {
        file = ItemFile::open(path);
    } catch (const ItemFileError& error) {
        if (error.noAnswer()) {
            throw;
        }
        return std::nullopt;
    }
    const ReadAt read = [&](std::uint64_t position, std::span<std::uint8_t> into) {
        return file.readAt(into, position);
    };
    try {
        File layout;
        layout.size = file.size();
        const SurveyOptions options;
        std::vector<std::uint8_t> head(std::min<std::uint64_t>(layout.size, options.edgeBytes));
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
        layout.head = head;
        const Survey found = survey(read, layout, options);
        if (found.breaks == 0 || found.seconds() <= 0) {
            return std::nullopt;
        }
        return found.seconds();
    } catch (const ItemFileError& error) {
        if (error.noAnswer()) {
            throw;
        }
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace ondaro
