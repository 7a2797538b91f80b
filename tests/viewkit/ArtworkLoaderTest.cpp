/*
 * Drives ArtworkLoader, and the items that draw its pictures, with real files written to a
 * temporary directory. The tests of the loader alone build their own cache and loader, so their
 * counts start from nothing. The item tests share the process-wide thumbnail and well caches,
 * which are emptied before every test. Pictures reach the GUI thread through its event loop, so a
 * test has to let that loop run, by waiting on the ready signal or polling with a QTRY macro,
 * before it looks at the result.
 */
#include "app/viewkit/ArtworkLoader.h"

#include "app/viewkit/ArtworkThumb.h"
#include "app/viewkit/ArtworkWellImage.h"
#include "app/viewkit/ODAppearance.h"
#include "tests/viewkit/ArtworkFixtures.h"

#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <memory>

using namespace ondaro;
using namespace ondaro::testing;

namespace {
// PNG is lossless and the pictures here are one flat colour, so a decoded centre is compared with
// these exactly.
const QColor red(255, 0, 0);
const QColor blue(0, 0, 255);

// An item as QML makes one: sized and given its address, then completed.
template <typename Item>
std::unique_ptr<Item> makeItem(const QString& path, QSizeF size) {
    auto item = std::make_unique<Item>();
    // QQuickItem overrides these two calls as protected, so they are made through the interface,
    // where they are public.
    auto* status = static_cast<QQmlParserStatus*>(item.get());
    // Between classBegin() and componentComplete() the item counts as unfinished, so it has both
    // its size and its address by the time it is completed.
    status->classBegin();
    item->setSize(size);
    item->setUrl(QUrl::fromLocalFile(path));
    status->componentComplete();
    return item;
}

// The default size is also the one aLateResultForAnOldAddressIsDropped builds its cache key with;
// change both together.
std::unique_ptr<ArtworkThumb> makeThumb(const QString& path, QSizeF size = {40, 26}) {
    return makeItem<ArtworkThumb>(path, size);
}

// An 80 × 52 image is read at (40, 26). A null image has no valid pixel and gives an invalid
// colour, so check for a picture first.
QColor centreOf(const QImage& image) {
    return image.pixelColor(image.width() / 2, image.height() / 2);
}
} // namespace

// Qt Test runs the private slots as tests, except init(), which it calls before each of them. They
// share one directory, so each test uses file names of its own.
class ArtworkLoaderTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void decodesOnAWorkerAndCaches();
    void decodesOncePerKey();
    void aFailedDecodeIsRetried();
    void aReplacedFileShowsItsNewPicture();
    void aLateResultForAnOldAddressIsDropped();
    void itemsCacheAtTheirOwnSize();
    void aHugeFileKeepsThePlaceholder();
    void drawnAtTheScreensDensity();
    void placeholderFollowsTheWindowsAppearance();

private:
    QString picture(const QString& name, QColor colour, QSize size = {64, 48});
    QTemporaryDir dir_;
};

void ArtworkLoaderTest::init() {
    // The order matters: thumbnail decodes left over from the previous test finish and their
    // results are delivered before the caches are cleared. Cleared first, a cache could be filled
    // again by a late result and upset the counts.
    ArtworkLoader::thumbnails().waitForDecodes();
    QCoreApplication::processEvents();
    ArtworkCache::thumbnails().clear();
    ArtworkCache::wells().clear();
}

QString ArtworkLoaderTest::picture(const QString& name, QColor colour, QSize size) {
    const QString path = dir_.filePath(name);
    // A single stripe fills the whole picture. Failure aborts the run because QVERIFY returns
    // without a value and so can't be used in a function that returns a path.
    if (!writeImage(path, stripedImage(size.width(), size.height(), {colour}))) {
        qFatal("cannot write %s", qPrintable(path));
    }
    return path;
}

void ArtworkLoaderTest::decodesOnAWorkerAndCaches() {
    ArtworkCache cache;
    ArtworkLoader loader(cache);
    QSignalSpy ready(&loader, &ArtworkLoader::ready);
    const auto key = ArtworkKey::forFile(picture(QStringLiteral("worker.png"), red), QSize(80, 52));
    QVERIFY(key);

    // The request answers at once; the picture follows on the GUI thread.
    QVERIFY(!loader.request(*key));
    QVERIFY(loader.isDecoding(*key));
    // No event loop has run since the request, so a count above zero would mean the signal was
    // sent from inside request().
    QCOMPARE(ready.count(), 0);
    QVERIFY(ready.wait(5000));
    QCOMPARE(ready.count(), 1);
    QCOMPARE(ready.at(0).at(0).toString(), key->text());
    const QImage image = ready.at(0).at(1).value<QImage>();
    // The file is 64 × 48, so this size shows the picture was scaled to the key and not handed
    // over as stored.
    QCOMPARE(image.size(), QSize(80, 52));
    QCOMPARE(centreOf(image), red);
    QVERIFY(!loader.isDecoding(*key));

    // Now it is cached at the size asked for: answered without another decode.
    const auto cached = loader.request(*key);
    QVERIFY(cached);
    QCOMPARE(cached->size(), QSize(80, 52));
    QCOMPARE(cache.count(), 1);
    // A second decode would announce itself with another signal; none within 100 ms means the
    // cache answered.
    QVERIFY(!ready.wait(100));
}

