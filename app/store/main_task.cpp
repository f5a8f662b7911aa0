#include "app/store/main_task.h"

#include <QMetaObject>

namespace zembo_app::detail {

void postToMain(const QPointer<QObject>& context, std::function<void()> fn) {
  // Addressed to the application object, which outlives every task, and checked there: a QPointer
  // is only ever dereferenced on the thread that deletes its object.
  QObject* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [context, fn = std::move(fn)] {
        if (context) fn();
      },
      Qt::QueuedConnection);
}

}  // namespace zembo_app::detail
