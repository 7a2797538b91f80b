/*
 * Hands jobs to Qt's event loop, even when posted from its own thread.
 */
#include "app/shell/QtMainExecutor.h"

#include <QMetaObject>

namespace ondaro {

QtMainExecutor::QtMainExecutor() = default;

void QtMainExecutor::post(std::function<void()> job) {
    QMetaObject::invokeMethod(&context_, std::move(job), Qt::QueuedConnection);
}

} // namespace ondaro