void ArtworkLoaderTest::decodesOncePerKey() {
    ArtworkCache cache;
    ArtworkLoader loader(cache);
    QSignalSpy ready(&loader, &ArtworkLoader::ready);
    const QString path = picture(QStringLiteral("once.png"), blue);
    const auto small = ArtworkKey::forFile(path, QSize(40, 26));
    const auto large = ArtworkKey::forFile(path, QSize(120, 68));
    // Three requests but two keys: the repeated small one joins the decode already pending, and
    // the large one gets its own, so two signals are expected.
    QVERIFY(!loader.request(*small));
    QVERIFY(!loader.request(*small));
    QVERIFY(!loader.request(*large));
    // This waits for the workers; the signals still need the event loop, which QTRY_COMPARE runs.
    loader.waitForDecodes();
    QTRY_COMPARE(ready.count(), 2);
    QVERIFY(!ready.wait(100));
    QCOMPARE(cache.count(), 2);
    QCOMPARE(cache.find(*small)->size(), QSize(40, 26));
    QCOMPARE(cache.find(*large)->size(), QSize(120, 68));
}

void ArtworkLoaderTest::aFailedDecodeIsRetried() {
    ArtworkCache cache;
    ArtworkLoader loader(cache);
    QSignalSpy ready(&loader, &ArtworkLoader::ready);
    const QString path = dir_.filePath(QStringLiteral("later.png"));
    QVERIFY(writeFileReplacing(path, "not yet a picture"));
    const auto broken = ArtworkKey::forFile(path, QSize(40, 26));
    QVERIFY(!loader.request(*broken));
    QVERIFY(ready.wait(5000));
    // A failed decode is announced too, with a null image, so whoever waits for it is not left
    // hanging.
    QVERIFY(ready.at(0).at(1).value<QImage>().isNull());
    QCOMPARE(cache.count(), 0);

    // Asked again, the same file is read again.
    QVERIFY(!loader.request(*broken));
    // wait() needs a new emission, so the first failure can't satisfy it.
    QVERIFY(ready.wait(5000));
    QCOMPARE(ready.count(), 2);
}

void ArtworkLoaderTest::aReplacedFileShowsItsNewPicture() {
    const QString path = picture(QStringLiteral("replaced.png"), red);
    auto first = makeThumb(path);
    QTRY_VERIFY(first->hasImage());
    QCOMPARE(centreOf(first->image()), red);

    // Same path, a new file renamed over the old one, as tools replace artwork.
    QVERIFY(writeImage(path, stripedImage(64, 48, {blue})));
    auto second = makeThumb(path);
    // Path and size match the red picture cached above. Having no image yet shows that the
    // replaced file gets a different key.
    QVERIFY(!second->hasImage());
    QTRY_VERIFY(second->hasImage());
    QCOMPARE(centreOf(second->image()), blue);

    // A row showing the old address again picks the new picture up as well.
    first->setUrl({});
    first->setUrl(QUrl::fromLocalFile(path));
    QTRY_VERIFY(first->hasImage());
    QCOMPARE(centreOf(first->image()), blue);
}

void ArtworkLoaderTest::aLateResultForAnOldAddressIsDropped() {
    // Far more pixels than the 64 × 48 picture below, so its result can still be on the way when
    // the address changes.
    const QString old = picture(QStringLiteral("old.png"), red, {1600, 1200});
    const QString now = picture(QStringLiteral("now.png"), blue);
    auto thumb = makeThumb(old);
    thumb->setUrl(QUrl::fromLocalFile(now));
    QVERIFY(!thumb->hasImage());
    ArtworkLoader::thumbnails().waitForDecodes();
    QTRY_VERIFY(thumb->hasImage());
    // Both results are delivered; only the one for the address shown is drawn.
    QCoreApplication::processEvents();
    // The colour is what decides here: hasImage() would be true for the old picture as well.
    QCOMPARE(centreOf(thumb->image()), blue);
    // The old one was still cached for the next row that shows it.
    QVERIFY(ArtworkCache::thumbnails().find(*ArtworkKey::forFile(old, QSize(40, 26))));

    // Clearing the address shows the placeholder at once.
    thumb->setUrl({});
    QVERIFY(!thumb->hasImage());
}

