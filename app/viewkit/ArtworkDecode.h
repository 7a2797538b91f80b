#pragma once

#include <QImage>
#include <QSize>
#include <QString>

namespace ondaro {

// A decode never allocates more than this for one picture, the full-size frame included for the
// formats that cannot scale while they read.
inline constexpr int artworkDecodeLimitMB = 96;

// The picture at `path` scaled to cover `pixelSize` and cropped to it at the centre (aspect fill),
// so the result is exactly `pixelSize`. Null when the file is missing, unreadable, not an image,
// of no size, or larger than the decode limit. Safe on any thread; it touches only its own file.
QImage decodeArtwork(const QString& path, QSize pixelSize);

// The part of a `source`-sized picture that aspect fill shows in a `target`-sized frame: the
// largest centred rectangle with the frame's proportions.
QRect artworkCoverRect(QSize source, QSize target);

} // namespace ondaro
