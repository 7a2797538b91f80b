/*
 * Identifies a picture file by its current status and drawn size, and keeps decoded images under
 * that identity within a byte limit. A caller gets a key from `forFile`, tries `find`, and after a
 * miss inserts its decoded image under the same key. An entry for a replaced file is not removed
 * at once: its key no longer matches, and it goes when newer entries need the room.
 */
#include "app/viewkit/ArtworkCache.h"

#include <sys/stat.h>

#include <QFile>
#include <algorithm>
#include <cmath>

namespace ondaro {

std::optional<ArtworkKey> ArtworkKey::forFile(const QString& path, QSize pixelSize) {
    struct stat status {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &status) != 0 ||
        !S_ISREG(status.st_mode) || status.st_size <= 0) {
        return std::nullopt;
    }
    ArtworkKey key;
    key.path = path;
    key.modifiedNs = qint64(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    key.byteSize = status.st_size;
    key.inode = status.st_ino;
    key.pixelSize = pixelSize;
    return key;
}

QString ArtworkKey::text() const {
    return QStringLiteral("%1|%2x%3|%4|%5|%6")
        .arg(path)
        .arg(pixelSize.width())
        .arg(pixelSize.height())
        .arg(modifiedNs)
        .arg(byteSize)
        .arg(inode);
}

QSize artworkPixelSize(QSizeF logicalSize, qreal devicePixelRatio) {
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
    auto side = [ratio](qreal logical) {
        // Rounds up, so a part-covered pixel counts: 40.5 at ratio 1.5 is 60.75, giving 61.
        const qreal pixels = std::ceil(std::max<qreal>(logical, 0) * ratio);
        return int(std::clamp<qreal>(pixels, 1, maxArtworkSide));
    };
    return {side(logicalSize.width()), side(logicalSize.height())};
}

ArtworkCache::ArtworkCache(qsizetype maxBytes)
    : cache_(maxBytes) {}

ArtworkCache& ArtworkCache::thumbnails() {
    static ArtworkCache cache;
    return cache;
}

ArtworkCache& ArtworkCache::wells() {
    static ArtworkCache cache;
    return cache;
}

std::optional<QImage> ArtworkCache::find(const ArtworkKey& key) const {
    // The look-up also marks the entry as recently used. The caller gets its own QImage, sharing
    // the pixels, because a later insert may delete the cached one.
    if (const QImage* image = cache_.object(key.text())) {
        return *image;
    }
    return std::nullopt;
}

void ArtworkCache::insert(const ArtworkKey& key, const QImage& image) {
    if (image.isNull()) {
        return;
    }
    // The cache takes ownership of the new QImage and deletes it immediately if its cost exceeds
    // the limit.
    cache_.insert(key.text(), new QImage(image), std::max<qsizetype>(image.sizeInBytes(), 1));
}

} // namespace ondaro
