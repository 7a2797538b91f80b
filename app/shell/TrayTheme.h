#pragma once

#include <QAbstractNativeEventFilter>
#include <QColor>
#include <QObject>
#include <cstdint>
#include <optional>

struct xcb_connection_t;

namespace ondaro {

// The panel colour an X11 system tray publishes: "_NET_SYSTEM_TRAY_COLORS" on the window that owns
// the tray selection of the first screen. Read at construction and again whenever that property
// changes (a panel switching between light and dark), and on `refresh`. Nothing on other
// platforms, nor when the tray publishes no colours. GUI thread only.
class TrayTheme final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    explicit TrayTheme(QObject* parent = nullptr);
    ~TrayTheme() override;

    std::optional<QColor> foreground() const { return foreground_; }
    // Reads the tray's colours again (a new tray may have taken the selection) and asks for the
    // tray window's property changes; call it again once the tray icon shows.
    void refresh();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    void changed();

private:
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t selectionAtom_ = 0;
    std::uint32_t colorsAtom_ = 0;
    std::uint32_t owner_ = 0;
    std::optional<QColor> foreground_;
};

} // namespace ondaro
