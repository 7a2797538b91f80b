#include "core/stream/StreamEngine.h"

#include "core/common/DescriptorRoom.h"
#include "core/stream/AVIStreamer.h"
#include "core/stream/MKVStreamer.h"
#include "core/stream/NativeItemStreamer.h"
#include "core/stream/SlateStreamer.h"
#include "core/stream/StreamThreads.h"
#include "core/stream/TSStreamer.h"
#include "core/tuner/TunerSlotManager.h"
#include "tests/stream/AudioTrackCheck.h"
#include "tests/stream/FileStreamerTestSupport.h"
#include "tests/support/ClockCheck.h"
#include "tests/support/HangingFiles.h"
#include "tests/support/LogLines.h"
#include "tests/support/NonRegularFiles.h"
#include "tests/support/SharedClip.h"
#include "tests/support/StillPictures.h"
#include "tests/support/TempDir.h"

#include <spdlog/sinks/ostream_sink.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace ondaro {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
using Kind = StreamEngine::NativeStreamerKind;

constexpr double t0 = 1'705'276'800; // the station's anchor

Date at(double seconds) {
    return dateFromUnixSeconds(t0 + seconds);
}

// Stops the engine, and waits for what it was making ahead on a thread of its own, which uses the
// resolver and factory the test gave it.
void stopAndSettle(StreamEngine& engine) {
    engine.stop();
    StreamThreads::waitUntilIdle();
}

// One step of a scripted source: a block (possibly empty), the end, a failure, or a read that
// blocks until the source is cancelled. `clockTo` moves the test clock when the step is taken;
// `streamTo` is the stream's own clock (seconds of programme output) once the block went out.
struct Step {
    enum Kind { chunk, end, endNothingLeft, fail, failShortOfDescriptors, blockUntilCancelled } kind = chunk;
    std::string bytes;
    std::optional<double> clockTo;
    std::optional<double> streamTo;
    std::chrono::milliseconds pause{0}; // real time the read takes before it answers

    static Step data(std::string bytes, std::optional<double> clockTo = std::nullopt,
                     std::optional<double> streamTo = std::nullopt) {
        return {chunk, std::move(bytes), clockTo, streamTo};
    }
    // A block that takes the stream's clock to `seconds`.
    static Step sends(std::string bytes, double seconds) {
        return {chunk, std::move(bytes), std::nullopt, seconds};
    }
    static Step ends(std::optional<double> clockTo = std::nullopt) {
        return {end, {}, clockTo, std::nullopt};
    }
    // The end of a source opened at or past its item's end: it had nothing to send.
    static Step endsWithNothingLeft(std::optional<double> clockTo = std::nullopt) {
        return {endNothingLeft, {}, clockTo, std::nullopt};
    }
    static Step fails(std::optional<double> clockTo = std::nullopt) {
        return {fail, {}, clockTo, std::nullopt};
    }
    // A failure because no descriptor was free for what the source opens, and no room was made.
    static Step failsShortOfDescriptors() { return {failShortOfDescriptors, {}, std::nullopt, std::nullopt}; }
    static Step blocks() { return {blockUntilCancelled, {}, std::nullopt, std::nullopt}; }
    Step after(std::chrono::milliseconds wait) && {
        pause = wait;
        return std::move(*this);
    }
};

struct Opening {
    enum Kind { ffmpeg, slate, native } kind = ffmpeg;
    std::vector<std::string> arguments;        // ffmpeg
    double seconds = 0;                        // slate
    StreamFormat format;                       // slate
    std::optional<std::filesystem::path> with; // slate: its ffmpeg
    StreamEngine::NativeStreamerKind nativeKind = StreamEngine::NativeStreamerKind::item;
    double offset = 0;
    bool forceTranscode = false;
    bool forceAudioTranscode = false;
    double burst = 0;               // native, slate
    std::optional<double> slotLeft; // native
    std::chrono::steady_clock::time_point when;
    std::size_t reads = 0; // reads of any source before this opening

    // The argument that follows `flag`, if any.
    std::optional<std::string> after(const std::string& flag) const {
        for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
            if (arguments[i] == flag) {
                return arguments[i + 1];
            }
        }
        return std::nullopt;
    }
};

class Harness;

// An opening on this thread gives up for want of a descriptor, as one does when no room can be made.
void lackADescriptor() {
    int retries = DescriptorRoom::maxRetries;
    DescriptorRoom::madeRoomAfter(EMFILE, retries);
}

// A source takes its script, program and format when the engine first makes it current (tells it
// the program, the tune's format or its burst, or reads it), so that one made ahead and never
// used takes none of them.
class ScriptedSource final : public StreamChunkSource {
public:
    ScriptedSource(Harness& harness, std::shared_ptr<std::atomic<int>> cancels)
        : harness(harness)
        , cancels(std::move(cancels)) {}

    std::optional<Chunk> nextChunk() override;
    void cancel() override {
        ++*cancels;
        {
            std::lock_guard guard(lock);
            cancelled = true;
        }
        wake.notify_all();
    }
    std::optional<TSMuxer::ProgramVersion> programVersion() const override { return program; }
    void followProgram(const TSMuxer::ProgramVersion& previous) override;
    std::optional<StreamFormat> streamFormat() const override { return format; }
    void matchFormat(const StreamFormat& tune) override;
    void allowBurst(double seconds) override;
    // As the native streamers do: audio of another rate or channel count than the tune's is encoded.
    bool convertsAudioFormat() const override {
        return format && tuneFormat &&
               StreamFormat::convertsAudio(format->sampleRate, format->channels, tuneFormat);
    }
    bool endedWithNothingLeft() const override { return nothingLeft; }

    std::optional<StreamFormat> format;
    std::optional<TSMuxer::ProgramVersion> program;
    std::deque<Step> steps;
    std::optional<std::size_t> index; // in the order sources became current

private:
    void activate();

    Harness& harness;
    std::shared_ptr<std::atomic<int>> cancels;
    std::optional<StreamFormat> tuneFormat;
    std::mutex lock;
    std::condition_variable wake;
    bool cancelled = false;
    bool nothingLeft = false;
};

// The engine's world: a movable clock, a resolver, and a factory whose sources follow scripts
// handed out in opening order (a source without a script of its own ends at once with one block).
class Harness : public StreamEngine::SourceFactory {
public:
    // Sources being made ahead run on threads of their own, which use the harness: they end first.
    ~Harness() override { StreamThreads::waitUntilIdle(); }

    std::unique_ptr<StreamChunkSource> ffmpeg(const std::filesystem::path&,
                                              std::vector<std::string> arguments) override {
        Opening opening;
        opening.kind = Opening::ffmpeg;
        opening.arguments = std::move(arguments);
        if (ffmpegLaunchLacksDescriptors) {
            record(std::move(opening));
            lackADescriptor();
            throw StreamError("ffmpeg could not be started: no pipe: Too many open files");
        }
        return open(std::move(opening), failFFmpegLaunch);
    }
    std::unique_ptr<StreamChunkSource> slate(const std::optional<std::filesystem::path>& ffmpeg,
                                             double seconds, const StreamFormat& format,
                                             double burst) override {
        Opening opening;
        opening.kind = Opening::slate;
        opening.seconds = seconds;
        opening.format = format;
        opening.with = ffmpeg;
        opening.burst = burst;
        return open(std::move(opening), failSlateLaunch);
    }
    std::unique_ptr<StreamChunkSource> native(Kind kind, const std::filesystem::path&, double offset,
                                              bool forceTranscode, bool forceAudioTranscode, double burst,
                                              std::optional<double> slotLeft) override {
        Opening opening;
        opening.kind = Opening::native;
        opening.nativeKind = kind;
        opening.offset = offset;
        opening.slotLeft = slotLeft;
        opening.forceTranscode = forceTranscode;
        opening.forceAudioTranscode = forceAudioTranscode;
        opening.burst = burst;
        if (!nativeBuiltIn) {
            record(std::move(opening));
            return nullptr;
        }
        return open(std::move(opening), false);
    }

    std::optional<StreamEngine::ItemFormat> itemFormat(const std::filesystem::path& mediaURL) override {
        std::lock_guard guard(lock);
        const auto found = itemFormats.find(mediaURL.string());
        return found == itemFormats.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<StreamEngine::KeyFrame> keyFrameAtOrBefore(const std::filesystem::path&,
                                                             double seconds) override {
        if (keyFrameEvery <= 0) {
            return std::nullopt;
        }
        const double time = std::floor(seconds / keyFrameEvery) * keyFrameEvery;
        return StreamEngine::KeyFrame{time, time - keyFrameDecodedAhead};
    }

    std::unique_ptr<StreamChunkSource> open(Opening opening, bool failLaunch) {
        record(std::move(opening));
        if (failLaunch) {
            throw StreamError("cannot start");
        }
        std::lock_guard guard(lock);
        made.push_back(std::make_shared<std::atomic<int>>(0));
        return std::make_unique<ScriptedSource>(*this, made.back());
    }

    // A source becomes current: it takes the next script, program and format.
    std::size_t activate(ScriptedSource& source, const std::shared_ptr<std::atomic<int>>& cancelled) {
        std::lock_guard guard(lock);
        source.steps = {Step::data("x"), Step::ends()};
        if (!scripts.empty()) {
            source.steps = std::move(scripts.front());
            scripts.pop_front();
        }
        if (!programs.empty()) {
            source.program = programs.front();
            programs.pop_front();
        }
        if (!formats.empty()) {
            source.format = formats.front();
            formats.pop_front();
        }
        followed.emplace_back();
        matched.emplace_back();
        bursts.emplace_back();
        cancels.push_back(cancelled);
        return cancels.size() - 1;
    }

    void record(Opening opening) {
        opening.when = std::chrono::steady_clock::now();
        opening.reads = reads;
        std::lock_guard guard(lock);
        openings.push_back(std::move(opening));
    }

    std::vector<Opening> openingsSoFar() {
        std::lock_guard guard(lock);
        return openings;
    }

    std::unique_ptr<StreamEngine> engine(const StationSchedule& schedule,
                                         std::optional<std::filesystem::path> ffmpegURL = "/opt/ffmpeg") {
        StreamEngine::Options options;
        options.clock = [this] { return at(now.load()); };
        options.failureSpacing = failureSpacing;
        options.audioConversion = audioConversion;
        options.itemStarted = itemStarted;
        options.prepareAhead = prepareAhead;
        return std::make_unique<StreamEngine>(
            schedule, std::move(ffmpegURL),
            [this](std::int64_t id) {
                resolved.push_back(id);
                return plan(id);
            },
            [this] { ++ends; }, std::shared_ptr<SourceFactory>(this, [](SourceFactory*) {}), options);
    }

    std::atomic<double> now{0};
    std::atomic<double> stream{0}; // the stream's own clock, as the stitcher would read it
    std::function<std::optional<ResolvedItemEngine>(std::int64_t)> plan = [](std::int64_t id) {
        return ResolvedItemEngine::ffmpeg("/media/item" + std::to_string(id) + ".mp4",
                                          TranscodeDecider::args("h264", "aac", false, 0));
    };
    std::deque<std::deque<Step>> scripts;
    // The program each source says it announced, in opening order (none: not muxed in-process).
    std::deque<std::optional<TSMuxer::ProgramVersion>> programs;
    // The program each source was told to follow, by source.
    std::vector<std::optional<TSMuxer::ProgramVersion>> followed;
    // The format each source says it put out, in opening order; the tune's format each was told.
    std::deque<std::optional<StreamFormat>> formats;
    std::vector<std::optional<StreamFormat>> matched;
    // The burst each source was told as it became current, when it was.
    std::vector<std::optional<double>> bursts;
    // What each item's file says of itself, by path; none for a file not listed.
    std::map<std::string, StreamEngine::ItemFormat> itemFormats;
    // Seconds between the key frames of every file; 0: none known.
    double keyFrameEvery = 0;
    // How long before its presentation each key frame is decoded.
    double keyFrameDecodedAhead = 0;
    // How often each source was cancelled: of those that became current, in that order, and of
    // every source made, in the order made.
    std::vector<std::shared_ptr<std::atomic<int>>> cancels;
    std::vector<std::shared_ptr<std::atomic<int>>> made;
    std::vector<std::int64_t> resolved;
    std::atomic<int> ends{0};
    std::atomic<std::size_t> reads{0};
    bool failFFmpegLaunch = false;
    bool ffmpegLaunchLacksDescriptors = false;
    bool failSlateLaunch = false;
    bool nativeBuiltIn = false;
    std::chrono::milliseconds failureSpacing{0};
    std::function<void(bool)> audioConversion;
    std::function<void(const std::string&)> itemStarted;
    // Every source at its turn unless a test asks for them ahead (none: as far ahead as the engine
    // makes them by itself).
    std::optional<double> prepareAhead = 0.0;

private:
    std::mutex lock;
    std::vector<Opening> openings;
};

void ScriptedSource::activate() {
    if (!index) {
        index = harness.activate(*this, cancels);
    }
}

std::optional<Chunk> ScriptedSource::nextChunk() {
    activate();
    ++harness.reads;
    Step step = Step::ends();
    if (!steps.empty()) {
        step = steps.front();
        steps.pop_front();
    }
    if (step.clockTo) {
        harness.now = *step.clockTo;
    }
    if (step.streamTo) {
        harness.stream = *step.streamTo;
    }
    std::this_thread::sleep_for(step.pause);
    switch (step.kind) {
    case Step::chunk:
        return Chunk(step.bytes.begin(), step.bytes.end());
    case Step::end:
        return std::nullopt;
    case Step::endNothingLeft:
        nothingLeft = true;
        return std::nullopt;
    case Step::fail:
        throw StreamError("scripted failure");
    case Step::failShortOfDescriptors:
        lackADescriptor();
        throw StreamError("unreadable(item.mp4: Too many open files)");
    case Step::blockUntilCancelled: {
        std::unique_lock guard(lock);
        wake.wait(guard, [this] { return cancelled; });
        return std::nullopt;
    }
    }
    return std::nullopt;
}

void ScriptedSource::followProgram(const TSMuxer::ProgramVersion& previous) {
    activate();
    harness.followed.at(*index) = previous;
}

void ScriptedSource::matchFormat(const StreamFormat& tune) {
    activate();
    harness.matched.at(*index) = tune;
    tuneFormat = tune;
}

void ScriptedSource::allowBurst(double seconds) {
    activate();
    harness.bursts.at(*index) = seconds;
}

std::string text(const std::optional<Chunk>& chunk) {
    return chunk ? std::string(chunk->begin(), chunk->end()) : "<end>";
}

// The next block, with the stream's clock noted as the body's provider notes it after stitching.
std::string pull(Harness& h, StreamEngine& engine) {
    auto chunk = engine.nextChunk();
    engine.noteOutputSeconds(h.stream);
    return text(chunk);
}

StationSchedule twoItems(bool padToHalfHour = false) {
    return *StationSchedule::make(at(0), {{1, 100}, {2, 50}}, OrderingMode::ordered, 0, padToHalfHour);
}

TEST(StreamEngineTest, WalksTheTimelineItemAfterItem) {
    Harness h;
    h.now = 10;
    h.scripts = {
        // Item 1's output reaches its slot's end while the wall clock is still at 60: item 2
        // follows, looked up where the output stands, not at the wall clock.
        {Step::sends("a1", 30), Step::sends("a2", 90), Step::ends(60)},
        // Item 2's output ends 10 s before its slot does: slate fills the rest of its slot.
        {Step::sends("b", 130), Step::ends(140)},
        {Step::sends("slate", 140), Step::ends(150)},
        {Step::sends("c", 150), Step::ends(160)},
    };
    auto engine = h.engine(twoItems());
    std::vector<std::string> out;
    for (int i = 0; i < 5; ++i) {
        out.push_back(pull(h, *engine));
    }
    EXPECT_THAT(out, ElementsAre("a1", "a2", "b", "slate", "c"));
    EXPECT_THAT(h.resolved, ElementsAre(1, 2, 1));

    const auto openings = h.openingsSoFar();
    ASSERT_EQ(openings.size(), 4u);
    EXPECT_EQ(openings[0].kind, Opening::ffmpeg);
    EXPECT_EQ(openings[0].after("-ss"), "10.000");
    EXPECT_EQ(openings[0].after("-i"), "/media/item1.mp4");
    EXPECT_EQ(openings[0].after("-readrate_initial_burst"), "3.0") << "the tune fills the client's buffer";
    EXPECT_EQ(openings[1].after("-i"), "/media/item2.mp4");
    EXPECT_EQ(openings[1].after("-ss"), std::nullopt);
    EXPECT_EQ(openings[1].after("-readrate_initial_burst"), "0.0")
        << "the output already runs far ahead of the clock; a burst would push it further";
    EXPECT_EQ(openings[2].kind, Opening::slate);
    EXPECT_DOUBLE_EQ(openings[2].seconds, 10);
    EXPECT_EQ(openings[2].with, std::nullopt)
        << "made on the spot once the stream has output: drawn in-process, whose start-up costs no lead";
    EXPECT_EQ(openings[3].after("-i"), "/media/item1.mp4");
    EXPECT_EQ(openings[3].after("-ss"), std::nullopt) << "the next cycle starts at its beginning";
    // Every finished source was cancelled once.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(*h.cancels[i], 1) << i;
    }
    EXPECT_EQ(h.ends, 0);
}

