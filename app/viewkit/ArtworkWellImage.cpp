#include "app/viewkit/ArtworkWellImage.h"

#include "app/viewkit/ArtworkLoader.h"

namespace ondaro {

namespace {
// Material Icons "personal_video": a screen, standing in for "photo.tv".
constexpr char16_t photoTVSymbol = 0xE63B;
} // namespace

ArtworkWellImage::ArtworkWellImage(QQuickItem* parent)
    : ArtworkItem(ArtworkLoader::wells(), parent) {
    setSymbol(QString(QChar(photoTVSymbol)));
    setSymbolPixelSize(14);
}

} // namespace ondaro
