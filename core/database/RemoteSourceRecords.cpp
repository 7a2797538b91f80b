/*
 * Converts a remote source kind to and from its stored text; matching is case-sensitive, so "HDHR"
 * gives nullopt.
 */
#include "core/database/RemoteSourceRecords.h"

namespace ondaro {

std::string_view rawValue(RemoteSourceKind kind) {
    return kind == RemoteSourceKind::hdhr ? "hdhr" : "m3u";
}

std::optional<RemoteSourceKind> remoteSourceKindFromRaw(std::string_view raw) {
    if (raw == "m3u") {
        return RemoteSourceKind::m3u;
    }
    if (raw == "hdhr") {
        return RemoteSourceKind::hdhr;
    }
    return std::nullopt;
}

} // namespace ondaro
