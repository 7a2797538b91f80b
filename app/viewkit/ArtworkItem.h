#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QUrl>

namespace ondaro {

class ArtworkLoader;

// A picture file drawn aspect-filled into the item's rounded frame, or a placeholder symbol while
// there is none. The clip is painted here rather than masked in QML because opacity masks draw
// nothing on the software renderer. The picture is decoded off the GUI thread at the pixel size the
// item covers; changing `url` shows the placeholder at once, and a decode finishing for an address
// the item no longer shows is ignored. A look-up costs one stat of the file on the GUI thread
// (artwork is local), so a file replaced under the same address is read again.
class ArtworkItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QUrl url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY hasImageChanged)
    Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor NOTIFY appearanceChanged)
    Q_PROPERTY(QColor symbolColor READ symbolColor WRITE setSymbolColor NOTIFY appearanceChanged)
    // Transparent: no border. Drawn 1 wide inside the frame's edge.
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY appearanceChanged)
    // A glyph of the "Material Icons" font.
    Q_PROPERTY(QString symbol READ symbol WRITE setSymbol NOTIFY appearanceChanged)
    Q_PROPERTY(int symbolPixelSize READ symbolPixelSize WRITE setSymbolPixelSize NOTIFY appearanceChanged)
    QML_ANONYMOUS

public:
    static constexpr qreal cornerRadius = 4;

    QUrl url() const { return url_; }
    void setUrl(const QUrl& url);
    bool hasImage() const { return !image_.isNull(); }
    // The picture shown, at the pixel size it was decoded for.
    QImage image() const { return image_; }

    QColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const QColor& color);
    QColor symbolColor() const { return symbolColor_; }
    void setSymbolColor(const QColor& color);
    QColor borderColor() const { return borderColor_; }
    void setBorderColor(const QColor& color);
    QString symbol() const { return symbol_; }
    void setSymbol(const QString& symbol);
    int symbolPixelSize() const { return symbolPixelSize_; }
    void setSymbolPixelSize(int pixels);

    void paint(QPainter* painter) override;

signals:
    void urlChanged();
    void hasImageChanged();
    void appearanceChanged();

protected:
    ArtworkItem(ArtworkLoader& loader, QQuickItem* parent);

    void componentComplete() override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    enum class Keep { nothing, shownImage };
    // Looks the picture up for the current address, size and screen; a new size or screen keeps the
    // shown picture until its replacement is ready.
    void reload(Keep keep);
    void showImage(const QImage& image, const QString& keyText = {});
    void onReady(const QString& keyText, const QImage& image);
    QSize pixelSize() const;
    template <typename T>
    void setAppearance(T& field, const T& value);

    ArtworkLoader& loader_;
    QUrl url_;
    QImage image_;
    QString pendingKey_;
    QString shownKey_;
    QColor backgroundColor_ = Qt::transparent;
    QColor symbolColor_ = Qt::transparent;
    QColor borderColor_ = Qt::transparent;
    QString symbol_;
    int symbolPixelSize_ = 14;
};

} // namespace ondaro
