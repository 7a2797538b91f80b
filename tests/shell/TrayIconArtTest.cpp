#include "app/shell/TrayIconArt.h"

#include <QtTest>
#include <array>
#include <vector>

using namespace ondaro;

namespace {

// The glyph's silhouette, row by row: every pixel that the clear space around the picture does not
// reach (holes inside the glyph count as covered, so a glyph and its own outline have one shape).
std::vector<bool> shape(const QImage& image) {
    const int w = image.width();
    const int h = image.height();
    std::vector<bool> outside(static_cast<std::size_t>(w * h), false);
    std::vector<QPoint> open;
    const auto visit = [&](int x, int y) {
        const auto i = static_cast<std::size_t>(y * w + x);
        if (x >= 0 && y >= 0 && x < w && y < h && !outside[i] && qAlpha(image.pixel(x, y)) < 128) {
            outside[i] = true;
            open.emplace_back(x, y);
        }
    };
    for (int i = 0; i < w; ++i) {
        visit(i, 0);
        visit(i, h - 1);
        visit(0, i);
        visit(w - 1, i);
    }
    while (!open.empty()) {
        const QPoint p = open.back();
        open.pop_back();
        visit(p.x() + 1, p.y());
        visit(p.x() - 1, p.y());
        visit(p.x(), p.y() + 1);
        visit(p.x(), p.y() - 1);
    }
    std::vector<bool> covered(outside.size());
    for (std::size_t i = 0; i < outside.size(); ++i) {
        covered[i] = !outside[i];
    }
    return covered;
}

} // namespace

class TrayIconArtTest : public QObject {
    Q_OBJECT

private slots:
    void servingAndStoppedDifferInShape() {
        for (const int side : {16, 22, 32}) {
            for (const auto ink : {std::optional<QColor>(), std::optional<QColor>(QColor(Qt::black))}) {
                const auto serving = shape(trayIconImage(true, ink, side));
                const auto stopped = shape(trayIconImage(false, ink, side));
                std::size_t differ = 0;
                for (std::size_t i = 0; i < serving.size(); ++i) {
                    differ += serving[i] != stopped[i] ? 1 : 0;
                }
                QVERIFY2(differ > serving.size() / 20, qPrintable(QString::number(side)));
            }
        }
    }

    // Without word from the tray the glyph carries a light and a dark ink, so it shows on any panel.
    void outlinedWithoutThePanelsColour() {
        for (const bool serving : {true, false}) {
            const QImage image = trayIconImage(serving, std::nullopt, 22);
            int light = 0;
            int dark = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = QColor::fromRgba(image.pixel(x, y));
                    if (c.alpha() == 255) {
                        light += c.lightnessF() > 0.8 ? 1 : 0;
                        dark += c.lightnessF() < 0.2 ? 1 : 0;
                    }
                }
            }
            QVERIFY(light > 10);
            QVERIFY(dark > 10);
        }
    }

    // With the panel's colour every opaque pixel is drawn in it.
    void inThePanelsColourWhenTheTrayTellsIt() {
        for (const QColor& ink : {QColor(0x20, 0x20, 0x20), QColor(0xEE, 0xEE, 0xEE)}) {
            const QImage image = trayIconImage(true, ink, 22);
            int opaque = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QRgb p = image.pixel(x, y);
                    if (qAlpha(p) == 255) {
                        ++opaque;
                        QCOMPARE(QColor(p).rgb(), ink.rgb());
                    }
                }
            }
            QVERIFY(opaque > 20);
        }
    }

    // The windows' icon: the glyph, light, inside a dark tile with transparent corners, at every size.
    void appIconIsTheGlyphOnATile() {
        for (const int side : {16, 32, 64, 256}) {
            const QImage image = appIconImage(side);
            QCOMPARE(image.size(), QSize(side, side));
            QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
            QCOMPARE(QColor(image.pixel(std::max(1, side / 16), side / 2)).rgb(),
                     QColor(0x1C, 0x1D, 0x21).rgb());
            int light = 0;
            for (int y = 0; y < side; ++y) {
                for (int x = 0; x < side; ++x) {
                    light += QColor(image.pixel(x, y)).lightness() > 200 ? 1 : 0;
                }
            }
            QVERIFY2(light > side * side / 20, qPrintable(QString::number(side)));
        }
        QCOMPARE(appIconArt().availableSizes().size(), 7);
    }

    void foregroundFromTheTraysColours() {
        const std::array<std::uint32_t, 12> colors{0xFFFF, 0x8000, 0x0000, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        QCOMPARE(trayForeground(colors), std::optional(QColor(0xFF, 0x80, 0x00)));
        QCOMPARE(trayForeground(std::span(colors).first(11)), std::optional<QColor>());
        QCOMPARE(trayForeground({}), std::optional<QColor>());
        const std::array<std::uint32_t, 12> overflowing{0x1FFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        QCOMPARE(trayForeground(overflowing), std::optional(QColor(0xFF, 0, 0)));
    }
};

QTEST_MAIN(TrayIconArtTest)
#include "TrayIconArtTest.moc"
