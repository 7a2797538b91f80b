/*
 * Checks the steps that take an artwork file to a kept picture. The drawn size is turned into
 * whole pixels, the file and that size give a key, decoding crops and scales the picture to that
 * size, and the cache keeps results by key under a byte limit. Most tests are driven by tables: Qt
 * Test runs the function ending in _data first, then the test once per row, where QFETCH reads the
 * columns by name. All files go into one temporary folder, so rows of a test overwrite each
 * other's file.
 */
#include "app/viewkit/ArtworkCache.h"

#include "app/viewkit/ArtworkDecode.h"
#include "tests/viewkit/ArtworkFixtures.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>

using namespace ondaro;
using namespace ondaro::testing;

// Something done to the file between two looks at its key.
using FileChange = std::function<void(const QString&)>;
// Lets Qt Test store the function in a table column, which holds its values as meta types.
Q_DECLARE_METATYPE(FileChange)

namespace {
const QColor red(255, 0, 0);
const QColor green(0, 255, 0);
const QColor blue(0, 0, 255);

// Exact for flat stripes decoded losslessly; a lossy format is compared within a margin.
bool near(QColor a, QColor b, int margin) {
    return std::abs(a.red() - b.red()) <= margin && std::abs(a.green() - b.green()) <= margin &&
           std::abs(a.blue() - b.blue()) <= margin;
}
} // namespace

class ArtworkCacheTest : public QObject {
    Q_OBJECT

private slots:
    void keyFollowsTheFile_data();
    void keyFollowsTheFile();
    void keyNeedsARegularFileWithBytes();
    void pixelSizeIsTheDrawnSize_data();
    void pixelSizeIsTheDrawnSize();
    void costLimitEvictsOldestAndRefusesOversized();
    void coverRect_data();
    void coverRect();
    void decodeScalesToTheDrawnSize_data();
    void decodeScalesToTheDrawnSize();
    void decodeOfABadFileGivesNothing_data();
    void decodeOfABadFileGivesNothing();

private:
    // Removed with its contents when the test object is destroyed. No test writes missing.png
    // here, which two tests rely on.
    QTemporaryDir dir_;
};

void ArtworkCacheTest::keyFollowsTheFile_data() {
    using Change = FileChange;
    QTest::addColumn<Change>("change");
    QTest::addColumn<QSize>("otherPixelSize");
    QTest::addColumn<bool>("sameKey");

    const QSize drawn(80, 52);
    // Opens the file for reading and writing because setFileTime needs an open file and this mode
    // does not cut its content. A failed QVERIFY leaves only this function, but still marks the
    // test as failed.
    auto setTime = [](const QString& path, const QDateTime& when) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(when, QFileDevice::FileModificationTime));
    };
    QTest::newRow("untouched") << Change([](const QString&) {}) << drawn << true;
    QTest::newRow("drawn at another size") << Change([](const QString&) {}) << QSize(40, 26) << false;
    // An hour back is far enough that even a coarse file clock shows a different time.
    QTest::newRow("same bytes, new time") << Change([setTime](const QString& path) {
        setTime(path, QDateTime::currentDateTimeUtc().addSecs(-3600));
    }) << drawn << false;
    // Restoring the time leaves the four added bytes as the visible change, so a key built on the
    // time alone would miss it.
    QTest::newRow("new size, time put back") << Change([setTime](const QString& path) {
        const QDateTime before = QFileInfo(path).lastModified();
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        file.write("more");
        file.close();
        setTime(path, before);
    }) << drawn << false;
    // Size and modification time both match the old file here, so the key needs something more
    // that tells the new file from the one it replaced.
    QTest::newRow("replaced by a rename, same size and time") << Change([setTime](const QString& path) {
        const QDateTime before = QFileInfo(path).lastModified();
        // The file is read and closed inside this function, before the path is given its
        // replacement.
        const QByteArray bytes = [&] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        QVERIFY(writeFileReplacing(path, bytes));
        setTime(path, before);
    }) << drawn << false;
}

void ArtworkCacheTest::keyFollowsTheFile() {
    QFETCH(FileChange, change);
    QFETCH(QSize, otherPixelSize);
    QFETCH(bool, sameKey);

    const QString path = dir_.filePath(QStringLiteral("key.png"));
    QVERIFY(writeImage(path, stripedImage(30, 20, {red, green})));
    const auto before = ArtworkKey::forFile(path, QSize(80, 52));
    QVERIFY(before);
    change(path);
    const auto after = ArtworkKey::forFile(path, otherPixelSize);
    QVERIFY(after);
    // The text has to agree with the comparison in both directions, so that it can stand in for
    // the key.
    QCOMPARE(*after == *before, sameKey);
    QCOMPARE(after->text() == before->text(), sameKey);
}

