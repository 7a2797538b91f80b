#include "app/viewkit/ArtworkWellImage.h"

#include "app/viewkit/ArtworkLoader.h"

namespace ondaro {

namespace {
// "photo.tv" as the icon table maps it: Material Icons "image".
constexpr char16_t photoTVSymbol = 0xE3F4;
} // namespace

ArtworkWellImage::ArtworkWellImage(QQuickItem* parent)
    : ArtworkItem(ArtworkLoader::wells(), parent) {
    setSymbol(QString(QChar(photoTVSymbol)));
    setSymbolPixelSize(14);
}

} // namespace ondaro
