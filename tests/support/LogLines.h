/*
 * Attaches an in-memory spdlog sink to a category's logger on construction and detaches it on
 * destruction; searches in between read the sink's formatted text.
 */
#pragma once

#include "core/common/Log.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro::testing {

// The lines one category of the log wrote while the object lived (the last few hundred).
class LogLines {
public:
    explicit LogLines(std::string_view category)
        : log_(logger(category)) {
        log_->sinks().push_back(sink_);
    }
    ~LogLines() { std::erase(log_->sinks(), sink_); }
    // A copy would share the sink, and the first one destroyed would detach it for both.
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> containing(std::string_view text) const {
        std::vector<std::string> found;
        // last_formatted() returns a fresh vector, so moving lines out leaves the sink's messages
        // intact for later searches.
        for (auto& line : sink_->last_formatted()) {
            if (line.find(text) != std::string::npos) {
                found.push_back(std::move(line));
            }
        }
        return found;
    }

private:
    std::shared_ptr<spdlog::logger> log_;
    // Once 400 messages are held, the next one drops the oldest.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(400);
};

} // namespace ondaro::testing
