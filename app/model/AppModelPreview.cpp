/*
 * Builds the guide preview of one station in a background job and hands it to the callback, which
 * gets an empty preview when there is no tuner service, the station is unknown or has no schedule,
 * or the build throws.
 */
#include "app/model/AppModel.h"
#include "app/model/AppModelTasks.h"
#include "core/common/Log.h"
#include "core/tuner/TunerService.h"

#include <algorithm>

namespace ondaro {

void AppModel::loadGuidePreview(std::int64_t stationID, std::function<void(GuidePreview)> done) {
    const auto& known = stations.get();
    const auto station = std::find_if(known.begin(), known.end(),
                                      [stationID](const StationRecord& s) { return s.id == stationID; });
    // On this path the callback runs before the function returns; otherwise it runs later, through
    // main_.
    if (!tunerService_ || station == known.end()) {
        if (done) {
            done(GuidePreview{});
        }
        return;
    }
    // The record and the time are captured as the job is made, so the work reads nothing of the
    // model while it runs. One time serves both the build and the split into days.
    background(
        [service = tunerService_, stationID, record = *station, artwork = artworkDirectory, now = now()] {
            // Every failure shows as "nothing scheduled": the preview logs nothing of its own.
            try {
                const auto schedule = service->schedule(stationID, record);
                if (!schedule) {
                    return GuidePreview{};
                }
                auto preview =
                    GuidePreview::build(*schedule, service->metadataByID(stationID), record, artwork, now);
                preview.groupByDay(now);
                return preview;
            } catch (const std::exception& e) {
                logger(logCategory::app)->debug("No guide preview for station {}: {}", stationID, e.what());
                return GuidePreview{};
            }
        },
        [done](GuidePreview preview) {
            if (done) {
                done(std::move(preview));
            }
        });
}

} // namespace ondaro
