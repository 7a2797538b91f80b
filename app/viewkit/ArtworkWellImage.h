#pragma once

#include "app/viewkit/ArtworkItem.h"

namespace ondaro {

// The drawing of ODArtworkWell: a station's or item's picture in its framed well, or the "photo.tv"
// symbol on the well's fill. The well (ODArtworkWell.qml) gives it the palette's colours.
// The base is named in full, for the QML type tooling (as ArtworkThumb).
class ArtworkWellImage : public ondaro::ArtworkItem {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit ArtworkWellImage(QQuickItem* parent = nullptr);
};

} // namespace ondaro
