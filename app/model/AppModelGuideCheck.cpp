#include "app/model/AppModel.h"
#include "app/model/AppModelTasks.h"
#include "core/common/Log.h"
#include "core/tuner/TunerService.h"

namespace ondaro {

namespace {

// How far ahead every channel's listings should reach when clients import the guide.
constexpr double expectedCoverageHours = 24.0;

} // namespace

void AppModel::checkGuide(GuideCheckDone done) {
    const auto service = tunerService_;
    if (!service) {
        if (done) {
            done(std::nullopt);
        }
        return;
    }
    background(
        [service, clock = guideClock]() -> std::optional<GuideValidator::Report> {
            // Checked as it is written, never whole in memory: a station of short clips makes a
            // guide of hundreds of megabytes.
            GuideValidator::StreamValidation check;
            try {
                service->writeXMLTV(clock(), [&check](std::string_view text) { check.feed(text); });
            } catch (const std::exception& e) {
                logger(logCategory::app)->warn("Could not build the guide to check it: {}", e.what());
                return std::nullopt;
            }
            std::optional<std::string> playlist;
            try {
                playlist = service->m3u();
            } catch (const std::exception& e) {
                logger(logCategory::app)->warn("Could not build the playlist to check it: {}", e.what());
            }
            return check.finish(playlist ? std::optional<std::string_view>(*playlist) : std::nullopt, clock(),
                                expectedCoverageHours);
        },
        [done = std::move(done)](std::optional<GuideValidator::Report> report) {
            if (done) {
                done(std::move(report));
            }
        });
}

} // namespace ondaro
