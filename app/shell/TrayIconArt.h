#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <cstdint>
#include <optional>
#include <span>

namespace ondaro {

// The tray's picture. Serving shows a television with its antenna and a play mark; stopped, a
// television struck through: the two differ in shape, not only in ink. `ink` is the panel's
// foreground colour when the tray tells it (then the glyph is drawn in it alone); without it the
// glyph is light with a dark outline, so that it shows on light and dark panels alike.
QIcon trayIconArt(bool serving, std::optional<QColor> ink = std::nullopt);
QImage trayIconImage(bool serving, std::optional<QColor> ink, int side);

// The application's icon, for its windows: the serving glyph, light, on a dark rounded tile (the
// picture resources/icons/ondaro.svg installs for launchers).
QImage appIconImage(int side);
QIcon appIconArt();

// The foreground colour of a tray's "_NET_SYSTEM_TRAY_COLORS": twelve 32-bit values, the red, green
// and blue (16 bits each) of the foreground, error, warning and success colours. None when fewer
// values are given.
std::optional<QColor> trayForeground(std::span<const std::uint32_t> colors);

} // namespace ondaro