// A receiver ignores a PMT whose version it has already seen, so each source is told what the
// output announced before it; ffmpeg's own PMT counts as a foreign version 0.
TEST(StreamEngineTest, EachSourceFollowsTheProgramBeforeIt) {
    using Program = TSMuxer::ProgramVersion;
    using Video = TSMuxer::VideoKind;
    using Audio = TSMuxer::AudioKind;
    Harness h;
    h.nativeBuiltIn = true;
    h.plan = [](std::int64_t id) {
        return ResolvedItemEngine::native("/media/item" + std::to_string(id) + ".mp4", false);
    };
    h.now = 10;
    h.scripts = {
        {Step::sends("a", 90), Step::ends(98)},
        {Step::sends("b", 130), Step::ends(140)},
        {Step::sends("slate", 140), Step::ends(150)},
        {Step::sends("c", 150), Step::ends(160)},
    };
    const Program first{Video::h264, Audio::aacADTS, 0, false};
    const Program second{Video::h264, Audio::none, 1, false};
    h.programs = {first, second, std::nullopt, Program{Video::h264, Audio::aacADTS, 1, false}};
    auto engine = h.engine(twoItems());
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) {
        out.push_back(pull(h, *engine));
    }
    EXPECT_THAT(out, ElementsAre("a", "b", "slate", "c"));
    ASSERT_EQ(h.followed.size(), 4u);
    EXPECT_EQ(h.followed[0], std::nullopt) << "the first source starts the output";
    EXPECT_EQ(h.followed[1], first);
    EXPECT_EQ(h.followed[2], second);
    EXPECT_EQ(h.followed[3], (Program{.pmtVersion = 0, .foreign = true})) << "after ffmpeg's slate";
}

// A 44.1 kHz item used to pass into a 48 kHz stream, and the slate came at 30 fps stereo among
// 25 fps mono items: players reopened their audio output and restarted their decoders.
TEST(StreamEngineTest, EverySourceAfterTheFirstTakesTheTunesFormat) {
    Harness h;
    h.now = 10;
    h.nativeBuiltIn = true;
    h.plan = [](std::int64_t id) {
        if (id == 1) {
            return ResolvedItemEngine::native("/m/first.mp4", false);
        }
        return ResolvedItemEngine::ffmpeg("/m/second.avi", TranscodeDecider::args("mpeg4", "flac", false, 0));
    };
    const StreamFormat tune{25, 44100, 1};
    h.formats = {tune, StreamFormat{30, 48000, 2}};
    h.scripts = {{Step::sends("a", 80), Step::ends()}, {Step::sends("s", 90), Step::ends()}};
    auto engine = h.engine(twoItems());
    EXPECT_EQ(pull(h, *engine), "a");
    EXPECT_EQ(pull(h, *engine), "s");
    EXPECT_EQ(pull(h, *engine), "x");
    const auto openings = h.openingsSoFar();
    ASSERT_EQ(openings.size(), 3u);
    EXPECT_EQ(openings[1].kind, Opening::slate);
    EXPECT_EQ(openings[1].format, tune) << "the slate in the first item's format";
    EXPECT_EQ(openings[2].kind, Opening::ffmpeg);
    EXPECT_EQ(openings[2].after("-ar"), "44100");
    EXPECT_EQ(openings[2].after("-ac"), "1");
    ASSERT_EQ(h.matched.size(), 3u);
    EXPECT_EQ(h.matched[0], std::nullopt) << "the first source sets the format";
    EXPECT_EQ(h.matched[1], tune);
    EXPECT_EQ(h.matched[2], tune) << "not the slate's own idea of it";
}

TEST(StreamEngineTest, TheSlotLabelSaysWhileAnItemsAudioIsConvertedToTheTunesFormat) {
    const StreamFormat stereo48{25, 48000, 2};
    const StreamFormat stereo44{25, 44100, 2};
    const StreamFormat mono48{25, 48000, 1};
    const StreamFormat surround48{25, 48000, 6};
    struct Case {
        std::string note;
        std::vector<StreamFormat> items; // of the three items, in order; the first sets the tune's
        bool secondFails;                // the second item fails after its first block: slate follows
        std::vector<std::string> labels; // the slot's detail once each block went out
    };
    const std::string one = "Direct Play — item 1";
    const std::string two = "Direct Play — item 2";
    const std::string three = "Direct Play — item 3";
    const std::string converted = std::string(TunerSlotManager::audioConvertedNote);
    const std::vector<Case> cases = {
        {"48 kHz, then 44.1 kHz, then 48 kHz",
         {stereo48, stereo44, stereo48},
         false,
         {one, two + converted, three}},
        {"stereo, then mono twice",
         {stereo48, mono48, mono48},
         false,
         {one, two + converted, three + converted}},
        {"a 44.1 kHz first item sets the tune",
         {stereo44, stereo48, stereo44},
         false,
         {one, two + converted, three}},
        {"a 5.1 tune asks nothing of later items", {surround48, stereo44, mono48}, false, {one, two, three}},
        {"the slate after a converted item",
         {stereo48, stereo44, stereo48},
         true,
         {one, two + converted, two}},
    };
    for (const Case& c : cases) {
        TunerSlotManager slots(1);
        const auto slot = slots.acquire(7, "7", "Seven", "127.0.0.1");
        ASSERT_TRUE(slot);
        Harness h;
        h.now = 0.5;
        h.nativeBuiltIn = true;
        // As the tuner does: the plan carries the item's detail, which the slot shows once the
        // item's source takes its turn, not when it is made ahead.
        h.prepareAhead = 10;
        h.plan = [&](std::int64_t id) {
            auto plan = ResolvedItemEngine::native("/m/item" + std::to_string(id) + ".mkv", false);
            plan.label = "Direct Play — item " + std::to_string(id);
            return plan;
        };
        h.itemStarted = [&](const std::string& label) { slots.updateDetail(slot->id, label); };
        h.audioConversion = [&](bool converts) { slots.noteAudioConverted(slot->id, converts); };
        h.formats = {c.items.begin(), c.items.end()};
        if (c.secondFails) {
            h.formats.pop_back(); // the slate knows no item format
            h.scripts = {{Step::sends("a", 10), Step::ends()}, {Step::sends("b", 12), Step::fails()}};
        } else {
            h.scripts = {{Step::sends("a", 10), Step::ends()},
                         {Step::sends("b", 20), Step::ends()},
                         {Step::sends("c", 30), Step::ends()}};
        }
        auto engine = h.engine(
            *StationSchedule::make(at(0), {{1, 10}, {2, 10}, {3, 10}}, OrderingMode::ordered, 0, false));
        std::vector<std::string> labels;
        for (std::size_t i = 0; i < c.labels.size(); ++i) {
            pull(h, *engine);
            labels.push_back(slots.active().at(0).detail);
        }
        EXPECT_EQ(labels, c.labels) << c.note;
        engine->stop();
    }
}

// Items played by ffmpeg, or passed through as MPEG-TS, kept their own sample rate in a tune of
// another, and the slot never said their sound was converted: the engine asks the file, converts
// what differs with the codec it would have copied, and tells the slot.
TEST(StreamEngineTest, ItemsFFmpegPlaysOrPassesThroughTakeTheTunesSampleRate) {
    using Format = StreamEngine::ItemFormat;
    // Plain values in the table: gcc 12 takes an optional string in an array of aggregates for
    // one that may be used uninitialized.
    struct FileFormat {
        const char* audioCodec;
        int sampleRate;
        int channels;
        double frameRate;
    };
    struct Case {
        std::string note;
        ResolvedItemEngine second;
        FileFormat file; // the second item's
        Opening::Kind opened;
        std::optional<std::string> audioCodec; // of the second opening's ffmpeg
        std::optional<std::string> rate;
        std::optional<std::string> videoCodec;
        bool converts; // the slot's note while the second item plays
    };
    const auto ffmpeg = [](const std::string& audio) {
        return ResolvedItemEngine::ffmpeg("/m/item2.mp4", TranscodeDecider::args("h264", audio, false, 0));
    };
    const auto ts = ResolvedItemEngine::native("/m/item2.ts", false);
    const Case cases[] = {
        {"copied 44.1 kHz AAC",
         ffmpeg("aac"),
         {"aac", 44100, 2, 25},
         Opening::ffmpeg,
         "aac",
         "48000",
         "copy",
         true},
        {"copied 44.1 kHz MP3 keeps its codec",
         ffmpeg("mp3"),
         {"mp3", 44100, 2, 25},
         Opening::ffmpeg,
         "libmp3lame",
         "48000",
         "copy",
         true},
        {"copied mono AAC",
         ffmpeg("aac"),
         {"aac", 48000, 1, 25},
         Opening::ffmpeg,
         "aac",
         "48000",
         "copy",
         true},
        {"copied AAC in the tune's format",
         ffmpeg("aac"),
         {"aac", 48000, 2, 25},
         Opening::ffmpeg,
         "copy",
         std::nullopt,
         "copy",
         false},
        {"encoded FLAC at 44.1 kHz",
         ffmpeg("flac"),
         {"other", 44100, 2, 25},
         Opening::ffmpeg,
         "aac",
         "48000",
         "copy",
         true},
        {"encoded FLAC at the tune's rate",
         ffmpeg("flac"),
         {"other", 48000, 2, 25},
         Opening::ffmpeg,
         "aac",
         "48000",
         "copy",
         false},
        // AAC and MP3 are converted by the file streamer itself (matchFormat); only what it would
        // have to turn into another codec goes through ffmpeg.
        {"a 44.1 kHz MPEG-TS item",
         ts,
         {"aac", 44100, 2, 25},
         Opening::native,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         true},
        {"a 44.1 kHz MPEG-TS item of AC-3",
         ts,
         {"ac3", 44100, 2, 25},
         Opening::ffmpeg,
         "ac3",
         "48000",
         "copy",
         true},
        {"a 48 kHz MPEG-TS item",
         ts,
         {"aac", 48000, 2, 25},
         Opening::native,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false},
        // No sound of its own: silence in the tune's format, so that the program stays the same.
        {"an MP4 without sound",
         ResolvedItemEngine::ffmpeg("/m/item2.mp4", TranscodeDecider::args("h264", std::nullopt, false, 0)),
         {nullptr, 0, 0, 25},
         Opening::ffmpeg,
         "aac",
         std::nullopt,
         "copy",
         false},
        {"an MPEG-TS item without sound",
         ts,
         {nullptr, 0, 0, 25},
         Opening::ffmpeg,
         "aac",
         std::nullopt,
         "copy",
         false},
    };
    for (const Case& c : cases) {
        Harness h;
        h.now = 10;
        h.nativeBuiltIn = true;
        h.plan = [&](std::int64_t id) {
            return id == 1 ? ResolvedItemEngine::native("/m/item1.mp4", false) : c.second;
        };
        h.itemFormats = {
            {c.second == ts ? "/m/item2.ts" : "/m/item2.mp4",
             Format{c.file.audioCodec ? std::optional<std::string>(c.file.audioCodec) : std::nullopt,
                    c.file.sampleRate, c.file.channels, c.file.frameRate}}};
        // A native source says what it puts out: here, as the file streamer does, the file's own.
        h.formats = {StreamFormat{25, 48000, 2},
                     c.opened == Opening::native
                         ? std::optional(StreamFormat{25, c.file.sampleRate, c.file.channels})
                         : std::nullopt};
        std::vector<bool> converts;
        h.audioConversion = [&](bool converted) { converts.push_back(converted); };
        h.scripts = {{Step::sends("a", 90), Step::ends()}, {Step::sends("b", 140), Step::ends()}};
        auto engine = h.engine(twoItems());
        EXPECT_EQ(pull(h, *engine), "a") << c.note;
        EXPECT_EQ(pull(h, *engine), "b") << c.note;
        const auto openings = h.openingsSoFar();
        ASSERT_EQ(openings.size(), 2u) << c.note;
        EXPECT_EQ(openings[1].kind, c.opened) << c.note;
        EXPECT_EQ(openings[1].after("-c:a"), c.audioCodec) << c.note;
        EXPECT_EQ(openings[1].after("-ar"), c.rate) << c.note;
        EXPECT_EQ(openings[1].after("-c:v"), c.videoCodec) << c.note;
        if (c.rate) {
            EXPECT_EQ(openings[1].after("-ac"), "2") << c.note;
        }
        if (!c.file.audioCodec) {
            const auto& arguments = openings[1].arguments;
            const auto silence = std::find(arguments.begin(), arguments.end(), "anullsrc=r=48000:cl=stereo");
            ASSERT_NE(silence, arguments.end()) << c.note;
            EXPECT_EQ(*(silence - 1), "-i") << c.note << ": a second input, after the item's";
            EXPECT_NE(std::find(arguments.begin(), arguments.end(), "-shortest"), arguments.end())
                << c.note << ": the silence ends with the pictures";
        }
        EXPECT_EQ(converts, (std::vector<bool>{false, c.converts})) << c.note;
        engine->stop();
    }
}

// An ffmpeg item that opens a tune says nothing of its format itself: the tune's is read from its
// file (copied sound) or its options (encoded sound), and what follows takes it.
TEST(StreamEngineTest, AFirstItemPlayedByFFmpegSetsTheTunesFormatFromItsFile) {
    struct Case {
        std::string audio;
        StreamFormat tune;
    };
    const std::vector<Case> cases = {
        {"aac", StreamFormat{30, 44100, 1}},  // copied: the file's own
        {"flac", StreamFormat{30, 48000, 2}}, // encoded: its options'
    };
    for (const Case& c : cases) {
        Harness h;
        h.now = 10;
        h.nativeBuiltIn = true;
        h.plan = [&](std::int64_t id) {
            return id == 1 ? ResolvedItemEngine::ffmpeg("/m/item1.mkv",
                                                        TranscodeDecider::args("h264", c.audio, false, 0))
                           : ResolvedItemEngine::native("/m/item2.mp4", false);
        };
        h.itemFormats = {{"/m/item1.mkv", {c.audio, 44100, 1, 30}}};
        h.scripts = {{Step::sends("a", 90), Step::ends()}, {Step::sends("b", 140), Step::ends()}};
        auto engine = h.engine(twoItems());
        EXPECT_EQ(pull(h, *engine), "a");
        EXPECT_EQ(pull(h, *engine), "b");
        ASSERT_EQ(h.matched.size(), 2u);
        EXPECT_EQ(h.matched[1], c.tune) << c.audio;
        engine->stop();
    }
}

