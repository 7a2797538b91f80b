#pragma once

#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/Record.h"
#include "core/sources/RemoteSourceStore.h"
#include "core/stations/GuideNumber.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ondaro::testing {

inline M3UParser::Channel fetchedChannel(std::string name, std::string streamURL,
                                         std::optional<std::string> tvgId = std::nullopt,
                                         std::optional<std::string> number = std::nullopt) {
    M3UParser::Channel channel;
    channel.name = std::move(name);
    channel.streamURL = std::move(streamURL);
    channel.tvgId = std::move(tvgId);
    channel.channelNumber = std::move(number);
    return channel;
}

// A real database file and guide folder in a temporary directory, with a store
// over them.
class RemoteSourceFixture : public ::testing::Test {
protected:
    // The fixtures' guides are dated wherever suits them, so parsed guides keep every programme.
    // Channel numbers are told apart by the station layer's rule, as the app model has them.
    explicit RemoteSourceFixture(RemoteSourceStoreOptions options = {})
        : manager(dir / "db.sqlite")
        , store(std::make_unique<RemoteSourceStore>(manager.dbQueue(), dir / "RemoteGuides",
                                                    asTheAppHasIt(std::move(options)))) {}

    static RemoteSourceStoreOptions asTheAppHasIt(RemoteSourceStoreOptions options) {
        options.guideHistory.reset();
        options.guideHorizon.reset();
        if (!options.numberIdentity) {
            options.numberIdentity = guideNumberIdentity;
        }
        return options;
    }

    DatabasePool& pool() { return *manager.dbQueue(); }

    // Inserted directly, so that no refresh runs.
    std::int64_t addSourceRow(const std::string& url = "http://127.0.0.1:9/list.m3u",
                              std::optional<std::int64_t> numberBase = std::nullopt,
                              const std::string& kind = "m3u", bool enabled = true,
                              std::optional<std::string> guideURL = std::nullopt) {
        RemoteSourceRecord source;
        source.name = "Source";
        source.m3uURL = url;
        source.numberBase = numberBase;
        source.kind = kind;
        source.isEnabled = enabled;
        source.guideURL = std::move(guideURL);
        pool().write([&](Connection& db) { insertRecord(db, source); });
        return *source.id;
    }

    std::int64_t addStation(const std::string& number, bool enabled = true) {
        StationRecord station;
        station.guideNumber = number;
        station.name = "Station " + number;
        station.isEnabled = enabled;
        pool().write([&](Connection& db) { insertRecord(db, station); });
        return *station.id;
    }

    RemoteChannelRecord addChannelRow(std::int64_t sourceID, const std::string& number,
                                      std::optional<std::string> tvgId, const std::string& streamURL,
                                      bool enabled = true, bool manual = false, std::int64_t sortOrder = 0) {
        RemoteChannelRecord channel;
        channel.sourceId = sourceID;
        channel.guideNumber = number;
        channel.tvgId = std::move(tvgId);
        channel.name = "Channel " + number;
        channel.streamURL = streamURL;
        channel.isEnabled = enabled;
        channel.numberIsManual = manual;
        channel.sortOrder = sortOrder;
        pool().write([&](Connection& db) { insertRecord(db, channel); });
        return channel;
    }

    void merge(std::int64_t sourceID, const std::vector<M3UParser::Channel>& channels) {
        pool().write([&](Connection& db) { store->mergeChannels(db, sourceID, channels); });
    }

    std::vector<RemoteChannelRecord> rows(std::int64_t sourceID) { return store->channels(sourceID); }

    std::vector<std::string> numbers(std::int64_t sourceID) {
        std::vector<std::string> out;
        for (const auto& row : rows(sourceID)) {
            out.push_back(row.guideNumber);
        }
        return out;
    }

    RemoteSourceRecord source(std::int64_t id) {
        return *pool().read([&](Connection& db) { return fetchRecord<RemoteSourceRecord>(db, id); });
    }

    // Declared first: the others are built inside it.
    TempDir dir;
    DatabaseManager manager;
    std::unique_ptr<RemoteSourceStore> store;
};

} // namespace ondaro::testing
