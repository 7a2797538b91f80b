#include "app/viewkit/ArtworkDecode.h"

#include <QImageReader>
#include <QRect>
#include <algorithm>
#include <cmath>

namespace ondaro {

QRect artworkCoverRect(QSize source, QSize target) {
    if (source.isEmpty() || target.isEmpty()) {
        return {};
    }
    // Compare w/h with tw/th without rounding: w·th against tw·h.
    const qint64 wide = qint64(source.width()) * target.height();
    const qint64 tall = qint64(target.width()) * source.height();
    QSize shown = source;
    if (wide > tall) {
        shown.setWidth(int(std::max<qint64>(1, std::llround(double(tall) / target.height()))));
    } else if (wide < tall) {
        shown.setHeight(int(std::max<qint64>(1, std::llround(double(wide) / target.width()))));
    }
    return {(source.width() - shown.width()) / 2, (source.height() - shown.height()) / 2, shown.width(),
            shown.height()};
}

QImage decodeArtwork(const QString& path, QSize pixelSize) {
    if (pixelSize.isEmpty()) {
        return {};
    }
    QImageReader reader(path);
    reader.setAutoTransform(true);
    reader.setAllocationLimit(artworkDecodeLimitMB);
    // The clip and the scaled size apply to the picture as stored, before its orientation is
    // applied: a picture stored on its side is cropped and scaled for the turned frame.
    const QSize stored = reader.size();
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    const QSize storedTarget = turned ? pixelSize.transposed() : pixelSize;
    if (!stored.isValid()) {
        // A format that cannot tell its size up front is read whole, under the allocation limit.
        QImage whole = reader.read();
        if (whole.isNull() || whole.size().isEmpty()) {
            return {};
        }
        return whole.copy(artworkCoverRect(whole.size(), pixelSize))
            .scaled(pixelSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (stored.isEmpty()) {
        return {};
    }
    // Crop in the picture's own pixels first, then scale: the scaled frame is exactly the target, so
    // a picture of extreme proportions never asks for a huge intermediate image.
    reader.setClipRect(artworkCoverRect(stored, storedTarget));
    reader.setScaledSize(storedTarget);
    QImage image = reader.read();
    if (image.isNull() || image.size() != pixelSize) {
        return {};
    }
    return image;
}

} // namespace ondaro