// An item without sound took the audio stream out of the program table, and players reset when it
// came back. Its silence takes the tune's codec, rate and channels; a tune that opens on such an
// item still carries sound, in the default format, which every later item and slate takes.
TEST(StreamEngineTest, AnItemWithoutSoundCarriesSilenceInTheTunesFormat) {
    struct Case {
        std::string note;
        std::optional<StreamFormat> first; // the first item's own (none: it is the one without sound)
        std::string silence;               // ffmpeg's lavfi input
        std::string encoder;
        StreamFormat tune;                              // what the slate after them is made in
        double now = 10;                                // where the tune lands: 10 s into the first item
        std::optional<std::string> seek = std::nullopt; // of the item without sound
    };
    const std::vector<Case> cases = {
        {"after a 44.1 kHz mono MP3 item", StreamFormat{25, 44100, 1, TSMuxer::AudioKind::mp3},
         "anullsrc=r=44100:cl=mono", "libmp3lame", StreamFormat{25, 44100, 1, TSMuxer::AudioKind::mp3}},
        // Its copied pictures start at the key frame before the offset: so does the silence.
        {"opening the tune", std::nullopt, "anullsrc=r=48000:cl=stereo", "aac", StreamFormat{30, 48000, 2},
         17.5, "16.001"},
    };
    for (const Case& c : cases) {
        Harness h;
        h.now = c.now;
        h.keyFrameEvery = 4;
        h.nativeBuiltIn = true;
        const auto soundless = ResolvedItemEngine::ffmpeg(
            "/m/silent.mp4", TranscodeDecider::args("h264", std::nullopt, false, 0));
        h.plan = [&](std::int64_t id) {
            return id == 1 && c.first ? ResolvedItemEngine::native("/m/item1.mp4", false) : soundless;
        };
        h.itemFormats = {{"/m/silent.mp4", {std::nullopt, 0, 0, 30}}};
        h.formats = {c.first};
        // The second source ends early: slate fills its slot.
        h.scripts = {{Step::sends("a", 90), Step::ends()}, {Step::sends("b", 120), Step::ends()}};
        auto engine = h.engine(twoItems());
        EXPECT_EQ(pull(h, *engine), "a") << c.note;
        EXPECT_EQ(pull(h, *engine), "b") << c.note;
        EXPECT_EQ(pull(h, *engine), "x") << c.note;
        const auto openings = h.openingsSoFar();
        ASSERT_EQ(openings.size(), 3u) << c.note;
        const Opening& silent = openings[c.first ? 1 : 0];
        EXPECT_EQ(silent.kind, Opening::ffmpeg) << c.note;
        EXPECT_NE(std::find(silent.arguments.begin(), silent.arguments.end(), c.silence),
                  silent.arguments.end())
            << c.note;
        EXPECT_EQ(silent.after("-c:a"), c.encoder) << c.note;
        EXPECT_EQ(silent.after("-ss"), c.seek) << c.note;
        EXPECT_EQ(openings[2].kind, Opening::slate) << c.note;
        EXPECT_EQ(openings[2].format, c.tune) << c.note;
        engine->stop();
    }
}

// An MPEG-TS item passes its packets through and says nothing of its format: when one opened a
// tune, the next item set the tune's format instead, and the sound changed rate at the boundary.
TEST(StreamEngineTest, AnMPEGTSItemThatOpensTheTuneSetsItsFormatFromItsFile) {
    struct Case {
        std::string note;
        bool withFFmpeg;
        StreamEngine::ItemFormat file; // the MPEG-TS item's
        StreamFormat tune;
    };
    const std::vector<Case> cases = {
        {"44.1 kHz stereo at 29.97 fps", true, {"aac", 44100, 2, 30000.0 / 1001}, {30000.0 / 1001, 44100, 2}},
        {"48 kHz mono MPEG audio, no frame rate known, without ffmpeg",
         false,
         {"mp2", 48000, 1, 0},
         {25, 48000, 1, TSMuxer::AudioKind::mp3}},
        // It carries silence in the default format, which the tune keeps.
        {"no sound, without ffmpeg", false, {std::nullopt, 0, 0, 30}, {30, 48000, 2}},
    };
    for (const Case& c : cases) {
        Harness h;
        h.now = 10;
        h.nativeBuiltIn = true;
        h.plan = [](std::int64_t id) {
            return ResolvedItemEngine::native(id == 1 ? "/m/first.ts" : "/m/second.avi", false);
        };
        h.itemFormats = {{"/m/first.ts", c.file}};
        // The item after it would put out 48 kHz stereo at 25 fps of its own, and ends early: slate.
        h.formats = {std::nullopt, StreamFormat{25, 48000, 2}};
        h.scripts = {{Step::sends("a", 90), Step::ends()}, {Step::sends("b", 120), Step::ends()}};
        auto engine = h.engine(twoItems(), c.withFFmpeg ? std::optional<std::filesystem::path>("/opt/ffmpeg")
                                                        : std::nullopt);
        EXPECT_EQ(pull(h, *engine), "a") << c.note;
        EXPECT_EQ(pull(h, *engine), "b") << c.note;
        EXPECT_EQ(pull(h, *engine), "x") << c.note;
        const auto openings = h.openingsSoFar();
        ASSERT_EQ(openings.size(), 3u) << c.note;
        EXPECT_EQ(openings[0].nativeKind, Kind::transportStream) << c.note;
        ASSERT_EQ(h.matched.size(), 3u) << c.note;
        EXPECT_EQ(h.matched[1], c.tune) << c.note << ": the next item takes the first one's format";
        EXPECT_EQ(openings[2].kind, Opening::slate) << c.note;
        EXPECT_EQ(openings[2].format, c.tune) << c.note;
        engine->stop();
    }
}

TEST(StreamEngineTest, GapsAndUnplayableItemsPlaySlateUntilTheSlotEnds) {
    struct Case {
        std::string note;
        double now;
        bool pad;
        bool withFFmpeg;
        bool resolvable;
        double slate;
    };
    // Padded: item 1 runs 0-100 then flex to 1800; item 2 runs 1800-1850 then flex to 3600.
    const std::vector<Case> cases = {
        {"flex with 95.4 s left", 1800 - 95.4, true, true, true, 95.4},
        {"flex with 0.3 s left", 1800 - 0.3, true, true, true, 1},
        {"item without a plan", 20, false, true, false, 80},
        {"ffmpeg plan without ffmpeg", 20, false, false, true, 80},
        {"no plan with 0.3 s left", 99.7, false, true, false, 1},
    };
    for (const Case& c : cases) {
        Harness h;
        h.now = c.now;
        if (!c.resolvable) {
            h.plan = [](std::int64_t) { return std::nullopt; };
        }
        auto engine =
            h.engine(twoItems(c.pad),
                     c.withFFmpeg ? std::optional<std::filesystem::path>("/opt/ffmpeg") : std::nullopt);
        EXPECT_EQ(text(engine->nextChunk()), "x") << c.note;
        const auto openings = h.openingsSoFar();
        ASSERT_EQ(openings.size(), 1u) << c.note;
        EXPECT_EQ(openings[0].kind, Opening::slate) << c.note;
        EXPECT_NEAR(openings[0].seconds, c.slate, 1e-6) << c.note;
        EXPECT_EQ(openings[0].with.has_value(), c.withFFmpeg) << c.note;
    }
}

TEST(StreamEngineTest, AFailingSourceIsFollowedBySlateForTheRestOfItsSlot) {
    struct Case {
        std::string note;
        std::vector<Step> first; // the item's source (its slot ends at 100 s, or 6 h on)
        bool longItem;
        double slate;
        std::optional<std::string> nextSeek; // where the item after the slate opens ("-ss")
    };
    // The rest of the slot is counted from where the output reached, whatever the wall clock says,
    // and the item after the slate starts at the slot's end: at its beginning.
    const std::vector<Case> cases = {
        // The longest slate ends before the slot does: the item is tried again where it ends.
        {"6 h left", {Step::sends("a", 9), Step::fails(10)}, true, 14400, "14410.000"},
        {"2 s left", {Step::sends("a", 97), Step::fails(60)}, false, 2, std::nullopt},
        {"0.3 s left: the shortest slate", {Step::sends("a", 98.7), Step::fails(60)}, false, 1, std::nullopt},
        {"40 s left", {Step::sends("a", 59), Step::fails(90)}, false, 40, std::nullopt},
        {"ended without output", {Step::ends(50)}, false, 99, std::nullopt},
        {"failed without output", {Step::fails(50)}, false, 99, std::nullopt},
    };
    for (const Case& c : cases) {
        Harness h;
        h.now = 1;
        // The slate plays its length on the stream's clock.
        const double sent = c.first.front().streamTo.value_or(0);
        h.scripts = {std::deque<Step>(c.first.begin(), c.first.end()),
                     {Step::sends("s", sent + c.slate), Step::ends()}};
        const auto schedule =
            c.longItem ? *StationSchedule::make(at(0), {{1, 6 * 3600 + 10}}, OrderingMode::ordered, 0, false)
                       : twoItems();
        auto engine = h.engine(schedule);
        const bool hadOutput = c.first.size() > 1;
        if (hadOutput) {
            EXPECT_EQ(pull(h, *engine), "a") << c.note;
        }
        EXPECT_EQ(pull(h, *engine), "s") << c.note;
        EXPECT_EQ(pull(h, *engine), "x") << c.note;
        const auto openings = h.openingsSoFar();
        ASSERT_EQ(openings.size(), 3u) << c.note;
        EXPECT_EQ(openings[1].kind, Opening::slate) << c.note;
        EXPECT_NEAR(openings[1].seconds, c.slate, 1e-6) << c.note;
        EXPECT_EQ(openings[2].kind, Opening::ffmpeg) << c.note;
        EXPECT_EQ(openings[2].after("-i"), c.longItem ? "/media/item1.mp4" : "/media/item2.mp4") << c.note;
        EXPECT_EQ(openings[2].after("-ss"), c.nextSeek) << c.note;
        EXPECT_EQ(*h.cancels[0], 1) << c.note;
    }
}

// A tune that landed in an item's last moments, past the end of what its file holds, met a source
// that ended at once without a byte: it was taken for a failure and at least a second of slate
// played. A source opened at its item's end says it had nothing left, and ends as an item that
// played to its end does.
TEST(StreamEngineTest, AnItemOpenedWithNothingLeftEndsAsAFinishedItemDoes) {
    struct Case {
        std::string note;
        double now; // item 1's slot ends at 100 s
        std::optional<double> slate;
    };
    const std::vector<Case> cases = {
        {"0.08 s before its slot's end: what follows opens at once", 99.92, std::nullopt},
        {"2.5 s before its slot's end (a file shorter than its slot)", 97.5, std::nullopt},
        {"40 s before its slot's end: slate for the rest, as after a file that ended early", 60, 40},
    };
    for (const Case& c : cases) {
        Harness h;
        h.now = c.now;
        h.scripts = {{Step::endsWithNothingLeft()}, {Step::sends("next", 101), Step::ends()}};
        if (c.slate) {
            h.scripts.back() = {Step::sends("slate", 100), Step::ends()};
        }
        auto engine = h.engine(twoItems());
        EXPECT_EQ(pull(h, *engine), c.slate ? "slate" : "next") << c.note;
        const auto openings = h.openingsSoFar();
        ASSERT_EQ(openings.size(), 2u) << c.note;
        if (c.slate) {
            EXPECT_EQ(openings[1].kind, Opening::slate) << c.note;
            EXPECT_NEAR(openings[1].seconds, *c.slate, 1e-6) << c.note;
        } else {
            EXPECT_EQ(openings[1].kind, Opening::ffmpeg) << c.note << ": no slate";
            EXPECT_EQ(openings[1].after("-i"), "/media/item2.mp4") << c.note;
            EXPECT_EQ(openings[1].after("-ss"), std::nullopt) << c.note << ": from its start";
        }
        engine->stop();
    }
}

// An item ffmpeg opens part-way starts its pictures at the key frame before the offset (every 4 s
// here, each decoded 0.08 s before it is shown) and ends with its slot, copied or encoded anew; with
// moments left and that key frame further back, the item has nothing left. ffmpeg seeks an indexed
// file to the key frame at or before its target, and one without an index (MPEG-TS) to the
// picture decoded last before it; pictures encoded anew are decoded from a second before and cut.
TEST(StreamEngineTest, AnFFmpegItemOpenedPartWayStartsAtTheKeyFrameBeforeTheOffset) {
    struct Case {
        std::string note;
        std::string file;
        std::optional<std::string> videoCodec;
        double now; // item 1's slot ends at 100 s
        // The values of "-ss" (the seek, then the cut) and "-t"; no "-t": nothing left of it.
        std::vector<std::string> seeks;
        std::optional<std::string> duration;
    };
    const std::vector<Case> cases = {
        {"copied from an MP4", "/m/a.mp4", "h264", 50.3, {"48.001"}, "49.700"},
        {"copied from an MPEG-TS file", "/m/a.ts", "h264", 50.3, {"47.919"}, "49.781"},
        {"encoded anew from an MPEG-TS file", "/m/a.ts", "hevc", 50.3, {"47.000", "0.999"}, "49.700"},
        {"encoded anew, with seconds left", "/m/a.ts", "hevc", 97.2, {"95.000", "0.999"}, "2.800"},
        {"encoded anew, with moments left", "/m/a.ts", "hevc", 99.5, {}, std::nullopt},
        {"copied, with moments left", "/m/a.ts", "h264", 99.9, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        Harness h;
        h.now = c.now;
        h.keyFrameEvery = 4;
        h.keyFrameDecodedAhead = 0.08;
        h.plan = [&](std::int64_t id) {
            return id == 1 ? ResolvedItemEngine::ffmpeg(c.file,
                                                        TranscodeDecider::args(c.videoCodec, "aac", false, 0))
                           : ResolvedItemEngine::ffmpeg("/m/next.mp4",
                                                        TranscodeDecider::args("h264", "aac", false, 0));
        };
        auto engine = h.engine(twoItems());
        EXPECT_EQ(pull(h, *engine), "x") << c.note;
        const auto openings = h.openingsSoFar();
        ASSERT_EQ(openings.size(), 1u) << c.note;
        const auto& arguments = openings[0].arguments;
        if (!c.duration) {
            EXPECT_EQ(openings[0].after("-i"), "/m/next.mp4") << c.note << ": the next item at once";
            EXPECT_EQ(openings[0].after("-ss"), std::nullopt) << c.note;
            continue;
        }
        EXPECT_EQ(openings[0].after("-i"), c.file) << c.note;
        std::vector<std::string> seeks;
        for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
            if (arguments[i] == "-ss") {
                seeks.push_back(arguments[i + 1]);
            }
        }
        EXPECT_EQ(seeks, c.seeks) << c.note;
        EXPECT_EQ(openings[0].after("-t"), c.duration) << c.note;
    }
}

// A failure slate used to know no slot: a failed slate was followed by 30 s of slate, and the
// item after it was looked up wherever that ended.
TEST(StreamEngineTest, ASlateThatFailsAfterOutputIsFollowedBySlateToItsSlotsEnd) {
    Harness h;
    h.now = 10;
    h.scripts = {{Step::sends("a", 50), Step::ends(60)},
                 {Step::sends("s", 55), Step::fails(70)},
                 {Step::sends("t", 80), Step::fails(80)},
                 {Step::sends("u", 90), Step::ends(90)}};
    auto engine = h.engine(twoItems());
    EXPECT_EQ(pull(h, *engine), "a");
    EXPECT_EQ(pull(h, *engine), "s");
    EXPECT_EQ(pull(h, *engine), "t");
    EXPECT_EQ(pull(h, *engine), "u");
    EXPECT_EQ(pull(h, *engine), "x");
    const auto openings = h.openingsSoFar();
    ASSERT_EQ(openings.size(), 5u);
    EXPECT_DOUBLE_EQ(openings[1].seconds, 40);
    EXPECT_EQ(openings[2].kind, Opening::slate);
    EXPECT_DOUBLE_EQ(openings[2].seconds, 35) << "the slate filled its slot up to 65 s";
    EXPECT_EQ(openings[3].kind, Opening::slate);
    EXPECT_DOUBLE_EQ(openings[3].seconds, 10) << "the failed slate's slot ends at 100 s";
    EXPECT_EQ(openings[4].after("-i"), "/media/item2.mp4");
    EXPECT_EQ(openings[4].after("-ss"), std::nullopt);
}

TEST(StreamEngineTest, WhenNotEvenTheSlateCanBeMadeTheStreamEnds) {
    struct Case {
        std::string note;
        bool failFFmpegLaunch;
        bool failSlateLaunch;
        std::deque<std::deque<Step>> scripts;
        std::vector<Opening::Kind> openings;
    };
    const std::vector<Case> cases = {
        {"ffmpeg and its slate cannot start", true, true, {}, {Opening::ffmpeg, Opening::slate}},
        {"the item and the slate end without output",
         false,
         false,
         {{Step::ends()}, {Step::ends()}},
         {Opening::ffmpeg, Opening::slate}},
        {"the item fails at once, the slate gives nothing",
         false,
         false,
         {{Step::fails()}, {Step::fails()}},
         {Opening::ffmpeg, Opening::slate}},
    };
    for (const Case& c : cases) {
        Harness h;
        h.now = 10;
        h.failFFmpegLaunch = c.failFFmpegLaunch;
        h.failSlateLaunch = c.failSlateLaunch;
        h.scripts = c.scripts;
        auto engine = h.engine(twoItems());
        EXPECT_EQ(engine->nextChunk(), std::nullopt) << c.note;
        EXPECT_EQ(engine->nextChunk(), std::nullopt) << c.note;
        std::vector<Opening::Kind> kinds;
        for (const auto& opening : h.openingsSoFar()) {
            kinds.push_back(opening.kind);
        }
        EXPECT_EQ(kinds, c.openings) << c.note;
        EXPECT_TRUE(engine->isStopped()) << c.note;
        EXPECT_EQ(h.ends, 1) << c.note;
    }
}

