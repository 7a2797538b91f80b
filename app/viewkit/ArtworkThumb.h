#pragma once

#include "app/viewkit/ArtworkItem.h"

namespace ondaro {

// The small picture at the head of a list row: a media item's artwork in a frame of the size the
// row gives it, the "tv" symbol on a faint tint while there is none. It draws with the plain text
// colour of the window's appearance rather than the palette, following its changes, and has no
// border.
// The base is named in full: the QML type tooling of Qt 6.4 loses an unqualified base in a namespace.
class ArtworkThumb : public ondaro::ArtworkItem {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit ArtworkThumb(QQuickItem* parent = nullptr);

private:
    void followAppearance();

    // The colours last taken from the appearance; transparent before the first.
    QColor followedBackground_ = Qt::transparent;
    QColor followedSymbol_ = Qt::transparent;
};

} // namespace ondaro
