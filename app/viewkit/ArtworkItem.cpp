/*
 * Paints a picture file or its placeholder symbol, and decides when the picture must be looked up
 * again. A change of address, size, window or pixel ratio leads to `reload`, which shows the
 * loader's image at once or records the awaited key in `pendingKey_`. `onReady` takes a later
 * answer only under that key. Both paths end in `showImage`, which records what is displayed in
 * `shownKey_` and schedules a repaint.
 */
#include "app/viewkit/ArtworkItem.h"

#include "app/viewkit/ArtworkCache.h"
#include "app/viewkit/ArtworkDecode.h"
#include "app/viewkit/ArtworkLoader.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

namespace ondaro {

ArtworkItem::ArtworkItem(ArtworkLoader& loader, QQuickItem* parent)
    : QQuickPaintedItem(parent)
    , loader_(loader) {
    setAntialiasing(true);
    connect(&loader_, &ArtworkLoader::ready, this, &ArtworkItem::onReady);
}

void ArtworkItem::setUrl(const QUrl& url) {
    if (url == url_) {
        return;
    }
    url_ = url;
    emit urlChanged();
    reload(Keep::nothing);
}

// Appearance is not part of the artwork key, so a change repaints without a new look-up.
template <typename T>
void ArtworkItem::setAppearance(T& field, const T& value) {
    if (field == value) {
        return;
    }
    field = value;
    emit appearanceChanged();
    update();
}

void ArtworkItem::setBackgroundColor(const QColor& color) {
    setAppearance(backgroundColor_, color);
}
void ArtworkItem::setSymbolColor(const QColor& color) {
    setAppearance(symbolColor_, color);
}
void ArtworkItem::setBorderColor(const QColor& color) {
    setAppearance(borderColor_, color);
}
void ArtworkItem::setSymbol(const QString& symbol) {
    setAppearance(symbol_, symbol);
}
void ArtworkItem::setSymbolPixelSize(int pixels) {
    setAppearance(symbolPixelSize_, pixels);
}

// While QML is still setting the initial properties, `reload` returns before asking the loader;
// the first real look-up happens here.
void ArtworkItem::componentComplete() {
    QQuickPaintedItem::componentComplete();
    reload(Keep::nothing);
}

void ArtworkItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) {
        reload(Keep::shownImage);
    }
}

void ArtworkItem::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickPaintedItem::itemChange(change, value);
    // A scene change with a null window means the item is leaving its window, so there is no new
    // ratio to look up for.
    if (change == ItemDevicePixelRatioHasChanged || (change == ItemSceneChange && value.window)) {
        reload(Keep::shownImage);
    }
}

QSize ArtworkItem::pixelSize() const {
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : qApp->devicePixelRatio();
    return artworkPixelSize(size(), ratio);
}

void ArtworkItem::reload(Keep keep) {
    // Cleared before any early return, so a late answer for the former address or size cannot
    // replace what is decided here.
    pendingKey_.clear();
    if (keep == Keep::nothing || url_.isEmpty()) {
        showImage({});
    }
    if (!isComponentComplete() || !url_.isLocalFile() || width() <= 0 || height() <= 0) {
        return;
    }
    const auto key = ArtworkKey::forFile(url_.toLocalFile(), pixelSize());
    if (!key) {
        showImage({});
        return;
    }
    // A resize can round to the same pixels: widths 100.2 and 100.4 at ratio 1 both give 101, and
    // the shown picture already fits.
    if (keep == Keep::shownImage && !image_.isNull() && shownKey_ == key->text()) {
        return;
    }
    if (auto cached = loader_.request(*key)) {
        showImage(*cached, key->text());
    } else {
        pendingKey_ = key->text();
    }
}

// The loader's signal reaches each connected item, so the key picks out the awaited answer. A null
// image ends the wait and leaves the display as it is: the placeholder after a new address, the
// former picture after a resize.
void ArtworkItem::onReady(const QString& keyText, const QImage& image) {
    if (keyText != pendingKey_) {
        return;
    }
    pendingKey_.clear();
    if (!image.isNull()) {
        showImage(image, keyText);
    }
}

void ArtworkItem::showImage(const QImage& image, const QString& keyText) {
    const bool had = !image_.isNull();
    image_ = image;
    shownKey_ = keyText;
    update();
    // Replacing one picture with another leaves `hasImage` true, so only a switch between picture
    // and none is announced.
    if (had != !image_.isNull()) {
        emit hasImageChanged();
    }
}

void ArtworkItem::paint(QPainter* painter) {
    const QRectF frame = boundingRect();
    if (frame.isEmpty()) {
        return;
    }
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath rounded;
    rounded.addRoundedRect(frame, cornerRadius, cornerRadius);
    painter->fillPath(rounded, backgroundColor_);

    if (!image_.isNull()) {
        // Aspect fill through a textured brush: the rounded edge of the fill is antialiased, where
        // a clip path on the raster engine would cut the corners jagged.
        const QRectF source = artworkCoverRect(image_.size(), pixelSize());
        // A picture kept during a resize may not match the frame, so it is cropped again here. The
        // calls apply to a point in reverse order: source corner to the origin, scale, then move
        // to the frame. For a 200 by 100 image in a 100 by 100 frame at ratio 1, the source starts
        // at x 50 and the scale is 1, so pixel 50 lands on the left edge.
        QTransform toFrame;
        toFrame.translate(frame.x(), frame.y());
        toFrame.scale(frame.width() / source.width(), frame.height() / source.height());
        toFrame.translate(-source.x(), -source.y());
        QBrush picture(image_);
        picture.setTransform(toFrame);
        painter->fillPath(rounded, picture);
    } else if (!symbol_.isEmpty() && symbolColor_.alpha() > 0) {
        QFont font(QStringLiteral("Material Icons"));
        font.setPixelSize(symbolPixelSize_);
        painter->setFont(font);
        painter->setPen(symbolColor_);
        painter->drawText(frame, Qt::AlignCenter, symbol_);
    }

    if (borderColor_.alpha() > 0) {
        // The pen is centred on its path, so a half-unit inset keeps the whole stroke inside the
        // frame; the radius shrinks by the same half to follow the fill's corner.
        const QRectF inside = frame.adjusted(0.5, 0.5, -0.5, -0.5);
        painter->setPen(QPen(borderColor_, 1));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(inside, cornerRadius - 0.5, cornerRadius - 0.5);
    }
}

} // namespace ondaro
