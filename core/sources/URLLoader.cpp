#include "core/sources/URLLoader.h"

#include <utility>

namespace ondaro {

URLLoadError::URLLoadError(Kind kind, std::string message, long status)
    : std::runtime_error(std::move(message))
    , kind_(kind)
    , status_(status) {}

bool URLLoadError::isTransient() const {
    switch (kind_) {
    case Kind::timedOut:
    case Kind::cannotResolve:
    case Kind::cannotConnect:
    case Kind::connectionLost:
        return true;
    default:
        return false;
    }
}

void URLCancellation::cancel() {
    cancelled_.store(true);
}

} // namespace ondaro
