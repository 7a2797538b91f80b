#pragma once

#include <QGuiApplication>

namespace ondaro::bench {

// The one application of a screen benchmark, made on first use: the offscreen platform with the
// software renderer, as the screens' tests draw.
inline QGuiApplication& offscreenApplication() {
    static int argc = 1;
    static char name[] = "ondaro-bench";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_QUICK_BACKEND", "software");
        return new QGuiApplication(argc, argv);
    }();
    return *app;
}

} // namespace ondaro::bench