void ArtworkCacheTest::keyNeedsARegularFileWithBytes() {
    const QString empty = dir_.filePath(QStringLiteral("empty.png"));
    QVERIFY(writeFileReplacing(empty, {}));
    // A key needs a file to describe: a missing file, an empty one, a folder and an empty path
    // each give none.
    QVERIFY(!ArtworkKey::forFile(dir_.filePath(QStringLiteral("missing.png")), QSize(10, 10)));
    QVERIFY(!ArtworkKey::forFile(empty, QSize(10, 10)));
    QVERIFY(!ArtworkKey::forFile(dir_.path(), QSize(10, 10)));
    QVERIFY(!ArtworkKey::forFile(QString(), QSize(10, 10)));
}

void ArtworkCacheTest::pixelSizeIsTheDrawnSize_data() {
    QTest::addColumn<QSizeF>("logical");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QSize>("pixels");
    QTest::newRow("guide preview, plain screen") << QSizeF(40, 26) << 1.0 << QSize(40, 26);
    QTest::newRow("guide preview, dense screen") << QSizeF(40, 26) << 2.0 << QSize(80, 52);
    QTest::newRow("well at 1.5") << QSizeF(120, 68) << 1.5 << QSize(180, 102);
    // 40.2 becomes 41 and 26.5 becomes 27, so the picture is never smaller than the area it fills.
    QTest::newRow("fractions round up") << QSizeF(40.2, 26.5) << 1.0 << QSize(41, 27);
    QTest::newRow("no ratio counts as 1") << QSizeF(52, 34) << 0.0 << QSize(52, 34);
    QTest::newRow("empty is one pixel") << QSizeF(0, -3) << 2.0 << QSize(1, 1);
    // Each side is capped on its own: 5000 x 2 exceeds the limit and is cut to it, while 30 x 2
    // stays 60, so proportions are not kept.
    QTest::newRow("huge is capped") << QSizeF(5000, 30) << 2.0 << QSize(maxArtworkSide, 60);
}

void ArtworkCacheTest::pixelSizeIsTheDrawnSize() {
    QFETCH(QSizeF, logical);
    QFETCH(qreal, ratio);
    QFETCH(QSize, pixels);
    QCOMPARE(artworkPixelSize(logical, ratio), pixels);
}

void ArtworkCacheTest::costLimitEvictsOldestAndRefusesOversized() {
    const QImage picture = stripedImage(40, 26, {red});
    // Room for exactly three of these pictures, so the fourth insert has to push one out.
    ArtworkCache cache(3 * picture.sizeInBytes());
    QList<ArtworkKey> keys;
    for (int i = 0; i < 4; ++i) {
        const QString path = dir_.filePath(QStringLiteral("cost%1.png").arg(i));
        QVERIFY(writeImage(path, picture));
        // Each picture has its own file and so its own key; with a shared path the entries could
        // replace each other instead of filling the cache.
        keys.append(*ArtworkKey::forFile(path, picture.size()));
        cache.insert(keys.back(), picture);
        QVERIFY(cache.totalBytes() <= cache.maxBytes());
    }
    QCOMPARE(cache.count(), 3);
    QVERIFY(!cache.find(keys[0]));
    for (int i = 1; i < 4; ++i) {
        QVERIFY(cache.find(keys[i]));
        QCOMPARE(cache.find(keys[i])->size(), picture.size());
    }

    // A picture bigger than the whole limit is not kept, and pushes nothing out.
    cache.insert(keys[0], stripedImage(200, 200, {blue}));
    QVERIFY(!cache.find(keys[0]));
    QCOMPARE(cache.count(), 3);

    // Nothing is kept for a failed decode.
    cache.insert(keys[0], QImage());
    QCOMPARE(cache.count(), 3);
}

void ArtworkCacheTest::coverRect_data() {
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QSize>("target");
    QTest::addColumn<QRect>("shown");
    // The result is the part of the source that is shown, in source pixels: a square frame takes a
    // 100 x 100 piece, centred at (300 - 100) / 2 = 100.
    QTest::newRow("wide picture, square frame")
        << QSize(300, 100) << QSize(50, 50) << QRect(100, 0, 100, 100);
    // Full width is kept, and the height is 100 x 28 / 44 = 63.6, rounded to 64; the top is (400 -
    // 64) / 2 = 168.
    QTest::newRow("tall picture, wide frame") << QSize(100, 400) << QSize(44, 28) << QRect(0, 168, 100, 64);
    QTest::newRow("same proportions") << QSize(1920, 1080) << QSize(16, 9) << QRect(0, 0, 1920, 1080);
    // The height 10 x 52 / 80 = 6.5 rounds up to 7, and the 3 rows left over put the top at 1,
    // rounded down.
    QTest::newRow("smaller than the frame") << QSize(10, 10) << QSize(80, 52) << QRect(0, 1, 10, 7);
    QTest::newRow("a line of pixels") << QSize(100000, 1) << QSize(40, 26) << QRect(49999, 0, 2, 1);
    // The height comes to 0.65 and still has to give one row, since an empty piece could not be
    // drawn.
    QTest::newRow("a column of one pixel") << QSize(1, 100000) << QSize(40, 26) << QRect(0, 49999, 1, 1);
    QTest::newRow("empty picture") << QSize(0, 10) << QSize(40, 26) << QRect();
}