// Under a descriptor shortage, a tune whose item could not be opened (ffmpeg's pipes, the item's
// file) was answered 200 and played slate for as long as it was watched. Until its first byte
// the stream can still be refused: it ends, saying why, and the tune's answer (which waits for
// that byte) is a refusal. Any other failure, and one after output, is covered with slate.
TEST(StreamEngineTest, AFirstItemShortOfDescriptorsRefusesTheTuneRatherThanPlaySlate) {
    struct Case {
        std::string note;
        bool launchLacksDescriptors;
        std::deque<std::deque<Step>> scripts;
        std::optional<std::string> refusal; // a piece of it; none: the stream plays on with slate
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {"ffmpeg cannot start", true, {}, "(ffmpeg could not be started: no pipe: Too many open files)", {}},
        {"the item's file cannot be opened",
         false,
         {{Step::failsShortOfDescriptors()}},
         "(unreadable(item.mp4: Too many open files))",
         {}},
        {"the item fails otherwise",
         false,
         {{Step::fails()}, {Step::sends("slate", 90)}},
         std::nullopt,
         {"slate"}},
        {"a later item is short after output",
         false,
         {{Step::sends("a", 100), Step::ends(97)},
          {Step::failsShortOfDescriptors()},
          {Step::sends("slate", 150)}},
         std::nullopt,
         {"a", "slate"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        Harness h;
        h.now = 10;
        h.ffmpegLaunchLacksDescriptors = c.launchLacksDescriptors;
        h.scripts = c.scripts;
        const std::shared_ptr<StreamEngine> engine = h.engine(twoItems());
        std::vector<std::string> out;
        for (std::size_t i = 0; i < (c.refusal ? 1 : c.out.size()); ++i) {
            out.push_back(pull(h, *engine));
        }
        if (!c.refusal) {
            EXPECT_EQ(out, c.out);
            EXPECT_EQ(engine->refusal(), std::nullopt);
            EXPECT_EQ(h.openingsSoFar().back().kind, Opening::slate);
            engine->stop();
            continue;
        }
        EXPECT_EQ(out, std::vector<std::string>{"<end>"});
        ASSERT_TRUE(engine->refusal());
        EXPECT_THAT(*engine->refusal(), ::testing::StartsWith("no file descriptor is free for the stream"));
        EXPECT_THAT(*engine->refusal(), ::testing::HasSubstr(*c.refusal));
        EXPECT_EQ(h.ends, 1) << "the tuner is let go";
        for (const auto& opening : h.openingsSoFar()) {
            EXPECT_NE(opening.kind, Opening::slate) << "no slate";
        }
        // The tune's answer, which waits for the body's first bytes, is told why there are none.
        StreamBodyHTTPStream body(
            StreamBodySequence(engineChunkProvider(engine), SessionToken::make(stopEngineOnDeinit(engine))));
        EXPECT_FALSE(body.waitForFirstBytes(10s));
        EXPECT_EQ(body.failureText(), engine->refusal());
    }
}

// The slate after a tune's failed first opening was drawn at 1280x720 whatever its items' size,
// and the player reopened its video output when the next item came. It takes the size of the item
// after it, as a slate does where a tune opens on a gap.
TEST(StreamEngineTest, ASlateAfterATunesFailedFirstOpeningTakesTheSizeOfTheItemAfterIt) {
    struct Case {
        std::string note;
        bool launchFails;
        std::deque<std::deque<Step>> scripts;
    };
    const std::vector<Case> cases = {
        {"ffmpeg cannot start", true, {{Step::sends("slate", 90)}}},
        {"the item fails before its first byte", false, {{Step::fails()}, {Step::sends("slate", 90)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        Harness h;
        h.now = 10;
        h.failFFmpegLaunch = c.launchFails;
        h.scripts = c.scripts;
        h.itemFormats["/media/item2.mp4"] = {"aac", 48000, 2, 25, 192, 96};
        auto engine = h.engine(twoItems());
        EXPECT_EQ(pull(h, *engine), "slate");
        const auto openings = h.openingsSoFar();
        ASSERT_GE(openings.size(), 2u);
        EXPECT_EQ(openings[1].kind, Opening::slate);
        EXPECT_EQ(openings[1].format.width, 192);
        EXPECT_EQ(openings[1].format.height, 96);
        engine->stop();
    }
}

// What is no regular file in an item's place (a FIFO, a socket, a link to a device) plays slate,
// and nothing waits on it: ffmpeg is never started on it (its own opening of a FIFO waits for a
// writer without end), and each native streamer finds it unreadable at once.
TEST(StreamEngineTest, AnItemThatIsNoRegularFilePlaysSlateAndNothingWaitsOnIt) {
    using namespace std::chrono_literals;
    const testing::TempDir dir;
    const testing::NonRegularFiles others(dir.path(), ".ts");
    ASSERT_EQ(others.entries().size(), others.kinds);
    for (const auto& entry : others.entries()) {
        Harness h;
        h.now = 10;
        h.nativeBuiltIn = true;
        h.plan = [&](std::int64_t id) {
            return id == 1 ? ResolvedItemEngine::ffmpeg(entry.path,
                                                        TranscodeDecider::args("h264", "aac", false, 0))
                           : ResolvedItemEngine::native("/m/two.mp4", false);
        };
        auto engine = h.engine(twoItems());
        EXPECT_EQ(pull(h, *engine), "x") << entry.kind;
        const auto openings = h.openingsSoFar();
        ASSERT_FALSE(openings.empty()) << entry.kind;
        EXPECT_EQ(openings[0].kind, Opening::slate) << entry.kind;
        for (const Opening& opening : openings) {
            EXPECT_NE(opening.after("-i"), entry.path.string()) << entry.kind << ": ffmpeg was started on it";
        }
        engine->stop();

        StreamEngine::SourceFactory factory;
        for (const auto kind :
             {StreamEngine::NativeStreamerKind::transportStream, StreamEngine::NativeStreamerKind::matroska,
              StreamEngine::NativeStreamerKind::avi, StreamEngine::NativeStreamerKind::item}) {
            const auto source = factory.native(kind, entry.path, 0, false, false, 3, std::nullopt);
            ASSERT_TRUE(source);
            std::string failure;
            EXPECT_TRUE(others.returnsWithin(10s,
                                             [&] {
                                                 try {
                                                     source->nextChunk();
                                                 } catch (const std::exception& error) {
                                                     failure = error.what();
                                                 }
                                             }))
                << entry.kind << " (streamer " << static_cast<int>(kind) << ") waited";
            EXPECT_NE(failure, "") << entry.kind << " (streamer " << static_cast<int>(kind) << ") read it";
        }
    }
}

// A failed opening used to be followed by 30 s of slate whatever its slot, and the item after it
// was looked up wherever that slate ended.
TEST(StreamEngineTest, AFailedOpeningFallsBackToSlateUntilItsSlotEnds) {
    Harness h;
    h.now = 10;
    h.nativeBuiltIn = true;
    h.failFFmpegLaunch = true;
    h.plan = [](std::int64_t id) {
        return id == 1
                   ? ResolvedItemEngine::ffmpeg("/m/one.mkv", TranscodeDecider::args("vp9", "opus", false, 0))
                   : ResolvedItemEngine::native("/m/two.mp4", false);
    };
    h.scripts = {{Step::sends("s", 90), Step::ends()}};
    auto engine = h.engine(twoItems());
    EXPECT_EQ(pull(h, *engine), "s");
    EXPECT_EQ(pull(h, *engine), "x");
    const auto openings = h.openingsSoFar();
    ASSERT_EQ(openings.size(), 3u);
    EXPECT_EQ(openings[1].kind, Opening::slate);
    EXPECT_DOUBLE_EQ(openings[1].seconds, 90);
    EXPECT_EQ(openings[2].kind, Opening::native);
    EXPECT_DOUBLE_EQ(openings[2].offset, 0) << "the next item on time";
}

// Each failure cost the stream a second of wall time before its slate: with no lead left a
// player stalled at every item change, and a station of missing files fell behind the clock.
// The failure's slate now opens at once and runs to the slot's end on the stream's own clock;
// the next item opens there, at its start, and waits for nothing when the slate covered the
// spacing.
TEST(StreamEngineTest, AFailureCostsTheStreamNoWaitAndTheNextItemStartsOnTime) {
    struct Case {
        std::string note;
        std::deque<Step> first; // item 1's source, tuned 10 s into its 100-s slot
        bool launchFails;
        double slate;
    };
    const std::vector<Case> cases = {
        {"the item fails at once", {Step::fails()}, false, 90},
        {"the item ends without output", {Step::ends()}, false, 90},
        {"the item fails after 2 s of output", {Step::sends("a", 2), Step::fails()}, false, 88},
        {"the item cannot be started", {}, true, 90},
    };
    for (const Case& c : cases) {
        Harness h;
        h.now = 10;
        h.nativeBuiltIn = true;
        // Long enough that any wait for it would show.
        h.failureSpacing = 60s;
        h.failFFmpegLaunch = c.launchFails;
        h.plan = [](std::int64_t id) {
            return id == 1 ? ResolvedItemEngine::ffmpeg("/m/one.mkv",
                                                        TranscodeDecider::args("h264", "aac", false, 0))
                           : ResolvedItemEngine::native("/m/two.mp4", false);
        };
        if (!c.launchFails) {
            h.scripts.push_back(c.first);
        }
        h.scripts.push_back({Step::sends("s", 90), Step::ends()});
        h.scripts.push_back({Step::sends("b", 140), Step::ends()});
        auto engine = h.engine(twoItems());
        // Each read runs aside; one that waits for the spacing is stopped and shows as "<waited>".
        const auto pullAtOnce = [&] {
            auto pending = std::async(std::launch::async, [&] { return pull(h, *engine); });
            if (pending.wait_for(20s) == std::future_status::ready) {
                return pending.get();
            }
            engine->stop();
            pending.get();
            return std::string("<waited>");
        };
        std::vector<std::string> out;
        for (std::size_t i = c.first.size() > 1 ? 3 : 2; i > 0; --i) {
            out.push_back(pullAtOnce());
        }
        const std::vector<std::string> expected =
            c.first.size() > 1 ? std::vector<std::string>{"a", "s", "b"} : std::vector<std::string>{"s", "b"};
        EXPECT_EQ(out, expected) << c.note;
        const auto openings = h.openingsSoFar();
        ASSERT_EQ(openings.size(), 3u) << c.note;
        EXPECT_EQ(openings[1].kind, Opening::slate) << c.note;
        EXPECT_NEAR(openings[1].seconds, c.slate, 1e-6) << c.note;
        EXPECT_EQ(openings[2].kind, Opening::native) << c.note;
        EXPECT_NEAR(openings[2].offset, 0, 1e-6) << c.note;
        engine->stop();
    }
}

// Items fail at once in slots shorter than the spacing: what their slates covered counts, and
// each next item waits for the rest, also where it is made ahead during the slate.
TEST(StreamEngineTest, SourcesThatFailAtOnceAreNotRespawnedInATightLoop) {
    for (const double ahead : {0.0, 10.0}) {
        Harness h;
        h.now = 0;
        h.failureSpacing = 2s;
        h.prepareAhead = ahead;
        for (int i = 1; i <= 3; ++i) {
            h.scripts.push_back({Step::fails()});
            h.scripts.push_back({Step::sends("s", 1.5 * i), Step::ends()});
        }
        auto engine = h.engine(
            *StationSchedule::make(at(0), {{1, 1.5}, {2, 1.5}, {3, 1.5}}, OrderingMode::ordered, 0, false));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(pull(h, *engine), "s") << ahead;
        }
        const auto openings = h.openingsSoFar();
        ASSERT_EQ(openings.size(), 6u) << ahead;
        for (std::size_t i = 0; i < openings.size(); i += 2) {
            EXPECT_EQ(openings[i].kind, Opening::ffmpeg) << ahead;
            EXPECT_EQ(openings[i + 1].kind, Opening::slate) << ahead;
            EXPECT_DOUBLE_EQ(openings[i + 1].seconds, 1.5) << ahead;
            if (i >= 2) {
                EXPECT_GE(openings[i].when - openings[i - 2].when, 500ms) << "opening " << i << ", " << ahead;
            }
        }
        engine->stop();
    }
}

// A slate that keeps failing after a little output, or ending long before its length (an ffmpeg
// that writes a packet and exits), is respawned no faster than the spacing.
TEST(StreamEngineTest, SlatesThatFailAtOnceAreNotRespawnedInATightLoop) {
    Harness h;
    h.now = 10;
    h.failureSpacing = 150ms;
    h.scripts = {{Step::fails()},
                 {Step::data("s"), Step::fails()},
                 {Step::data("s"), Step::ends()},
                 {Step::data("s"), Step::fails()}};
    auto engine = h.engine(twoItems());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(text(engine->nextChunk()), "s");
    }
    EXPECT_EQ(text(engine->nextChunk()), "x");
    const auto openings = h.openingsSoFar();
    ASSERT_EQ(openings.size(), 5u);
    for (std::size_t i = 2; i < openings.size(); ++i) {
        EXPECT_EQ(openings[i].kind, Opening::slate);
        EXPECT_GE(openings[i].when - openings[i - 1].when, 150ms) << "opening " << i;
    }
}

TEST(StreamEngineTest, EmptyBlocksAreNeverReturned) {
    Harness h;
    h.now = 10;
    h.scripts = {{Step::data(""), Step::data(""), Step::data("a"), Step::ends(99)}};
    auto engine = h.engine(twoItems());
    EXPECT_EQ(text(engine->nextChunk()), "a");
    EXPECT_EQ(h.openingsSoFar().size(), 1u) << "the same source was asked again";
}

TEST(StreamEngineTest, StopEndsTheStreamAndReportsTheEndOnce) {
    Harness h;
    h.now = 10;
    h.scripts = {{Step::data("a"), Step::data("b")}};
    auto engine = h.engine(twoItems());
    EXPECT_EQ(text(engine->nextChunk()), "a");
    engine->stop();
    engine->stop();
    EXPECT_EQ(engine->nextChunk(), std::nullopt);
    EXPECT_EQ(engine->nextChunk(), std::nullopt);
    EXPECT_EQ(h.ends, 1);
    EXPECT_EQ(*h.cancels[0], 1);
    engine.reset();
    EXPECT_EQ(h.ends, 1);
}

TEST(StreamEngineTest, DroppingAnEngineReportsItsEnd) {
    Harness h;
    h.now = 10;
    auto engine = h.engine(twoItems());
    EXPECT_EQ(text(engine->nextChunk()), "x");
    engine.reset();
    EXPECT_EQ(h.ends, 1);
}

TEST(StreamEngineTest, StopFromAnotherThreadEndsAPendingRead) {
    Harness h;
    h.now = 10;
    h.scripts = {{Step::data("a"), Step::blocks()}};
    auto engine = h.engine(twoItems());
    EXPECT_EQ(text(engine->nextChunk()), "a");
    auto pending = std::async(std::launch::async, [&] { return engine->nextChunk(); });
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "the read waits for its source";
    std::thread([&] { engine->stop(); }).join();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::nullopt);
    EXPECT_EQ(h.ends, 1);
    EXPECT_GE(*h.cancels[0], 1);
    EXPECT_EQ(h.openingsSoFar().size(), 1u) << "a stopped engine opens nothing more";
}

TEST(StreamEngineTest, StopDuringAFailureSpacingEndsTheWait) {
    Harness h;
    h.now = 10;
    h.failureSpacing = 60s;
    h.scripts = {{Step::fails()}, {Step::data("s"), Step::ends()}};
    auto engine = h.engine(twoItems());
    EXPECT_EQ(text(engine->nextChunk()), "s");
    auto pending = std::async(std::launch::async, [&] { return engine->nextChunk(); });
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    engine->stop();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::nullopt);
    EXPECT_EQ(h.openingsSoFar().size(), 2u) << "the failed item and its slate";
}

TEST(StreamEngineTest, NativePlansPickTheirStreamerByExtension) {
    EXPECT_EQ(StreamEngine::nativeStreamerKind("/m/Movie.MKV"), Kind::matroska);
    EXPECT_EQ(StreamEngine::nativeStreamerKind("/m/a.webm"), Kind::matroska);
    EXPECT_EQ(StreamEngine::nativeStreamerKind("/m/clip.mpg"), Kind::item);
    EXPECT_EQ(StreamEngine::nativeStreamerKind("/m/show.M2TS"), Kind::transportStream);
    EXPECT_EQ(StreamEngine::nativeStreamerKind("/m/old.avi"), Kind::avi);
    EXPECT_EQ(StreamEngine::nativeStreamerKind("/m/no-extension"), Kind::item);

    Harness h;
    h.now = 30;
    h.nativeBuiltIn = true;
    h.plan = [](std::int64_t) { return ResolvedItemEngine::native("/m/Movie.MKV", true, true); };
    auto engine = h.engine(twoItems());
    EXPECT_EQ(text(engine->nextChunk()), "x");
    const auto openings = h.openingsSoFar();
    ASSERT_EQ(openings.size(), 1u);
    EXPECT_EQ(openings[0].kind, Opening::native);
    EXPECT_EQ(openings[0].nativeKind, Kind::matroska);
    EXPECT_DOUBLE_EQ(openings[0].offset, 30);
    EXPECT_TRUE(openings[0].forceTranscode);
    EXPECT_TRUE(openings[0].forceAudioTranscode);
}

TEST(StreamEngineTest, TheBuiltInFactoryMakesAStreamerForEachKindBuiltIn) {
    StreamEngine::SourceFactory factory;
    const auto make = [&](Kind kind, const char* path) {
        return factory.native(kind, path, 0, false, false, 3, std::nullopt);
    };
    // Nothing is opened before the first chunk.
    EXPECT_NE(dynamic_cast<MKVStreamer*>(make(Kind::matroska, "/m/a.mkv").get()), nullptr);
    EXPECT_NE(dynamic_cast<NativeItemStreamer*>(make(Kind::item, "/m/a.mp4").get()), nullptr);
    EXPECT_NE(dynamic_cast<TSStreamer*>(make(Kind::transportStream, "/m/a.ts").get()), nullptr);
    EXPECT_NE(dynamic_cast<AVIStreamer*>(make(Kind::avi, "/m/a.avi").get()), nullptr);
}

// Each file streamer, opened in its item's last moments or past what its file holds, plays what is
// left or says that nothing was: it never ends without a byte as if it had failed (the engine then
// played slate), nor starts the item over.
TEST(StreamEngineTest, EveryFileStreamerOpenedAtItsItemsEndPlaysWhatIsLeftOrSaysNothingWas) {
    struct Clip {
        Kind kind;
        std::string file;
        std::string codecs;
    };
    const std::vector<Clip> clips = {
        {Kind::transportStream, "end.ts", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"},
        {Kind::matroska, "end.mkv", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"},
        {Kind::avi, "end.avi", "-c:v mpeg4 -vtag XVID -q:v 4 -c:a libmp3lame"},
        {Kind::item, "end.mp4", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"},
    };
    StreamEngine::SourceFactory factory;
    for (const Clip& clip : clips) {
        std::string error;
        const auto path = testing::sharedClip(clip.file,
                                              "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i "
                                              "sine=frequency=440:sample_rate=48000 -t 4 " +
                                                  clip.codecs,
                                              &error);
        ASSERT_EQ(error, "");
        // Four seconds: the last 0.03 s, and past the end of a file shorter than its slot.
        for (const double offset : {3.97, 4.5, 60.0}) {
            SCOPED_TRACE(clip.file + " at " + std::to_string(offset));
            auto source = factory.native(clip.kind, path, offset, false, false, 3, std::nullopt);
            std::size_t bytes = 0;
            while (const auto chunk = source->nextChunk()) {
                bytes += chunk->size();
            }
            if (offset > 4) {
                EXPECT_EQ(bytes, 0u) << "the item does not start over";
                EXPECT_TRUE(source->endedWithNothingLeft());
            } else {
                EXPECT_TRUE(bytes > 0 || source->endedWithNothingLeft()) << "an end taken for a failure";
            }
        }
    }
}

// In a station of small items the slate used to be drawn at 1280x720: players reopened their video
// output (mpv) or restarted their decoder (VLC) at every gone file. A slate takes the size of the
// item before it, whichever source played that, drawn in-process or by ffmpeg; a tune that opens on
// the slate takes the size of the item after it.
TEST(StreamEngineTest, ASlateTakesThePictureSizeOfTheItemBeforeIt) {
    const std::string picture = "-f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i "
                                "sine=frequency=440:sample_rate=48000 -t 2 ";
    const std::string h264 = "-c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac";
    struct Case {
        std::string note;
        std::string file;
        std::string codecs;
        bool ffmpegKnown; // the slate made ahead is ffmpeg's
        bool playedByFFmpeg;
        bool opensOnSlate = false; // tuned half a second into the gone item's slot
    };
    const std::vector<Case> cases = {
        {"Matroska", "small.mkv", h264, false, false},
        {"Matroska, ffmpeg's slate", "small.mkv", h264, true, false},
        {"MP4", "small.mp4", h264, false, false},
        {"AVI, its pictures encoded", "small.avi", "-c:v mpeg4 -vtag XVID -q:v 4 -c:a libmp3lame", false,
         false},
        {"MPEG-TS, its packets passed", "small.ts", h264 + " -f mpegts", false, false},
        {"an item ffmpeg plays", "small.mkv", h264, true, true},
        {"opened on the slate, then MP4", "small.mp4", h264, false, false, true},
        {"opened on ffmpeg's slate, then an item ffmpeg plays", "small.mkv", h264, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        std::string error;
        const auto clip = testing::sharedClip(c.file, picture + c.codecs, &error);
        ASSERT_EQ(error, "");
        // The item, then a gone one: a second of slate, then the item again.
        const auto schedule =
            *StationSchedule::make(at(0), {{1, 2}, {2, 1}}, OrderingMode::ordered, 0, false);
        StreamEngine::Options options;
        const double tunedAt = c.opensOnSlate ? 2.5 : 0;
        options.clock = [=] { return at(tunedAt); };
        const auto engine = std::make_shared<StreamEngine>(
            schedule, c.ffmpegKnown ? std::optional<std::filesystem::path>("/usr/bin/ffmpeg") : std::nullopt,
            [&](std::int64_t id) -> std::optional<ResolvedItemEngine> {
                if (id != 1) {
                    return std::nullopt;
                }
                if (c.playedByFFmpeg) {
                    return ResolvedItemEngine::ffmpeg(clip, TranscodeDecider::args("h264", "aac", false, 0));
                }
                return ResolvedItemEngine::native(clip, false);
            },
            nullptr, nullptr, options);
        const auto provider = engineChunkProvider(engine);
        Chunk stream;
        while (engine->sourceSerial() < 3) {
            const auto chunk = provider();
            ASSERT_TRUE(chunk);
            stream.insert(stream.end(), chunk->begin(), chunk->end());
        }
        stopAndSettle(*engine);
        testing::TempDir dir;
        const auto file = dir / "tune.ts";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
        std::map<std::string, int> sizes;
        std::istringstream frames(testing::run("ffprobe -v error -select_streams v -show_entries "
                                               "frame=width,height -of csv=p=0 '" +
                                               file.string() + "'"));
        for (std::string line; std::getline(frames, line);) {
            // "width,height", and for some frames a field of side data after them.
            std::istringstream fields(line);
            std::string width;
            std::string height;
            if (std::getline(fields, width, ',') && std::getline(fields, height, ',')) {
                ++sizes[width + "x" + height];
            }
        }
        std::set<std::string> shown;
        int count = 0;
        for (const auto& [size, frames] : sizes) {
            shown.insert(size);
            count += frames;
        }
        EXPECT_EQ(shown, std::set<std::string>{"320x180"});
        // Two seconds of the item and a second of slate (half a second where it opens), at 25 frames
        // a second.
        EXPECT_GE(count, c.opensOnSlate ? 58 : 70);
    }
}

// Each file streamer opened part-way and told what is left of its slot: its pictures start at the
// key frame before the offset and cover that much, its sound reaches their end, and the cut leaves
// nothing half sent that a decoder would complain of. Told less than the way back to its key
// frame, it has nothing left and sends nothing.
TEST(StreamEngineTest, EveryFileStreamerEndsWithTheSlotItIsTold) {
    struct Clip {
        Kind kind;
        std::string file;
        std::string codecs;
        // Ticks: how far the sound may end from the pictures, and the rounding of its frames'
        // times in the file (Matroska keeps milliseconds).
        std::int64_t soundEnd = 2 * 1920;
        std::int64_t rounding = 2;
        // A passed-through file's PES of sound, several frames each, is cut on its frames: its
        // sound ends by the pictures' end, within a frame.
        bool soundCutOnFrames = false;
    };
    const std::vector<Clip> clips = {
        {Kind::transportStream, "slot.ts", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -f mpegts", 1920, 90,
         true},
        {Kind::matroska, "slot.mkv", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac", 2 * 1920, 90},
        {Kind::avi, "slot.avi", "-c:v mpeg4 -vtag XVID -g 25 -q:v 4 -c:a libmp3lame", 2 * 2160},
        {Kind::item, "slot.mp4", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"},
    };
    StreamEngine::SourceFactory factory;
    testing::TempDir dir;
    for (const Clip& clip : clips) {
        SCOPED_TRACE(clip.file);
        std::string error;
        // Key frames every second; the tune lands half a second after the one at 2 s.
        const auto path = testing::sharedClip(clip.file,
                                              "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i "
                                              "sine=frequency=440:sample_rate=48000 -t 6 " +
                                                  clip.codecs,
                                              &error);
        ASSERT_EQ(error, "");
        {
            auto source = factory.native(clip.kind, path, 2.5, false, false, 3, 2.0);
            Chunk stream;
            while (const auto chunk = source->nextChunk()) {
                stream.insert(stream.end(), chunk->begin(), chunk->end());
            }
            const auto pictures = testing::pictureSpan(stream);
            ASSERT_TRUE(pictures);
            const std::int64_t picturesEnd = pictures->last + 3600;
            // From the key frame at 2 s up to 4 s; reordered pictures just before the cut may
            // depend on the first one after it, and go with it.
            EXPECT_GE(picturesEnd - pictures->first, 2 * 90000 - 4 * 3600);
            EXPECT_LE(picturesEnd - pictures->first, 2 * 90000 + 3600);
            const auto frames = testing::audioFrames(stream);
            ASSERT_FALSE(frames.empty());
            const std::int64_t soundEnd = frames.back().start + frames.back().duration;
            EXPECT_LE(std::abs(soundEnd - picturesEnd), clip.soundEnd)
                << "the sound ends with the pictures: " << soundEnd << ", " << picturesEnd;
            if (clip.soundCutOnFrames) {
                EXPECT_LE(soundEnd, picturesEnd) << "no sound past the cut";
            }
            EXPECT_EQ(testing::audioFaults(frames, clip.rounding), "");
            const auto file = dir / ("cut-" + clip.file + ".ts");
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(stream.data()),
                       static_cast<std::streamsize>(stream.size()));
            EXPECT_EQ(testing::decodeErrors(file), "");
        }
        {
            auto source = factory.native(clip.kind, path, 2.5, false, false, 3, 0.3);
            std::size_t bytes = 0;
            while (const auto chunk = source->nextChunk()) {
                bytes += chunk->size();
            }
            EXPECT_EQ(bytes, 0u) << "half a second back to its key frame, and 0.3 s left";
            EXPECT_TRUE(source->endedWithNothingLeft());
        }
    }
}

// ffmpeg muxes with a PCR every other picture (80 ms at 25 fps) taken from their decode times, and
// with none where pictures are missing (a part-way opening of HEVC drops those whose references
// it lacks: 120 to 200 ms); it packs sound several frames to a PES and sends each when its last
// frame comes, so a PES's first byte may arrive after its time on the clock those PCRs make
// (silence it makes: 5 ms; the sound of a tune opened part-way: up to 110 ms). The tune passed
// ffmpeg's muxing on unchecked when an item through ffmpeg opened it. From the first byte, the PCR
// comes at least every 100 ms and every PES before its time, whoever muxed it.
TEST(StreamEngineTest, AnOpeningThroughFFmpegKeepsTheClockFromItsFirstByte) {
    const auto clip = [](const std::string& name, const std::string& arguments) {
        std::string error;
        const auto path =
            testing::sharedClip(name, "-f lavfi -i testsrc2=size=320x240:rate=25 " + arguments, &error);
        EXPECT_EQ(error, "");
        return path;
    };
    const std::string hevc = " -t 12 -c:v libx265 -preset ultrafast -x265-params keyint=50:log-level=none";
    const auto withSound = clip("clock-hevc-aac.ts", "-f lavfi -i sine=frequency=440:sample_rate=48000" +
                                                         hevc + " -c:a aac -b:a 128k -f mpegts");
    const auto soundless = clip("clock-hevc-silent.ts", hevc + " -an -f mpegts");
    const auto copied = clip("clock-h264-silent.ts",
                             "-t 12 -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -an -f mpegts");
    struct Case {
        std::string note;
        std::filesystem::path file;
        bool reencoded; // its pictures; else the item plays natively, ffmpeg making its silence
        double tune;    // seconds into the item
    };
    const std::vector<Case> cases = {
        {"HEVC and AAC re-encoded, tuned 1.5 s in", withSound, true, 1.5},
        {"HEVC without sound re-encoded, tuned 9.1 s in", soundless, true, 9.1},
        {"H.264 without sound, its pictures copied beside ffmpeg's silence", copied, false, 5.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        const auto schedule = *StationSchedule::make(at(0), {{1, 12}}, OrderingMode::ordered, 0, false);
        StreamEngine::Options options;
        options.clock = [&] { return at(c.tune); };
        const auto engine = std::make_shared<StreamEngine>(
            schedule, std::optional<std::filesystem::path>("/usr/bin/ffmpeg"),
            [&](std::int64_t) {
                return c.reencoded ? ResolvedItemEngine::ffmpeg(
                                         c.file, TranscodeDecider::args("hevc", "aac", false, 0))
                                   : ResolvedItemEngine::native(c.file, false);
            },
            nullptr, nullptr, options);
        const auto provider = engineChunkProvider(engine);
        Chunk stream;
        // Four seconds of the stream's clock, or the item's end.
        std::optional<std::int64_t> firstPCR;
        std::int64_t lastPCR = 0;
        while (engine->sourceSerial() < 2 && (!firstPCR || lastPCR - *firstPCR < 4 * 90000)) {
            const auto chunk = provider();
            ASSERT_TRUE(chunk);
            for (const auto& pcr : testing::readClock(*chunk).pcrs) {
                firstPCR = firstPCR.value_or(pcr.value);
                lastPCR = pcr.value;
            }
            stream.insert(stream.end(), chunk->begin(), chunk->end());
        }
        stopAndSettle(*engine);
        ASSERT_GT(testing::readClock(stream).pcrs.size(), 30u);
        EXPECT_EQ(testing::clockFaults(stream), "");
    }
}

// An MPEG-TS item passes its sound a PES at a time, and ffmpeg packs several frames into each (seven
// AC-3 frames, 224 ms): cut at its slot's end, it sent the PES that the cut fell in whole or not at
// all, and the next item's sound either started under it (the tune's sound going back) or after a
// hole of up to half a PES. It sends the frames that end by its pictures' end, so that the tune's
// sound runs on where the next item takes over, neither going back nor leaving a frame out.
TEST(StreamEngineTest, AnMPEGTSItemCutAtItsSlotsEndHandsItsSoundOnWithoutGoingBack) {
    struct Case {
        std::string codec;
        double tune; // seconds into the item: its pictures from the key frame at 2 s
    };
    // The cut fell in a PES's first half (2.5 s: a hole of 104 ms of AC-3, 83 ms of AAC) and in its
    // second (2.7 s: the sound went back 24 and 21 ms).
    for (const Case& c : std::vector<Case>{{"ac3", 2.5}, {"ac3", 2.7}, {"aac", 2.5}, {"aac", 2.7}}) {
        SCOPED_TRACE(c.codec + ", tuned " + std::to_string(c.tune) + " s in");
        const std::string& codec = c.codec;
        const auto clip = [&](const std::string& name, const std::string& tone, double seconds) {
            std::string error;
            const auto path = testing::sharedClip(
                name + "-" + codec + ".ts",
                "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=frequency=" + tone +
                    ":sample_rate=48000 -t " + std::to_string(seconds) +
                    " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a " + codec + " -f mpegts",
                &error);
            EXPECT_EQ(error, "");
            return path;
        };
        const auto cut = clip("slot-cut", "440", 6);
        const auto next = clip("slot-next", "660", 2);
        // What is left of the slot counts from the key frame: the cut falls 0.5 and 0.3 s before
        // the file's end.
        const auto schedule =
            *StationSchedule::make(at(0), {{1, 6}, {2, 2}}, OrderingMode::ordered, 0, false);
        StreamEngine::Options options;
        options.clock = [&] { return at(c.tune); };
        const auto engine = std::make_shared<StreamEngine>(
            schedule, std::nullopt,
            [&](std::int64_t id) { return ResolvedItemEngine::native(id == 1 ? cut : next, false); }, nullptr,
            nullptr, options);
        const auto provider = engineChunkProvider(engine);
        // The cut item, and the next one up to a second past the cut.
        Chunk stream;
        std::optional<std::uint64_t> firstPicture;
        while (!firstPicture || testing::latestPTS(stream) < *firstPicture + 45 * 90000 / 10) {
            const auto chunk = provider();
            ASSERT_TRUE(chunk);
            ASSERT_LT(engine->sourceSerial(), 3u);
            stream.insert(stream.end(), chunk->begin(), chunk->end());
            if (const auto pictures = testing::pictureSpan(stream)) {
                firstPicture = static_cast<std::uint64_t>(pictures->first);
            }
        }
        stopAndSettle(*engine);
        const auto frames = testing::audioFrames(stream);
        ASSERT_GT(frames.size(), 100u);
        for (std::size_t i = 1; i < frames.size(); ++i) {
            const std::int64_t gap = frames[i].start - (frames[i - 1].start + frames[i - 1].duration);
            EXPECT_GE(gap, 0) << "the sound goes back " << -gap << " ticks at " << frames[i].start;
            EXPECT_LT(gap, frames[i - 1].duration) << "a hole of " << gap << " ticks at " << frames[i].start;
        }
    }
}

// A source made ahead of its turn is made while the output still runs its whole burst ahead, so it
// is made with none; the burst that is left when it takes over (a slow item may have used the
// lead up) is told to it only then, and it must send that much at once, or the lead never fills
// again. The pacing clock stands still: a source that kept the burst it was made with would wait
// before its first chunks whatever this machine's speed; one told the burst waits for none.
TEST(StreamEngineTest, AFileStreamerMadeAheadSendsTheBurstItIsToldAtItsTurnAtOnce) {
    const auto clip =
        testing::sharedClip("ahead.mkv", "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i "
                                         "sine=frequency=440:sample_rate=48000 -t 4 -c:v libx264 "
                                         "-g 25 -pix_fmt yuv420p -c:a aac");
    MKVStreamer::Options options;
    options.burst = 0;
    options.now = [start = std::chrono::steady_clock::now()] { return start; };
    MKVStreamer streamer(clip, 0, options);
    streamer.allowBurst(FileStreamerFrame::startupBurst);
    std::optional<std::uint64_t> first;
    std::uint64_t latest = 0;
    // Two seconds of pictures, well inside the burst; a wait ends the reading at once.
    while (streamer.pacingWaits() == 0 && (!first || latest - *first < 2 * 90000)) {
        const auto chunk = streamer.nextChunk();
        ASSERT_TRUE(chunk);
        auto units = testing::payloadUnits(testing::parsePackets(*chunk));
        for (const auto& pes : units[mpegts::PID_VIDEO]) {
            if (pes.size() >= 14) {
                const auto pts = testing::timestampValue(std::span(pes).subspan(9, 5));
                first = std::min(first.value_or(pts), pts);
                latest = std::max(latest, pts);
            }
        }
    }
    EXPECT_EQ(streamer.pacingWaits(), 0u);
}

TEST(StreamEngineTest, ASourceOpenedWhileTheOutputRunsAheadBurstsOnlyWhatIsLeft) {
    Harness h;
    h.now = 10;
    h.nativeBuiltIn = true;
    h.plan = [](std::int64_t id) {
        return ResolvedItemEngine::native(id == 1 ? "/m/a.mp4" : "/m/b.mov", false);
    };
    // Item 1 put out 90 s of programme in a moment: the output is that far ahead of the clock.
    h.scripts = {{Step::sends("a", 2), Step::ends(12)}, {Step::sends("b", 92), Step::ends(12)}};
    const auto schedule = *StationSchedule::make(at(0), {{1, 12}, {2, 50}}, OrderingMode::ordered, 0, false);
    auto engine = h.engine(schedule);
    EXPECT_EQ(pull(h, *engine), "a");
    EXPECT_EQ(pull(h, *engine), "b");
    EXPECT_EQ(pull(h, *engine), "x");
    const auto openings = h.openingsSoFar();
    ASSERT_EQ(openings.size(), 3u);
    EXPECT_DOUBLE_EQ(openings[0].burst, 3) << "the tune fills the client's buffer";
    EXPECT_DOUBLE_EQ(openings[1].offset, 0);
    // Taken at once on any machine: the output is 2 s ahead, less the moments the test took.
    EXPECT_GE(openings[1].burst, 1);
    EXPECT_LT(openings[1].burst, 2) << "the output is already 2 s ahead";
    EXPECT_DOUBLE_EQ(openings[2].burst, 0) << "the output is far ahead";
    EXPECT_GT(engine->outputLead(), 80);
}

// Each opening (ffmpeg and its probe above all, or ffmpeg's slate for a gone file) used to start
// only when the source before it ended: on a busy machine the stream went seconds without bytes
// and its lead ran out. What follows is made while the current source plays its last seconds,
// takes over at once, and is told the burst that is left only then.
TEST(StreamEngineTest, TheNextSourceIsMadeAheadAndTakesOverTheMomentTheCurrentOneEnds) {
    Harness h;
    h.now = 95;
    h.prepareAhead = 10;
    h.plan = [](std::int64_t id) {
        auto plan = ResolvedItemEngine::ffmpeg("/media/item" + std::to_string(id) + ".mp4",
                                               TranscodeDecider::args("h264", "aac", false, 0));
        plan.label = "item " + std::to_string(id);
        return plan;
    };
    std::vector<std::string> labels;
    h.itemStarted = [&](const std::string& label) { labels.push_back(label); };
    // Item 1 is tuned 5 s before its slot ends; its output reaches 1 s, then it plays on for a
    // while (the stream's lead shrinks meanwhile) and ends.
    h.scripts = {{Step::sends("a", 1), Step::sends("a", 5).after(600ms), Step::ends()},
                 {Step::sends("b", 6), Step::ends()}};
    auto engine = h.engine(twoItems());
    EXPECT_EQ(pull(h, *engine), "a");
    EXPECT_EQ(pull(h, *engine), "a");
    ASSERT_EQ(h.openingsSoFar().size(), 2u) << "item 2 is made while item 1 still plays";
    EXPECT_THAT(labels, ElementsAre("item 1")) << "the slot names item 2 only once it plays";
    EXPECT_EQ(pull(h, *engine), "b");
    EXPECT_THAT(labels, ElementsAre("item 1", "item 2"));

    const auto openings = h.openingsSoFar();
    ASSERT_GE(openings.size(), 2u);
    EXPECT_EQ(openings[1].after("-i"), "/media/item2.mp4");
    EXPECT_EQ(openings[1].after("-ss"), std::nullopt) << "from its start, where the timeline has it";
    // Made on a thread of its own once item 1's first block was out, while its second was read.
    EXPECT_GE(openings[1].reads, 1u) << "made after item 1's first block";
    EXPECT_LE(openings[1].reads, 2u) << "made before item 1's second block was out";
    EXPECT_EQ(*h.cancels[0], 1);
    EXPECT_EQ(*h.cancels[1], 0) << "the source made ahead is the one that plays";
    // Made when the output was 1 s ahead; at its turn the output is 5 s in, less the 0.6 s the
    // last read took: what is left of the burst then is what it may take.
    ASSERT_TRUE(h.bursts.at(1));
    EXPECT_EQ(openings[1].after("-readrate_initial_burst"), "2.0");
    EXPECT_LT(*h.bursts[1], 0.01) << "the output already runs 4.4 s ahead";
    EXPECT_THAT(h.resolved, ElementsAre(1, 2)) << "each item resolved once";
    engine->stop();
}

// A source made ahead that the timeline does not want after all is stopped: the current item ended
// long before its slot did (slate on the spot fills the rest, drawn in-process as ffmpeg's would
// cost the lead), the current source failed, or the engine stopped.
TEST(StreamEngineTest, ASourceMadeAheadThatIsNotWantedIsCancelled) {
    enum class Then { endsEarly, fails, stops };
    struct Case {
        std::string note;
        Then then;
    };
    for (const Case& c : std::vector<Case>{{"the item ends 8 s early", Then::endsEarly},
                                           {"the item fails", Then::fails},
                                           {"the engine stops", Then::stops}}) {
        Harness h;
        h.now = 85;
        h.prepareAhead = 10;
        // Item 1's last read takes a moment, in which item 2 is made ahead on a thread of its own.
        const Step last = c.then == Then::fails   ? Step::fails().after(300ms)
                          : c.then == Then::stops ? Step::blocks()
                                                  : Step::ends().after(300ms);
        h.scripts = {{Step::sends("a", 7), last},
                     {Step::sends("s", 15), Step::ends()},
                     {Step::sends("b", 20), Step::ends()}};
        auto engine = h.engine(twoItems());
        EXPECT_EQ(pull(h, *engine), "a") << c.note;
        if (c.then == Then::stops) {
            // The next read makes item 2 ahead, then waits for item 1.
            auto pending = std::async(std::launch::async, [&] { return pull(h, *engine); });
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while ((h.reads < 2 || h.openingsSoFar().size() < 2) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(5ms);
            }
            engine->stop();
            ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << c.note;
            EXPECT_EQ(pending.get(), "<end>") << c.note;
            ASSERT_EQ(h.made.size(), 2u) << c.note;
            EXPECT_EQ(*h.made[1], 1) << c.note << ": the source made ahead stops with the engine";
            continue;
        }
        EXPECT_EQ(pull(h, *engine), "s") << c.note;
        EXPECT_EQ(pull(h, *engine), "b") << c.note;
        const auto openings = h.openingsSoFar();
        ASSERT_EQ(openings.size(), 4u) << c.note;
        EXPECT_EQ(openings[1].after("-i"), "/media/item2.mp4") << c.note << ": made ahead";
        EXPECT_EQ(*h.made[1], 1) << c.note << ": and stopped, never read";
        EXPECT_EQ(openings[2].kind, Opening::slate) << c.note;
        EXPECT_NEAR(openings[2].seconds, 8, 1e-6) << c.note << ": from where the output reached";
        EXPECT_EQ(openings[2].with, std::nullopt) << c.note << ": in-process, made on the spot";
        EXPECT_EQ(openings[3].after("-i"), "/media/item2.mp4") << c.note << ": made again, during the slate";
        EXPECT_GE(openings[3].reads, 3u) << c.note << ": once the slate's block was out";
        engine->stop();
    }
}

// What follows an item is made as long before the item's slot ends as a file may take to answer,
// and a little more: a next item whose file does not answer is known to have failed before the
// output gets there, so its slate follows at once rather than after the stream waited for it.
TEST(StreamEngineTest, WhatFollowsIsMadeAsLongBeforeItsTurnAsAFileMayTakeToAnswer) {
    struct Case {
        std::chrono::milliseconds deadline;
        std::size_t madeAfter; // blocks of item 1 out when item 2 is made
    };
    for (const Case& c : {Case{20s, 2}, Case{5s, 4}}) {
        const ItemFile::Limits before = ItemFile::limits();
        ItemFile::setLimits({c.deadline, before.hangBound});
        {
            Harness h;
            h.prepareAhead = std::nullopt;
            // Item 1's output reaches 70 s of its 100-s slot, then 79, 85 and 98 s. The reads after
            // 79 and 98 s, where item 2 may be made, take a moment, in which its making is done.
            h.scripts = {{Step::sends("a", 70), Step::sends("a", 79), Step::sends("a", 85).after(600ms),
                          Step::sends("a", 98), Step::ends().after(600ms)}};
            auto engine = h.engine(twoItems());
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(pull(h, *engine), "a");
            }
            EXPECT_EQ(pull(h, *engine), "x") << "item 2";
            stopAndSettle(*engine);
            const auto openings = h.openingsSoFar();
            ASSERT_EQ(openings.size(), 2u);
            EXPECT_EQ(openings[1].after("-i"), "/media/item2.mp4");
            // Made on a thread of its own, once that many blocks were out, while the next was read.
            EXPECT_GE(openings[1].reads, c.madeAfter) << c.deadline.count();
            EXPECT_LE(openings[1].reads, c.madeAfter + 1) << c.deadline.count();
        }
        ItemFile::setLimits(before);
    }
}

// A making still under way at its turn (the item before was short, or the file is slow) held the
// stream for as long as it took, up to its file's deadline, while the stream's lead ran out. Now
// the turn waits a moment only: slate covers the slot while the making goes on, and gives way to
// the source made as soon as it is there, or plays on to the slot's end where the making failed.
TEST(StreamEngineTest, SlateCoversAMakingStillUnderWayAtItsTurn) {
    for (const bool answers : {true, false}) {
        const std::string note = answers ? "the making ends with a source" : "the file does not answer";
        Harness h;
        h.now = 95;
        h.prepareAhead = 10;
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        h.plan = [answers, released](std::int64_t id) {
            if (id == 2) {
                released.wait_for(10s); // a bound for an engine that would wait for it
                if (!answers) {
                    throw ItemFileError(ItemFileError::Kind::unanswered, 0,
                                        "item2.mp4 did not answer within 10 s");
                }
            }
            return ResolvedItemEngine::ffmpeg("/media/item" + std::to_string(id) + ".mp4",
                                              TranscodeDecider::args("h264", "aac", false, 0));
        };
        // Tuned 5 s before item 1's slot ends: item 2 is made from its first block on.
        h.scripts = {{Step::sends("a", 1), Step::sends("a", 5), Step::ends()},
                     std::deque<Step>(200, Step::data("s").after(5ms)),
                     {Step::sends("b", 6), Step::ends()}};
        const testing::LogLines lines(logCategory::http);
        auto engine = h.engine(twoItems());
        EXPECT_EQ(pull(h, *engine), "a") << note;
        EXPECT_EQ(pull(h, *engine), "a") << note;
        // Item 1 ends while item 2 is still being made: slate in item 2's slot, before it is.
        EXPECT_EQ(pull(h, *engine), "s") << note;
        auto openings = h.openingsSoFar();
        ASSERT_EQ(openings.size(), 2u) << note;
        EXPECT_EQ(openings[1].kind, Opening::slate) << note;
        EXPECT_EQ(openings[1].with, std::nullopt) << note << ": in-process, made on the spot";
        EXPECT_NEAR(openings[1].seconds, 50, 1e-6) << note << ": item 2's whole slot";

        release.set_value();
        StreamThreads::waitUntilIdle(); // the making is done
        if (answers) {
            EXPECT_EQ(pull(h, *engine), "b") << note << ": the slate gives way at once";
            openings = h.openingsSoFar();
            ASSERT_EQ(openings.size(), 3u) << note;
            EXPECT_EQ(openings[2].after("-i"), "/media/item2.mp4") << note;
            EXPECT_EQ(*h.cancels[1], 1) << note << ": the slate is stopped";
            EXPECT_TRUE(h.bursts.at(2)) << note << ": item 2 is told its burst as it takes over";
        } else {
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(pull(h, *engine), "s") << note << ": the slate plays on";
            }
            EXPECT_EQ(h.openingsSoFar().size(), 2u) << note;
            const auto warnings = lines.containing("warning");
            ASSERT_EQ(warnings.size(), 1u) << note;
            EXPECT_THAT(warnings.front(), ::testing::HasSubstr("item2.mp4 did not answer within 10 s"))
                << note;
        }
        stopAndSettle(*engine);
    }
}

// A tune that landed where the item's source has to start earlier (a key frame before the offset)
// carried that lag on: every later item came that late, and a recording made by the guide's times
// missed its programme's start. An item opened part-way is told what is left of its slot and the
// next item opens on the guide's time, at its start; output that runs past the guide all the same
// is taken up at the next opening.
TEST(StreamEngineTest, AfterATuneLandsPartWayTheNextItemStartsOnTheGuidesTime) {
    struct Case {
        std::string note;
        double offset;      // where the tune lands in the first 6-s item
        double firstOutput; // what its source puts out
        double nextOffset;  // where the second item opens
    };
    const std::vector<Case> cases = {
        {"ends with its slot", 4.5, 1.5, 0},
        {"ends with its slot, a moment before the item's end", 5.9, 0.1, 0},
        {"runs a frame past its slot", 1.3, 4.74, 0},
        // Within a second of the item's start it starts at its beginning, and is not cut.
        {"opened within a second of its start", 0.3, 6, 0},
        {"runs less than the drift allowed past its slot", 3.9, 3.5, 0},
        // A source that starts at a key frame 3.9 s back and plays to the item's end regardless.
        {"runs its whole lead-in past its slot", 3.9, 6, 3.9},
    };
    for (const Case& c : cases) {
        Harness h;
        h.now = c.offset;
        h.nativeBuiltIn = true;
        h.plan = [](std::int64_t id) {
            return ResolvedItemEngine::native("/m/item" + std::to_string(id) + ".mkv", false);
        };
        // The wall clock moves on by real time less the burst; the stream by what went out.
        const double second = c.firstOutput + 6 - c.nextOffset;
        h.scripts = {
            {Step::sends("a", c.firstOutput), Step::ends(c.offset + c.firstOutput - 3)},
            {Step::sends("b", second), Step::ends(c.offset + second - 3)},
            {Step::sends("c", second + 6), Step::ends(c.offset + second + 3)},
        };
        const auto schedule =
            *StationSchedule::make(at(0), {{1, 6}, {2, 6}, {3, 6}}, OrderingMode::ordered, 0, false);
        auto engine = h.engine(schedule);
        EXPECT_EQ(pull(h, *engine), "a") << c.note;
        EXPECT_EQ(pull(h, *engine), "b") << c.note;
        EXPECT_EQ(pull(h, *engine), "c") << c.note;
        EXPECT_THAT(h.resolved, ElementsAre(1, 2, 3)) << c.note << ": every item once, in order";
        const auto openings = h.openingsSoFar();
        ASSERT_EQ(openings.size(), 3u) << c.note;
        EXPECT_NEAR(openings[0].offset, c.offset, 1e-5) << c.note;
        if (c.offset > FileStreamerFrame::startTolerance) {
            ASSERT_TRUE(openings[0].slotLeft) << c.note;
            EXPECT_NEAR(*openings[0].slotLeft, 6 - c.offset, 1e-5)
                << c.note << ": told what is left of its slot";
        } else {
            EXPECT_EQ(openings[0].slotLeft, std::nullopt) << c.note;
        }
        EXPECT_NEAR(openings[1].offset, c.nextOffset, 1e-5) << c.note;
        EXPECT_EQ(openings[1].slotLeft.has_value(), c.nextOffset > 0) << c.note;
        EXPECT_NEAR(openings[2].offset, 0, 1e-5) << c.note << ": the item after it on time";
        EXPECT_EQ(openings[2].slotLeft, std::nullopt) << c.note;
    }
}

// The same through every kind of source, with items whose only key frame is their first picture:
// a tune halfway into the first item (as far back to its key frame as is left of it) plays from
// that key frame for what is left, and the next item starts where the guide has it; so does a
// tune past the middle with seconds left, rather than colour bars filling the slot; a tune a
// moment before the first item's end, with its key frame far further back, goes on with the next
// item at once instead of playing the whole item again. The items are told apart by their frame
// rates: the first shows 25 pictures a second, the next 10.
TEST(StreamEngineTest, ATuneWithItsKeyFrameFarBackLandsWhereTheGuideSays) {
    const std::string sound = " -f lavfi -i sine=frequency=440:sample_rate=48000 ";
    const auto clip = [&](const std::string& name, int rate, double seconds, const std::string& codecs) {
        std::string error;
        const auto path =
            testing::sharedClip(name,
                                "-f lavfi -i testsrc2=size=160x90:rate=" + std::to_string(rate) + sound +
                                    "-t " + std::to_string(seconds) + " " + codecs,
                                &error);
        EXPECT_EQ(error, "");
        return path;
    };
    const std::string h264 = "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac";
    const std::string oneKeyFrame = " -g 1000 -keyint_min 1000 -sc_threshold 0";
    const std::string mpeg4 = "-c:v mpeg4 -vtag XVID -q:v 4 -c:a libmp3lame";
    struct Kind {
        std::string note;
        std::string extension;
        std::string codecs;
        bool firstByFFmpeg = false;
        std::int64_t cutHole = 0; // ticks of sound the cut may leave out
    };
    const std::vector<Kind> kinds = {
        {"Matroska", "mkv", h264},
        {"MP4", "mp4", h264},
        {"AVI", "avi", mpeg4},
        // Its sound passes a PES at a time, fifteen frames in ffmpeg's files: it ends on the PES
        // boundary nearest the pictures' end.
        {"MPEG-TS", "ts", h264 + " -f mpegts", false, 15 * 1920 / 2 + 1920},
        // x264's B-pyramid reorders by up to three pictures, and a slot that ends within a
        // picture's time keeps that picture whole.
        {"Matroska played by ffmpeg, its pictures copied", "mkv", h264, true, 5 * 3600},
    };
    struct Case {
        double tune;       // seconds into the first item, of 6.5
        double nextStarts; // where the next item starts on the stream's clock
    };
    for (const Kind& kind : kinds) {
        const auto first = clip("one-key-frame." + kind.extension, 25, 6.5, kind.codecs + oneKeyFrame);
        const auto next = clip("ten-a-second." + kind.extension, 10, 2, kind.codecs + " -g 10");
        for (const Case& c : {Case{3.25, 3.25}, Case{3.4, 3.1}, Case{6.42, 0}}) {
            const std::string note = kind.note + ", tuned " + std::to_string(c.tune) + " s in";
            const auto schedule =
                *StationSchedule::make(at(0), {{1, 6.5}, {2, 2}}, OrderingMode::ordered, 0, false);
            StreamEngine::Options options;
            options.clock = [&] { return at(c.tune); };
            const auto engine = std::make_shared<StreamEngine>(
                schedule,
                kind.firstByFFmpeg ? std::optional<std::filesystem::path>("/usr/bin/ffmpeg") : std::nullopt,
                [&](std::int64_t id) {
                    if (id == 1 && kind.firstByFFmpeg) {
                        return ResolvedItemEngine::ffmpeg(first,
                                                          TranscodeDecider::args("h264", "aac", false, 0));
                    }
                    return ResolvedItemEngine::native(id == 1 ? first : next, false);
                },
                nullptr, nullptr, options);
            const auto provider = engineChunkProvider(engine);
            std::vector<std::uint64_t> pictures;
            Chunk stream;
            // The first item (or nothing of it), the next, and the first again.
            while (engine->sourceSerial() < 3) {
                const auto chunk = provider();
                ASSERT_TRUE(chunk) << note;
                stream.insert(stream.end(), chunk->begin(), chunk->end());
                auto units = testing::payloadUnits(testing::parsePackets(*chunk, true));
                for (const auto& pes : units[mpegts::PID_VIDEO]) {
                    if (pes.size() >= 14) {
                        pictures.push_back(testing::timestampValue(std::span(pes).subspan(9, 5)));
                    }
                }
            }
            stopAndSettle(*engine);
            ASSERT_GT(pictures.size(), 10u) << note;
            std::sort(pictures.begin(), pictures.end());
            // The next item's first picture: the first one a tenth of a second before the one after it.
            std::optional<double> nextStarts;
            for (std::size_t i = 0; i + 1 < pictures.size(); ++i) {
                if (pictures[i + 1] - pictures[i] > 6000) {
                    nextStarts = static_cast<double>(pictures[i] - pictures.front()) / 90000;
                    break;
                }
            }
            EXPECT_NEAR(nextStarts.value_or(-1), c.nextStarts, 0.15) << note;
            // Every picture of the first item up to its cut: none left out where the reordered
            // ones around the cut go with it.
            for (std::size_t i = 1;
                 i < pictures.size() &&
                 pictures[i] < pictures.front() + static_cast<std::uint64_t>(nextStarts.value_or(0) * 90000);
                 ++i) {
                EXPECT_LE(pictures[i] - pictures[i - 1], 3600u)
                    << note << ": a picture is missing before " << pictures[i];
            }
            // One run of sound across the cut, as across any boundary: each frame starts where the
            // one before ends, give or take less than a frame (the stitcher lets the next item's
            // sound overlap the last by up to a frame less a sample). Where the cut cannot fall
            // between two frames, a hole: ffmpeg stops copied pictures by their decode times, so
            // those it sends last show up to the pictures' reordering after the slot's end.
            const auto frames = testing::audioFrames(stream);
            for (std::size_t i = 1; i < frames.size(); ++i) {
                const std::int64_t gap = frames[i].start - (frames[i - 1].start + frames[i - 1].duration);
                EXPECT_TRUE(gap > -frames[i - 1].duration &&
                            gap < std::max(frames[i - 1].duration, kind.cutHole))
                    << note << ": " << (gap > 0 ? "a hole" : "an overlap") << " of " << gap << " ticks at "
                    << frames[i].start;
            }
            // Nothing is gone, so no bars: a run of still pictures would be a slate.
            testing::TempDir dir;
            const auto file = dir / "tune.ts";
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(stream.data()),
                       static_cast<std::streamsize>(stream.size()));
            EXPECT_LT(testing::stillPictures(file), 5) << note;
        }
    }
}

// A tune part-way into an item whose pictures ffmpeg encodes anew (an HEVC MPEG-TS file in a
// station of H.264) used to start ffmpeg's seek at the offset, which in a file without an index
// lands on any picture: every picture up to the next key frame came out grey, decoded without
// those it refers to, and a tune with moments left showed only such a picture. They start at the
// key frame before the offset, as copied pictures do, for what is left of the slot; with moments
// left and that key frame further back, the next item follows at once. Copied from such a file
// (without sound, ffmpeg joins silence to them), they used to start at the key frame after it.
TEST(StreamEngineTest, ATunePartWayIntoAnMPEGTSItemFFmpegPlaysOpensOnItsKeyFrameBeforeTheOffset) {
    std::string error;
    // Red, a key frame every two seconds, no sound: a picture decoded without its references is
    // grey (Y = U = V = 128), a whole one red (V = 240).
    const auto first =
        testing::sharedClip("red-hevc.ts",
                            "-f lavfi -i color=c=red:size=320x180:rate=25 -t 8 -c:v libx265 -x265-params "
                            "log-level=error:keyint=50:min-keyint=50:scenecut=0 -pix_fmt yuv420p -f mpegts",
                            &error);
    ASSERT_EQ(error, "");
    const auto next = testing::sharedClip("after-red.mkv",
                                          "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i "
                                          "sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -g 25 "
                                          "-pix_fmt yuv420p -c:a aac",
                                          &error);
    ASSERT_EQ(error, "");
    struct Case {
        bool encodedAnew;    // else copied
        double tune;         // seconds into the 8-s item
        double firstSeconds; // of its pictures before the next item's; 0: none
    };
    for (const Case& c : {Case{true, 5.3, 2.7}, Case{true, 7.902, 0}, Case{false, 5.3, 2.7}}) {
        const std::string note = std::string(c.encodedAnew ? "encoded anew" : "copied") + ", tuned " +
                                 std::to_string(c.tune) + " s in";
        const auto schedule =
            *StationSchedule::make(at(0), {{1, 8}, {2, 2}}, OrderingMode::ordered, 0, false);
        StreamEngine::Options options;
        options.clock = [&] { return at(c.tune); };
        const auto engine = std::make_shared<StreamEngine>(
            schedule, std::optional<std::filesystem::path>("/usr/bin/ffmpeg"),
            [&](std::int64_t id) {
                if (id == 1 && c.encodedAnew) {
                    return ResolvedItemEngine::ffmpeg(first,
                                                      TranscodeDecider::args("hevc", std::nullopt, false, 0));
                }
                return ResolvedItemEngine::native(id == 1 ? first : next, false);
            },
            nullptr, nullptr, options);
        const auto provider = engineChunkProvider(engine);
        Chunk stream;
        // Into the item after the first (the first's source, or nothing of it, then the next).
        for (int after = 0; after < 3;) {
            const auto chunk = provider();
            ASSERT_TRUE(chunk) << note;
            stream.insert(stream.end(), chunk->begin(), chunk->end());
            after += engine->sourceSerial() >= 2 ? 1 : 0;
        }
        stopAndSettle(*engine);
        testing::TempDir dir;
        const auto file = dir / "tune.ts";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));

        // The first item's pictures: those before the first of the next item's size.
        std::istringstream widths(
            testing::run("ffprobe -v error -select_streams v -show_entries frame=width -of csv=p=0 '" +
                         file.string() + "'"));
        std::size_t firstItems = 0;
        for (std::string width; widths >> width && width.rfind("320", 0) == 0;) {
            ++firstItems;
        }
        EXPECT_NEAR(static_cast<double>(firstItems), c.firstSeconds * 25, 3)
            << note << ": the next item on the guide's time";
        // Each picture shrunk to one pixel: its V, the third of three bytes.
        const std::string averages =
            testing::run("ffmpeg -nostdin -v error -i '" + file.string() +
                         "' -map 0:v:0 -fps_mode passthrough -vf scale=1:1:flags=area,format=yuv444p "
                         "-f rawvideo - | od -An -tu1 -v -w3");
        std::istringstream pictures(averages);
        std::vector<std::size_t> broken;
        for (std::size_t i = 0; i < firstItems; ++i) {
            int y = 0;
            int u = 0;
            int v = 0;
            ASSERT_TRUE(pictures >> y >> u >> v) << note;
            if (v <= 200) {
                broken.push_back(i);
            }
        }
        EXPECT_THAT(broken, ::testing::IsEmpty()) << note << ": pictures that are not whole";
    }
}

// The stream ran 3 s ahead of the wall clock when a gap began; the gap's slate used to be sized
// from the wall clock and so ran 3 s too long, pushing the stream further ahead each time.
TEST(StreamEngineTest, AGapSlateIsSizedFromTheStreamsOwnClock) {
    Harness h;
    h.now = 10;
    h.scripts = {{Step::sends("a", 90), Step::ends(97)}, {Step::sends("s", 1790), Step::ends(1797)}};
    auto engine = h.engine(twoItems(true));
    EXPECT_EQ(pull(h, *engine), "a");
    EXPECT_EQ(pull(h, *engine), "s");
    EXPECT_EQ(pull(h, *engine), "x");
    const auto openings = h.openingsSoFar();
    ASSERT_EQ(openings.size(), 3u);
    EXPECT_EQ(openings[1].kind, Opening::slate);
    EXPECT_DOUBLE_EQ(openings[1].seconds, 1700) << "from the item's end to the slot's end";
    EXPECT_EQ(openings[2].after("-i"), "/media/item2.mp4");
    EXPECT_EQ(openings[2].after("-ss"), std::nullopt);
}

TEST(StreamEngineTest, TheOutputIsHeldWithinTheBurstOfTheWallClock) {
    Harness h;
    h.now = 10;
    h.scripts = {{Step::sends("a", 3.4), Step::blocks()}};
    auto engine = h.engine(twoItems());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pull(h, *engine), "a");
    EXPECT_TRUE(engine->holdOutput());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms) << "3.4 s of output is due 0.4 s in";
    EXPECT_LE(engine->outputLead(), StreamEngine::initialBurst + 0.01);

    // A hold far into the future ends with the engine.
    engine->noteOutputSeconds(600);
    auto pending = std::async(std::launch::async, [&] { return engine->holdOutput(); });
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    engine->stop();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(pending.get());
}

