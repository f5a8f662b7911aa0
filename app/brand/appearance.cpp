/*
 * Resolves the light or dark appearance from a process-wide override, or else from the lightness
 * of the application palette's window colour. It broadcasts changes through a notifier singleton
 * that is created on first use. The override is an atomic int: setAppearanceOverride writes it and
 * appearanceOverride reads it. The notifier keeps the last appearance it reported and emits
 * changed only when a fresh resolve differs, whether an override change or an
 * ApplicationPaletteChange event on the application object triggered it.
 */
#include "app/brand/appearance.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

#include <atomic>

namespace ZemboBrand {
namespace {

// 0: no override, 1: light, 2: dark.
std::atomic<int> g_override{0};

Appearance fromPalette() {
  // A plain QCoreApplication has no palette to read, so the appearance falls back to light.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return Appearance::light;
  const QColor window = QGuiApplication::palette().color(QPalette::Active, QPalette::Window);
  // lightness() runs from 0 to 255, so a 0x7F grey (127) counts as dark and a 0x80 grey (128) as
  // light.
  return window.lightness() < 128 ? Appearance::dark : Appearance::light;
}

}  // namespace

std::optional<Appearance> appearanceOverride() {
  switch (g_override.load(std::memory_order_acquire)) {
    case 1:
      return Appearance::light;
    case 2:
      return Appearance::dark;
    default:
      return std::nullopt;
  }
}

Appearance currentAppearance() {
  if (auto forced = appearanceOverride()) return *forced;
  return fromPalette();
}

void setAppearanceOverride(std::optional<Appearance> appearance) {
  const int value = !appearance ? 0 : (*appearance == Appearance::light ? 1 : 2);
  g_override.store(value, std::memory_order_release);
  if (QCoreApplication::instance() != nullptr) AppearanceNotifier::instance().notify();
}

AppearanceNotifier& AppearanceNotifier::instance() {
  // Deliberately never destroyed: views may disconnect from it during static destruction.
  static AppearanceNotifier* notifier = new AppearanceNotifier();
  notifier->watchApplication();
  return *notifier;
}

AppearanceNotifier::AppearanceNotifier() : last_(currentAppearance()) {}

void AppearanceNotifier::watchApplication() {
  // The application object may come later than the first call, and may be replaced (tests).
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || app == watched_) return;
  app->installEventFilter(this);
  watched_ = app;
}

bool AppearanceNotifier::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) notify();
  return QObject::eventFilter(watched, event);
}

void AppearanceNotifier::notify() {
  const Appearance now = currentAppearance();
  if (now == last_) return;
  last_ = now;
  emit changed(now);
}

}  // namespace ZemboBrand
