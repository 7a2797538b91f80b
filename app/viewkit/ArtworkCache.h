#pragma once

#include <QCache>
#include <QImage>
#include <QSize>
#include <QString>
#include <optional>

namespace ondaro {

// One artwork file as it is on disk now, at the pixel size it is drawn. The file's identity is part
// of the key, so a file replaced under the same path (new size, time or inode) misses the cache
// instead of showing the old picture.
struct ArtworkKey {
    QString path;
    qint64 modifiedNs = 0;
    qint64 byteSize = 0;
    quint64 inode = 0;
    QSize pixelSize;

    // Reads the file's status (one stat, no read): none when the path is not a regular file or the
    // size is empty.
    static std::optional<ArtworkKey> forFile(const QString& path, QSize pixelSize);

    QString text() const;
    bool operator==(const ArtworkKey&) const = default;
};

// The pixels an item of `logicalSize` covers on a screen of `devicePixelRatio`, each side at least 1
// and at most `maxArtworkSide`.
QSize artworkPixelSize(QSizeF logicalSize, qreal devicePixelRatio);
inline constexpr int maxArtworkSide = 2048;

// Decoded artwork, already scaled to the size it is drawn. The cost of an entry is its bytes, so the
// limit bounds memory however many wells and rows are on screen. GUI thread only.
class ArtworkCache {
public:
    static constexpr qsizetype defaultMaxBytes = 48 * 1024 * 1024;

    explicit ArtworkCache(qsizetype maxBytes = defaultMaxBytes);

    // The process-wide caches: one for thumbnails, one for artwork wells.
    static ArtworkCache& thumbnails();
    static ArtworkCache& wells();

    std::optional<QImage> find(const ArtworkKey& key) const;
    // An image larger than the whole limit is not kept.
    void insert(const ArtworkKey& key, const QImage& image);
    void clear() { cache_.clear(); }

    qsizetype maxBytes() const { return cache_.maxCost(); }
    void setMaxBytes(qsizetype maxBytes) { cache_.setMaxCost(maxBytes); }
    qsizetype totalBytes() const { return cache_.totalCost(); }
    qsizetype count() const { return cache_.count(); }

private:
    QCache<QString, QImage> cache_;
};

} // namespace ondaro