// The burst is the client's buffer, counted from the first byte it gets. A first source that takes
// a while to start (ffmpeg on a busy machine) used to have that while counted as burst already
// spent: the output was held only from when the source was opened, and the source after it was
// told the burst it missed, so the stream ran its start-up time further ahead than the burst.
TEST(StreamEngineTest, TheBurstCountsFromTheFirstByteHoweverLongTheFirstSourceTakesToStart) {
    Harness h;
    h.now = 10;
    // 3.4 s of programme at once, after 1.5 s of start-up; then the item ends, early.
    h.scripts = {{Step::sends("a", 3.4).after(1500ms), Step::ends()}};
    auto engine = h.engine(twoItems());
    EXPECT_EQ(pull(h, *engine), "a");
    const auto firstByte = std::chrono::steady_clock::now();
    EXPECT_TRUE(engine->holdOutput());
    // A busy machine makes the hold end later; the margin is for the moments between the engine's
    // first chunk and this test's note of it.
    EXPECT_GE(std::chrono::steady_clock::now() - firstByte, 250ms)
        << "3.4 s of output is due 0.4 s after the first byte";

    // The slate for the rest of the slot may burst only what is left of the burst, which the
    // first source used up; the start-up does not count.
    EXPECT_EQ(pull(h, *engine), "x");
    const auto openings = h.openingsSoFar();
    ASSERT_EQ(openings.size(), 2u);
    EXPECT_EQ(openings[1].kind, Opening::slate);
    EXPECT_LT(openings[1].burst, 0.5);
}

