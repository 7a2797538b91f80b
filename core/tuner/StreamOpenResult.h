#pragma once

#include "core/tuner/HTTPServer.h"

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace ondaro {

// The outcome of a tune: a running stream, or one of three refusals. A refusal holds nothing;
// whoever holds a stream owns its body, and dropping the body ends the stream and frees its tuner.
class StreamOpenResult {
public:
    enum class Kind { stream, unavailable, busy, notFound };

    struct Stream {
        std::unique_ptr<HTTPBodyStream> body;
    };
    // The channel exists but cannot be served now; the reason is for the log, not the client.
    struct Unavailable {
        std::string reason;
    };
    struct Busy {};
    struct NotFound {};

    static StreamOpenResult stream(std::unique_ptr<HTTPBodyStream> body) {
        return StreamOpenResult(Stream{std::move(body)});
    }
    static StreamOpenResult unavailable(std::string reason) {
        return StreamOpenResult(Unavailable{std::move(reason)});
    }
    static StreamOpenResult busy() { return StreamOpenResult(Busy{}); }
    static StreamOpenResult notFound() { return StreamOpenResult(NotFound{}); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    // The reason of an unavailable outcome; empty for the others.
    const std::string& reason() const {
        static const std::string none;
        const auto* unavailable = std::get_if<Unavailable>(&value_);
        return unavailable ? unavailable->reason : none;
    }
    // Hands over the body of a stream outcome; null for the others.
    std::unique_ptr<HTTPBodyStream> takeBody() {
        auto* stream = std::get_if<Stream>(&value_);
        return stream ? std::move(stream->body) : nullptr;
    }

    const std::variant<Stream, Unavailable, Busy, NotFound>& value() const { return value_; }

private:
    explicit StreamOpenResult(std::variant<Stream, Unavailable, Busy, NotFound> value)
        : value_(std::move(value)) {}

    std::variant<Stream, Unavailable, Busy, NotFound> value_;
};

} // namespace ondaro
