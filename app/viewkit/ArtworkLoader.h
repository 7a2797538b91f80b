#pragma once

#include "app/viewkit/ArtworkCache.h"

#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <optional>

namespace ondaro {

// Answers artwork from its cache or decodes it on worker threads. Who calls: the artwork items, on
// the GUI thread (the loader's thread); the workers only decode their own file and hand the result
// back to the GUI thread, where it is cached and announced. A decode that has started runs to its
// end and is cached even when nobody shows its picture any more.
class ArtworkLoader : public QObject {
    Q_OBJECT

public:
    explicit ArtworkLoader(ArtworkCache& cache, QObject* parent = nullptr);
    // Waits for the decodes under way.
    ~ArtworkLoader() override;

    // The loaders of the process-wide caches.
    static ArtworkLoader& thumbnails();
    static ArtworkLoader& wells();

    ArtworkCache& cache() { return cache_; }

    // The cached picture for `key`, or none and a decode is under way (one per key at a time): its
    // `ready` follows.
    std::optional<QImage> request(const ArtworkKey& key);
    bool isDecoding(const ArtworkKey& key) const { return decoding_.contains(key.text()); }
    // For tests and shut-down: blocks until every decode has ended (their results are still queued).
    void waitForDecodes() { pool_.waitForDone(); }

signals:
    // Once per decode, on the GUI thread, after the cache was updated. A null image means the file
    // could not be shown; nothing was cached, so the next request tries the file again.
    void ready(const QString& keyText, const QImage& image);

private:
    void finish(const ArtworkKey& key, const QImage& image);

    ArtworkCache& cache_;
    QThreadPool pool_;
    QSet<QString> decoding_;
};

} // namespace ondaro