void ArtworkLoaderTest::itemsCacheAtTheirOwnSize() {
    const QString path = picture(QStringLiteral("sizes.png"), red, {1920, 1080});
    auto thumb = makeThumb(path, {44, 28});
    QTRY_VERIFY(thumb->hasImage());
    QCOMPARE(thumb->image().size(), QSize(44, 28));

    auto well = makeItem<ArtworkWellImage>(path, {120, 68});
    QTRY_VERIFY(well->hasImage());
    QCOMPARE(well->image().size(), QSize(120, 68));
    QCOMPARE(ArtworkCache::wells().count(), 1);
    // One entry in each shows that thumbs and wells don't share a cache.
    QCOMPARE(ArtworkCache::thumbnails().count(), 1);
    QCOMPARE(ArtworkCache::thumbnails().totalBytes(), thumb->image().sizeInBytes());

    // Resized, the item decodes for its new size and keeps the old picture until then.
    thumb->setSize({52, 34});
    QVERIFY(thumb->hasImage());
    QTRY_COMPARE(thumb->image().size(), QSize(52, 34));
    // The new size is a new key, and the entry for 44 × 28 stays beside it.
    QCOMPARE(ArtworkCache::thumbnails().count(), 2);
}

void ArtworkLoaderTest::aHugeFileKeepsThePlaceholder() {
    const QString path = dir_.filePath(QStringLiteral("huge.bmp"));
    // At four bytes a pixel this would be 14,400,000,000 bytes.
    QVERIFY(writeFileReplacing(path, hugeBMPHeader(60000, 60000)));
    // Set up before the thumb, so the signal can't be missed. Waiting for it proves the decode has
    // ended, and that the missing image is not just a slow one.
    QSignalSpy ready(&ArtworkLoader::thumbnails(), &ArtworkLoader::ready);
    auto thumb = makeThumb(path);
    QVERIFY(ready.wait(5000));
    QVERIFY(!thumb->hasImage());
    QCOMPARE(ArtworkCache::thumbnails().count(), 0);
}

// ctest runs this one again on a dense screen (QT_SCALE_FACTOR=2).
void ArtworkLoaderTest::drawnAtTheScreensDensity() {
    const QString path = picture(QStringLiteral("dense.png"), red, {1920, 1080});
    QQuickWindow window;
    window.resize(200, 100);
    auto thumb = makeThumb(path, {44, 28});
    thumb->setParentItem(window.contentItem());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const qreal ratio = window.effectiveDevicePixelRatio();
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) {
        // Makes sure the variable took effect; otherwise the second run would quietly repeat the
        // first.
        QCOMPARE(ratio, qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
    }
    // At a ratio of 2 this is 88 × 56. Fractions round up: 1.1 gives 48.4 × 30.8, so 49 × 31.
    QTRY_COMPARE(thumb->image().size(), QSize(qCeil(44 * ratio), qCeil(28 * ratio)));
    const QImage shown = window.grabWindow();
    // The item's centre, (22, 14) in a 200 × 100 window, scaled to the grab: (44, 28) when that is
    // 400 × 200.
    QCOMPARE(shown.pixelColor(shown.width() * 22 / 200, shown.height() * 14 / 100), red);
}

// The placeholder's tint and symbol are the window's text colour, white in dark and black in
// light, whatever the desktop's palette says (here a light one); colours set on the item stay.
void ArtworkLoaderTest::placeholderFollowsTheWindowsAppearance() {
    auto& appearance = ODAppearance::instance();
    const int mode = appearance.mode();
    // The appearance is shared by the process, and a failing QCOMPARE returns early, so a guard
    // puts the mode back.
    auto restore = qScopeGuard([&] { appearance.setMode(mode); });
    // Drops the alpha byte, so tint and opacity are checked apart.
    const auto rgb = [](const QColor& colour) { return colour.rgb() & 0xFFFFFF; };

    appearance.setMode(2);
    auto thumb = makeThumb(QString());
    auto chosen = makeThumb(QString());
    chosen->setSymbolColor(blue);
    QCOMPARE(rgb(thumb->symbolColor()), 0xFFFFFFu);
    QCOMPARE(rgb(thumb->backgroundColor()), 0xFFFFFFu);
    // QColor stores alpha as an integer, so it is compared rounded: 0.26 as 26 here, 0.099 as 99
    // below.
    QCOMPARE(qRound(thumb->symbolColor().alphaF() * 100), 26);
    QCOMPARE(qRound(thumb->backgroundColor().alphaF() * 1000), 99);

    appearance.setMode(1);
    // The same thumb as before: a change of mode reaches items that already exist.
    QCOMPARE(rgb(thumb->symbolColor()), 0u);
    QCOMPARE(rgb(thumb->backgroundColor()), 0u);
    QCOMPARE(qRound(thumb->symbolColor().alphaF() * 100), 26);
    QCOMPARE(chosen->symbolColor(), blue);
    // Setting the symbol's colour does not pin the background, which still follows the mode.
    QCOMPARE(rgb(chosen->backgroundColor()), 0u);
}

QTEST_MAIN(ArtworkLoaderTest)
#include "ArtworkLoaderTest.moc"
