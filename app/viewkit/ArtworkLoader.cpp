#include "app/viewkit/ArtworkLoader.h"

#include "app/viewkit/ArtworkDecode.h"

#include <QMetaObject>
#include <QThread>

namespace ondaro {

namespace {
// Decodes are disk and CPU work for pictures a few rows wide; two at a time keep a scrolled list
// filling without taking the cores from the stream engine.
constexpr int decodeThreads = 2;
} // namespace

ArtworkLoader::ArtworkLoader(ArtworkCache& cache, QObject* parent)
    : QObject(parent)
    , cache_(cache) {
    pool_.setMaxThreadCount(decodeThreads);
    pool_.setThreadPriority(QThread::LowPriority);
}

ArtworkLoader::~ArtworkLoader() {
    pool_.waitForDone();
}

ArtworkLoader& ArtworkLoader::thumbnails() {
    static ArtworkLoader loader(ArtworkCache::thumbnails());
    return loader;
}

ArtworkLoader& ArtworkLoader::wells() {
    static ArtworkLoader loader(ArtworkCache::wells());
    return loader;
}

std::optional<QImage> ArtworkLoader::request(const ArtworkKey& key) {
    if (auto cached = cache_.find(key)) {
        return cached;
    }
    const QString text = key.text();
    if (decoding_.contains(text)) {
        return std::nullopt;
    }
    decoding_.insert(text);
    pool_.start([this, key] {
        const QImage image = decodeArtwork(key.path, key.pixelSize);
        // Queued to this object: dropped with it should the loader be gone first.
        QMetaObject::invokeMethod(
            this, [this, key, image] { finish(key, image); }, Qt::QueuedConnection);
    });
    return std::nullopt;
}

void ArtworkLoader::finish(const ArtworkKey& key, const QImage& image) {
    const QString text = key.text();
    decoding_.remove(text);
    cache_.insert(key, image);
    emit ready(text, image);
}

} // namespace ondaro
