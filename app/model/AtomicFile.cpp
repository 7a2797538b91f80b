/*
 * Writes bytes to a temporary file, flushes them to disk and renames it over the target; a failure
 * removes the temporary file, leaves the target as it was and returns the system's reason.
 */
#include "app/model/AtomicFile.h"

#include "core/common/FileDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ondaro {

std::optional<std::string> writeFileAtomically(const std::filesystem::path& target, const Bytes& data) {
    const std::filesystem::path temporary = target.string() + ".partial";
    // errno arrives by value, before unlink can overwrite it.
    const auto failure = [&](int error) {
        ::unlink(temporary.c_str());
        return std::optional<std::string>(std::strerror(error));
    };
    {
        FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file.valid()) {
            return failure(errno);
        }
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t wrote = ::write(file.get(), data.data() + done, data.size() - done);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            // write may take only part of the data, so the loop goes on from done. A result of 0
            // sets no errno, hence EIO.
            if (wrote <= 0) {
                return failure(wrote < 0 ? errno : EIO);
            }
            done += static_cast<std::size_t>(wrote);
        }
        // Must come before the rename: otherwise a crash could leave the final name on data that
        // never reached the disk.
        if (::fsync(file.get()) != 0) {
            return failure(errno);
        }
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return failure(errno);
    }
    return std::nullopt;
}

} // namespace ondaro