TEST(StreamEngineTest, ANativePlanWithoutANativeStreamerPlaysSlate) {
    Harness h;
    h.now = 30;
    h.plan = [](std::int64_t) { return ResolvedItemEngine::native("/m/a.mp4", false); };
    auto engine = h.engine(twoItems());
    EXPECT_EQ(text(engine->nextChunk()), "x");
    const auto openings = h.openingsSoFar();
    ASSERT_EQ(openings.size(), 2u);
    EXPECT_EQ(openings[1].kind, Opening::slate);
    EXPECT_DOUBLE_EQ(openings[1].seconds, 70);
}

TEST(StreamEngineTest, ItemArguments) {
    const auto args = TranscodeDecider::args("h264", "aac", false, 0);
    EXPECT_EQ(StreamEngine::itemArguments("/m/a b.mp4", 754.25, args, 3),
              (std::vector<std::string>{"-hide_banner",
                                        "-loglevel",
                                        "error",
                                        "-nostdin",
                                        "-ss",
                                        "754.250",
                                        "-readrate",
                                        "1.0",
                                        "-readrate_initial_burst",
                                        "3.0",
                                        "-i",
                                        "/m/a b.mp4",
                                        "-c:v",
                                        "copy",
                                        "-bsf:v",
                                        "h264_mp4toannexb",
                                        "-c:a",
                                        "copy",
                                        "-streamid",
                                        "0:256",
                                        "-streamid",
                                        "1:257",
                                        "-f",
                                        "mpegts",
                                        "-mpegts_flags",
                                        "+initial_discontinuity",
                                        "-muxdelay",
                                        "0.1",
                                        "-flush_packets",
                                        "1",
                                        "pipe:1"}));
    const auto early = StreamEngine::itemArguments("/m/a.mp4", 0.4, args, 3);
    EXPECT_EQ(std::find(early.begin(), early.end(), "-ss"), early.end());
    const auto atThreshold = StreamEngine::itemArguments("/m/a.mp4", 0.5, args, 3);
    EXPECT_EQ(std::find(atThreshold.begin(), atThreshold.end(), "-ss"), atThreshold.end());
    const auto ahead = StreamEngine::itemArguments("/m/a.mp4", 0, args, -2);
    EXPECT_NE(std::find(ahead.begin(), ahead.end(), "0.0"), ahead.end()) << "a burst is never negative";

    // Pictures encoded anew are decoded from a second before the offset and cut a millisecond
    // before it, after every input: the seek's first, the cut's second.
    struct Case {
        double offset;
        std::vector<std::string> seeks; // the values of "-ss", in order
    };
    const auto encoded = TranscodeDecider::args("hevc", "aac", false, 0);
    for (const Case& c : {Case{754.25, {"753.250", "0.999"}}, Case{4, {"3.000", "0.999"}},
                          Case{1.5, {"0.500", "0.999"}}, Case{0.7, {"0.699"}}, Case{0.5, {}}}) {
        const auto arguments =
            StreamEngine::itemArguments("/m/a.ts", c.offset, encoded, 3, std::nullopt, StreamFormat{}, 2.5);
        std::vector<std::string> seeks;
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
            if (arguments[i] == "-ss") {
                seeks.push_back(arguments[i + 1]);
                at.push_back(i);
            }
        }
        EXPECT_EQ(seeks, c.seeks) << c.offset;
        // The item's input comes first and the silence's last: output options follow its path.
        const auto firstInput =
            static_cast<std::size_t>(std::find(arguments.begin(), arguments.end(), "-i") - arguments.begin());
        const auto lastInput =
            arguments.size() - 1 -
            static_cast<std::size_t>(std::find(arguments.rbegin(), arguments.rend(), "-i") -
                                     arguments.rbegin());
        if (!at.empty()) {
            EXPECT_GT(at.back(), lastInput + 1) << c.offset << ": the cut is an output option";
        }
        if (at.size() > 1) {
            EXPECT_LT(at.front(), firstInput) << c.offset << ": the seek is the item's input option";
        }
        EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "-t"), 1) << c.offset;
    }
}