void ArtworkCacheTest::coverRect() {
    QFETCH(QSize, source);
    QFETCH(QSize, target);
    QFETCH(QRect, shown);
    QCOMPARE(artworkCoverRect(source, target), shown);
}

void ArtworkCacheTest::decodeScalesToTheDrawnSize_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("target");
    QTest::addColumn<int>("margin");
    for (const char* format : {"PNG", "JPEG", "BMP"}) {
        // PNG and BMP keep flat colours exactly; JPEG changes them, most of all near the stripe
        // borders.
        const int margin = QByteArray(format) == "JPEG" ? 40 : 0;
        QTest::addRow("%s wide picture in a square", format)
            << format << QSize(300, 100) << QSize(50, 50) << margin;
        QTest::addRow("%s large picture in a thumbnail", format)
            << format << QSize(1800, 1200) << QSize(88, 56) << margin;
        QTest::addRow("%s small picture enlarged", format)
            << format << QSize(30, 30) << QSize(240, 136) << margin;
    }
}

void ArtworkCacheTest::decodeScalesToTheDrawnSize() {
    QFETCH(QString, format);
    QFETCH(QSize, picture);
    QFETCH(QSize, target);
    QFETCH(int, margin);

    const QString path = dir_.filePath(QStringLiteral("scaled.") + format.toLower());
    QVERIFY(writeImage(path, stripedImage(picture.width(), picture.height(), {red, green, blue}),
                       format.toLatin1().constData()));
    const QImage image = decodeArtwork(path, target);
    QCOMPARE(image.size(), target);
    // Aspect fill keeps the middle: never squeezed (the sides' colours at a fifth of the way in), and
    // a wide picture's outer stripes show at the edges only when they fall inside the crop.
    const QColor centre = image.pixelColor(target.width() / 2, target.height() / 2);
    QVERIFY2(near(centre, green, margin), qPrintable(centre.name()));
    const QRect shown = artworkCoverRect(picture, target);
    const int fifth = target.width() / 5;
    // Maps the checked column back to the source. For 300 x 100 in a 50 x 50 square it is 100 + 10
    // x 100 / 50 = 120, past the red stripe that ends at 100, so green is expected. Squeezing the
    // whole picture in would put source column 60 there, which is red.
    const int sourceX = shown.x() + fifth * shown.width() / target.width();
    const QColor expected = sourceX < picture.width() / 3 ? red : green;
    const QColor atFifth = image.pixelColor(fifth, target.height() / 2);
    QVERIFY2(near(atFifth, expected, margin), qPrintable(atFifth.name() + " at x " + QString::number(fifth)));
}

void ArtworkCacheTest::decodeOfABadFileGivesNothing_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("no bytes") << QByteArray();
    QTest::newRow("not a picture") << QByteArray("#EXTM3U\n#EXTINF:-1,Not artwork\n");
    // The PNG signature and header chunk take 33 bytes, so 40 leave the size readable but no
    // pixels.
    QTest::newRow("cut-off PNG") << encoded(stripedImage(64, 64, {red, green}), "PNG").left(40);
    QTest::newRow("picture of no size") << hugeBMPHeader(0, 10);
    // 3.6 billion pixels, about 14 GB at four bytes each, claimed by a small file.
    QTest::newRow("huge picture") << hugeBMPHeader(60000, 60000);
    QTest::newRow("huge strip") << hugeBMPHeader(2000000, 200);
    // Real pixels, every one of them: too big to decode in full, too big to keep.
    QTest::newRow("huge grey picture") << hugePNG(12000, 12000);
}

void ArtworkCacheTest::decodeOfABadFileGivesNothing() {
    QFETCH(QByteArray, bytes);
    const QString path = dir_.filePath(QStringLiteral("bad.img"));
    // The name bad.img gives no hint of a format, so only the content can decide.
    QVERIFY(writeFileReplacing(path, bytes));
    QVERIFY(decodeArtwork(path, QSize(80, 52)).isNull());
    QVERIFY(decodeArtwork(dir_.filePath(QStringLiteral("missing.png")), QSize(80, 52)).isNull());
    QVERIFY(decodeArtwork(dir_.path(), QSize(80, 52)).isNull());
}

// Starts without a graphical session, which is enough because the tests use QImage and no windows
// or pixmaps.
QTEST_GUILESS_MAIN(ArtworkCacheTest)
#include "ArtworkCacheTest.moc"
