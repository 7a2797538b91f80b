#pragma once

#include <functional>
#include <memory>

namespace ondaro {

// The lifetime of one stream session, shared by the response body and everything reading it: when
// the last holder lets go, the end action runs, exactly once. The action may run on any thread
// (often a network thread) and must not block: it stops an engine or leaves a shared feed.
class SessionToken {
public:
    explicit SessionToken(std::function<void()> onDeinit);
    ~SessionToken();
    SessionToken(const SessionToken&) = delete;
    SessionToken& operator=(const SessionToken&) = delete;

    static std::shared_ptr<SessionToken> make(std::function<void()> onDeinit) {
        return std::make_shared<SessionToken>(std::move(onDeinit));
    }

private:
    std::function<void()> onDeinit;
};

} // namespace ondaro
