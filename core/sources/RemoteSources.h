#pragma once

#include "core/database/RemoteSourceRecords.h"
#include "core/sources/RemoteAddress.h"
#include "core/sources/RemoteGuideSplicer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ondaro {

// What the tuner service asks of the store of outside sources; the store implements it and tests
// may stand in for it.
class RemoteSources {
public:
    virtual ~RemoteSources() = default;

    // The channels able to serve a published guide number, the one carrying it first; empty when
    // none. Throws DatabaseError when the read fails.
    virtual std::vector<RemoteChannelRecord> failoverChannels(const std::string& guideNumber) = 0;
    // Starts a background download of the source's guide when its cached file is missing or at
    // least `maxAge` seconds old; returns at once. Never fails.
    virtual void refreshGuideIfStale(std::int64_t sourceID, double maxAge) = 0;
    // Null when the source has no readable cached guide. Never fails.
    virtual std::shared_ptr<const RemoteGuideSplicer::Parsed> parsedGuide(std::int64_t sourceID) = 0;
    // Moves whenever a source's cached guide is replaced or removed, so that whatever was made
    // from the guides knows to make itself again.
    virtual std::uint64_t guideGeneration() const { return 0; }
    // This tuner as the store knows it: what a relay must never reach. Empty when unknown.
    virtual TunerIdentity tunerIdentity() const { return {}; }
};

} // namespace ondaro
