#pragma once

#include <QIcon>

namespace ondaro {

// The tray's picture: the Material Icons television with a play mark, solid while the tuner
// serves and drawn in outline while it is stopped.
QIcon trayIconArt(bool serving);

} // namespace ondaro
