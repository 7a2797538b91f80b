/*
 * Asks logind over the system bus for a blocking inhibitor lock and keeps the file descriptor that
 * stands for it. The lock lasts until the last copy of that descriptor is closed, which the
 * destructor does. A failure at any step leaves `fd_` at -1.
 */
#include "app/model/ServingActivity.h"

#include "core/common/Log.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace ondaro {

ServingActivity::ServingActivity() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        return;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int status = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                                          "sleep:idle", "Ondaro", reason, "block");
    if (status >= 0) {
        int fd = -1;
        if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
            // The reply owns its descriptor; keep a copy of our own.
            fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
    } else {
        logger(logCategory::app)
            ->debug("No sleep inhibitor: {}", error.message ? error.message : "unknown error");
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    // The connection can go at once, because the lock hangs on the descriptor and not on the bus.
    sd_bus_flush_close_unref(bus);
}

ServingActivity::~ServingActivity() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

} // namespace ondaro
