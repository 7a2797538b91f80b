/*
 * Works on the process's limit for open descriptors with getrlimit and setrlimit: one function
 * lifts the soft limit to the hard one, the other reads it.
 */
#include "core/common/DescriptorLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace ondaro {

DescriptorLimit raiseDescriptorLimit() {
    DescriptorLimit result;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.failure = std::strerror(errno);
        return result;
    }
    result.before = limit.rlim_cur;
    result.after = limit.rlim_cur;
    if (limit.rlim_cur == limit.rlim_max) {
        return result;
    }
    // A process may lift its soft limit up to the hard one without privileges; on failure `after`
    // still equals `before`.
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.failure = std::strerror(errno);
        return result;
    }
    result.after = limit.rlim_cur;
    return result;
}

std::optional<std::uint64_t> openFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return limit.rlim_cur;
}

} // namespace ondaro
