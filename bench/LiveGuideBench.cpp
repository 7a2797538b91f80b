// The live guide's row build as the app model runs it off the main thread: 100 stations of 20
// items each over the 12.5-hour window, and one outside source of 2,000 channels whose cached guide
// is about 50 MB of XMLTV (four days of 90-minute programmes per channel), read once as the guide
// cache keeps it. The guide's read is RemoteGuideBench's; this measures what the build adds.
#include "app/model/LiveGuide.h"
#include "bench/ProviderGuide.h"

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ondaro;

constexpr int stationCount = 100;
constexpr int itemsPerStation = 20;
// 2026-12-12 00:00:00 UTC; the build is asked for at noon of the second day.
constexpr long long firstDay = bench::providerFirstDay;
constexpr int channelCount = bench::providerChannels;
const Date requestedAt = dateFromUnixSeconds(static_cast<double>(firstDay + 86400 + 43200));

std::shared_ptr<const RemoteGuideSplicer::Parsed> outsideGuide() {
    static const auto parsed = std::make_shared<const RemoteGuideSplicer::Parsed>(
        RemoteGuideSplicer::parse(bench::providerGuideXML()));
    return parsed;
}

struct Library {
    LiveGuide::Snapshot snapshot;
    std::map<std::int64_t, std::map<std::int64_t, MediaItemRecord>> items;
    std::vector<RemoteChannelRecord> channels;
};

const Library& library() {
    static const Library built = [] {
        Library lib;
        lib.snapshot.window = LiveGuide::window(requestedAt);
        lib.snapshot.folderNames = {{1, "Movies"}, {2, "Shows"}};
        for (std::int64_t s = 1; s <= stationCount; ++s) {
            StationRecord station;
            station.id = s;
            station.guideNumber = std::to_string(100 + s);
            station.name = fmt::format("Station {}", s);
            station.anchorDate = dateFromUnixSeconds(static_cast<double>(firstDay - s * 977));
            station.padToHalfHour = s % 2 == 0;
            lib.snapshot.stations.push_back(station);
            for (int i = 0; i < itemsPerStation; ++i) {
                MediaItemRecord item;
                item.id = s * 1000 + i;
                item.folderId = 1 + i % 2;
                item.title = fmt::format("Item {}", i);
                item.duration = 1200 + 97 * i;
                item.videoCodec = "h264";
                item.height = 1080;
                item.audioCodec = "aac";
                if (i % 2 == 1) {
                    item.showTitle = "Show";
                    item.seasonNumber = 1;
                    item.episodeNumber = i;
                }
                lib.items[s][*item.id] = item;
            }
        }
        for (int c = 0; c < channelCount; ++c) {
            RemoteChannelRecord channel;
            channel.sourceId = 1;
            channel.guideNumber = std::to_string(1000 + c);
            channel.name = fmt::format("Channel {}", c);
            channel.tvgId = fmt::format("ch{}.example", c);
            channel.sortOrder = c;
            lib.channels.push_back(channel);
        }
        return lib;
    }();
    return built;
}

LiveGuide::Sources sources() {
    const Library& lib = library();
    LiveGuide::Sources s;
    s.schedule = [&lib](const StationRecord& station) {
        std::vector<PlaylistItem> items;
        for (const auto& [id, item] : lib.items.at(*station.id)) {
            items.push_back({id, *item.duration});
        }
        return StationSchedule::make(station.anchorDate, std::move(items), OrderingMode::ordered, 0,
                                     station.padToHalfHour);
    };
    s.mediaItems = [&lib](std::int64_t stationID) { return lib.items.at(stationID); };
    s.outsideSources = [] {
        RemoteSourceRecord source;
        source.id = 1;
        source.name = "Provider";
        return std::vector{source};
    };
    s.outsideChannels = [&lib](std::int64_t) { return lib.channels; };
    s.outsideGuide = [](std::int64_t) { return outsideGuide(); };
    return s;
}

// Arg: 0 for the whole build, 1 for the stations alone, 2 for the outside channels alone.
void BM_BuildRows(benchmark::State& state) {
    const auto guide = outsideGuide();
    const Library& lib = library();
    auto s = sources();
    LiveGuide::Snapshot snapshot = lib.snapshot;
    if (state.range(0) == 1) {
        s.outsideSources = nullptr;
    } else if (state.range(0) == 2) {
        snapshot.stations.clear();
    }
    std::size_t rows = 0, blocks = 0;
    for (auto _ : state) {
        auto built = LiveGuide::buildRows(snapshot, s);
        rows = built.size();
        blocks = 0;
        for (const auto& row : built) {
            blocks += row.blocks.size();
        }
        benchmark::DoNotOptimize(built);
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["blocks"] = static_cast<double>(blocks);
    state.counters["guideEntries"] = static_cast<double>(guide->entries.size());
}
BENCHMARK(BM_BuildRows)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
