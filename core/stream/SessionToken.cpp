#include "core/stream/SessionToken.h"

#include "core/common/Log.h"

#include <exception>

namespace ondaro {

SessionToken::SessionToken(std::function<void()> onDeinit)
    : onDeinit(std::move(onDeinit)) {}

SessionToken::~SessionToken() {
    if (!onDeinit) {
        return;
    }
    // A destructor must not throw; an end action that does is a fault worth a log line.
    try {
        onDeinit();
    } catch (const std::exception& e) {
        logger(logCategory::http)->error("A stream session's end action failed: {}", e.what());
    } catch (...) {
        logger(logCategory::http)->error("A stream session's end action failed");
    }
}

} // namespace ondaro