TEST(StreamEngineTest, WithoutFFmpegTheSlateIsMadeInProcess) {
    int ends = 0;
    StreamEngine engine(
        twoItems(), std::nullopt, [](std::int64_t) { return std::nullopt; }, [&] { ++ends; });
    const auto chunk = engine.nextChunk();
    ASSERT_TRUE(chunk);
    ASSERT_GE(chunk->size(), 188u);
    EXPECT_EQ(chunk->front(), 0x47);
    engine.stop();
    EXPECT_EQ(engine.nextChunk(), std::nullopt);
    EXPECT_EQ(ends, 1);
}

TEST(StreamEngineTest, ASessionBodyStopsItsEngineWhenDropped) {
    int ends = 0;
    ChannelStreamSession session(
        twoItems(), std::nullopt, [](std::int64_t) { return std::nullopt; }, [&] { ++ends; });
    {
        auto body = session.body();
        auto copy = body;
        EXPECT_EQ(ends, 0);
    }
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(session.engine->isStopped());
}

// A damaged file makes its decoder complain about every picture. What libav says goes to the
// log at debug level, naming the item, each kind of message once per item; never to standard error.
TEST(StreamEngineTest, LibavComplaintsAboutDamagedItemsReachTheLogOncePerItemAndKind) {
    installLibavLogRouting();
    const auto clip = testing::sharedClip("damaged-source.avi",
                                          "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                                          "sine=frequency=440:sample_rate=44100 -t 2 -c:v mpeg4 -q:v 5 -g 12 "
                                          "-vtag XVID -c:a libmp3lame");
    ASSERT_TRUE(std::filesystem::exists(clip));
    const testing::TempDir dir;
    std::vector<std::filesystem::path> items;
    for (const char* name : {"one.avi", "two.avi"}) {
        std::ifstream in(clip, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The headers and the index stay whole; the pictures between are spoilt here and there.
        for (std::size_t at = bytes.size() / 4; at < bytes.size() * 3 / 4; at += 97) {
            bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
        }
        items.push_back(dir / name);
        std::ofstream(items.back(), std::ios::binary) << bytes;
    }

    auto log = logger(logCategory::media);
    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    sink->set_pattern("%l %v");
    const auto sinks = log->sinks();
    const auto level = log->level();
    log->sinks() = {sink};
    log->set_level(spdlog::level::trace);

    const Date start = currentDate();
    const auto schedule = *StationSchedule::make(start, {{1, 2}, {2, 2}}, OrderingMode::ordered, 0, false);
    StreamEngine::Options options;
    options.clock = [start] { return start; }; // the tune lands at the first item's start
    StreamEngine engine(
        schedule, std::nullopt,
        [&](std::int64_t id) {
            return ResolvedItemEngine::native(items.at(static_cast<std::size_t>(id - 1)), false);
        },
        {}, nullptr, options);
    ::testing::internal::CaptureStderr();
    // Both items, to the opening of the one after them.
    while (engine.sourceSerial() < 3 && engine.nextChunk()) {
    }
    stopAndSettle(engine);
    const std::string terminal = ::testing::internal::GetCapturedStderr();
    log->sinks() = sinks;
    log->set_level(level);

    EXPECT_EQ(terminal.find("mpeg4"), std::string::npos) << terminal;
    EXPECT_EQ(terminal.find("libav"), std::string::npos) << terminal;
    std::map<std::string, std::vector<std::string>> kindsByItem;
    const std::regex value("[0-9A-F]*[0-9]+(?=[\\s,)]|$)");
    bool repeatsLeftOut = false;
    std::istringstream read(lines.str());
    for (std::string line; std::getline(read, line);) {
        EXPECT_EQ(line.rfind("debug ", 0), 0u) << line;
        for (const auto& item : items) {
            const std::string prefix = "debug libav on " + item.string() + ": ";
            if (line.rfind(prefix, 0) != 0) {
                continue;
            }
            std::string kind = line.substr(prefix.size());
            if (kind.find("more messages left out") != std::string::npos) {
                repeatsLeftOut = true;
                continue;
            }
            // A kind is its text without the values in it ("Error at MB: 60"); a number that ends
            // in a full stop is part of the text ("1. marker bit missing").
            kindsByItem[item.string()].push_back(std::regex_replace(kind, value, "#"));
        }
    }
    for (const auto& item : items) {
        auto kinds = kindsByItem[item.string()];
        EXPECT_FALSE(kinds.empty()) << item << "\n" << lines.str();
        std::sort(kinds.begin(), kinds.end());
        EXPECT_EQ(std::adjacent_find(kinds.begin(), kinds.end()), kinds.end()) << item << "\n" << lines.str();
    }
    EXPECT_TRUE(repeatsLeftOut) << lines.str();
}

// A viewer watching an item kept getting its bytes while the next item's file stopped answering
// (a share whose server went away): the making of what follows ran on the stream's own thread and
// its reads had no deadline. Now the playing item never waits on the next one, which fails at its
// deadline: slate plays in its slot, with one warning that names the file.
//
// The bytes then stopped at the switch while that deadline ran out: an MP4 item made ahead opened
// its file only at its first chunk, on the stream's thread, and a making still under way at its
// turn was waited for to its end. Now a native streamer's file is opened as it is made, early
// enough for its deadline to pass before the switch, and slate covers a making that is not done at
// its turn.
// A 6-s MPEG-TS item.
std::filesystem::path itemBeforeAHang() {
    return testing::madeClip(
        "before-a-hang.ts",
        "-f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i sine=sample_rate=48000 -t 6 "
        "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -f mpegts");
}

TEST(StreamEngineTest, AViewerGetsEveryByteOfAnItemOnTimeWhileTheNextOneHangsThenSlate) {
    std::string error;
    const auto clip = itemBeforeAHang();
    const auto film = testing::sharedClip(
        "after-a-hang.mp4",
        "-f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i sine=sample_rate=48000 -t 6 -c:v libx264 "
        "-g 25 -pix_fmt yuv420p -c:a aac",
        &error);
    ASSERT_EQ(error, "");
    struct Case {
        std::string note;
        std::filesystem::path next; // a copy of it stops answering
        std::chrono::milliseconds deadline;
    };
    // The 6-s item plays out within 3 s (its first 3 s at once), and what follows it is made from
    // its first chunk on.
    const std::vector<Case> cases = {
        {"the making is still under way at its turn", clip, 8s},
        {"the file opened ahead does not answer before its turn", film, 2s},
    };
    for (const Case& c : cases) {
        const testing::TempDir dir;
        const auto stuck = dir / ("stuck" + c.next.extension().string());
        std::filesystem::copy_file(clip, dir / "good.ts");
        std::filesystem::copy_file(c.next, stuck);
        const auto files =
            testing::HangingFiles::install("stuck", testing::HangingFiles::Where::reads, {c.deadline, 8});
        const testing::LogLines lines(logCategory::http);

        const auto schedule =
            *StationSchedule::make(at(0), {{1, 6}, {2, 6}}, OrderingMode::ordered, 0, false);
        StreamEngine::Options options;
        options.clock = [] { return at(0); };
        const auto engine = std::make_shared<StreamEngine>(
            schedule, std::nullopt,
            [&](std::int64_t id) {
                return ResolvedItemEngine::native(id == 1 ? dir / "good.ts" : stuck, false);
            },
            nullptr, nullptr, options);
        const auto provider = engineChunkProvider(engine);

        // Read as a player does, each chunk as soon as it comes, to the item's next turn after the
        // slate, and judged by the order of events rather than the wall clock: what the file's
        // calls had come to as each chunk came.
        // - The item plays on while the next item's file hangs: some of its chunks come while a
        //   call on that file is blocked and not yet given up on (had the stream's thread made the
        //   next source, it would have waited with the call).
        // - The switch waits on no file: no call is given up on between the item's last chunk and
        //   the slate's first (had the switch waited for the making, or opened the file itself,
        //   the deadline would pass in between). The stream's lead may be spent, but bytes come.
        const std::size_t givenUpBefore = ItemFile::callsGivenUp();
        const auto givenUp = [&] { return ItemFile::callsGivenUp() - givenUpBefore; };
        const auto start = std::chrono::steady_clock::now();
        std::size_t itemChunks = 0;
        std::size_t itemChunksWhileHanging = 0;
        std::size_t givenUpAtTheItemsEnd = 0;
        std::optional<std::size_t> givenUpAtTheSlate;
        std::size_t blockedAtTheItemsEnd = 0;
        std::vector<std::uint64_t> sources;
        Chunk stream;
        std::size_t againAt = 0; // where the item's next turn begins
        while (std::chrono::steady_clock::now() - start < 60s) {
            const auto chunk = provider();
            ASSERT_TRUE(chunk) << c.note << ": the stream went on";
            if (sources.empty() || sources.back() != engine->sourceSerial()) {
                sources.push_back(engine->sourceSerial());
                againAt = stream.size();
            }
            stream.insert(stream.end(), chunk->begin(), chunk->end());
            if (engine->sourceSerial() == 1) {
                ++itemChunks;
                if (files->blocked() > 0 && givenUp() == 0) {
                    ++itemChunksWhileHanging;
                }
                givenUpAtTheItemsEnd = givenUp();
                blockedAtTheItemsEnd = files->blockedEver();
            } else if (engine->sourceSerial() == 2 && !givenUpAtTheSlate) {
                givenUpAtTheSlate = givenUp();
            }
            if (engine->sourceSerial() > 2) {
                break;
            }
        }
        EXPECT_THAT(sources, ElementsAre(1, 2, 3)) << c.note << ": the item, one slate, the item again";
        // On the stream's clock, the slate fills the next item's slot: no more, no less.
        const auto reading = testing::readClock(stream);
        ASSERT_FALSE(reading.pcrs.empty()) << c.note;
        EXPECT_NEAR((testing::arrivalOf(reading, againAt) - static_cast<double>(reading.pcrs.front().value)) /
                        90000,
                    12, 0.5)
            << c.note << ": where the item's next turn begins";
        EXPECT_GT(itemChunks, 3u) << c.note;
        EXPECT_GT(itemChunksWhileHanging, 0u) << c.note << ": the item waited on the next one's file";
        EXPECT_EQ(blockedAtTheItemsEnd, 1u) << c.note << ": the next item's file was not opened ahead";
        EXPECT_EQ(givenUpAtTheSlate, givenUpAtTheItemsEnd) << c.note << ": the switch waited on the file";
        stopAndSettle(*engine);
        EXPECT_EQ(files->blockedEver(), 1u) << c.note << ": one thread was left to the file";
        const auto warnings = lines.containing("warning");
        ASSERT_EQ(warnings.size(), 1u) << c.note;
        EXPECT_THAT(warnings.front(),
                    ::testing::HasSubstr(stuck.filename().string() + " did not answer within " +
                                         std::to_string(c.deadline.count() / 1000) + " s"))
            << c.note;
    }
}

// A source made ahead opens its file on the making's thread. The engine's stop still ends its
// reads' waits for the file while it plays, as it does for a file opened at its turn, rather than
// leave the stream's thread to the file's deadline.
TEST(StreamEngineTest, AStopEndsTheWaitOfASourceMadeAheadForItsFile) {
    const auto clip = itemBeforeAHang();
    const testing::TempDir dir;
    std::filesystem::copy_file(clip, dir / "good.ts");
    std::filesystem::copy_file(clip, dir / "later.ts");
    const auto files = testing::HangingFiles::install("later", testing::HangingFiles::Where::reads, {60s, 8});
    files->answerForNow();

    const auto schedule = *StationSchedule::make(at(0), {{1, 6}, {2, 6}}, OrderingMode::ordered, 0, false);
    StreamEngine::Options options;
    options.clock = [] { return at(0); };
    const auto engine = std::make_shared<StreamEngine>(
        schedule, std::nullopt,
        [&](std::int64_t id) {
            return ResolvedItemEngine::native(dir / (id == 1 ? "good.ts" : "later.ts"), false);
        },
        nullptr, nullptr, options);
    const auto provider = engineChunkProvider(engine);
    // The second item, made ahead, plays; then its file stops answering.
    while (engine->sourceSerial() < 2) {
        ASSERT_TRUE(provider());
    }
    ASSERT_TRUE(provider());
    files->hangFromNow();
    auto reading = std::async(std::launch::async, [&] {
        while (provider()) {
        }
    });
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         files->blocked() == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(files->blocked(), 1u) << "its reads wait for the file";
    engine->stop();
    const bool ended = reading.wait_for(5s) == std::future_status::ready;
    files->release();
    reading.wait();
    EXPECT_TRUE(ended) << "the stream's thread was left to the file's deadline";
    StreamThreads::waitUntilIdle();
}

} // namespace
} // namespace ondaro
