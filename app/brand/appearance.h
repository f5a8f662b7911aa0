// The light or dark appearance that the palette resolves its colours for.
#pragma once

#include <QObject>

#include <optional>

namespace ZemboBrand {

enum class Appearance { light, dark };

// The appearance in effect now: the override when one is set, else dark when the application
// palette's window colour is dark (lightness below one half), else light. Without an application
// object (nothing to ask) it is light. Main thread (it reads the application palette), like the views.
Appearance currentAppearance();

// The explicit override; std::nullopt (the default) follows the application palette.
std::optional<Appearance> appearanceOverride();

// Sets or clears the override and, when the appearance in effect changes, emits
// AppearanceNotifier::changed. Main thread only.
void setAppearanceOverride(std::optional<Appearance> appearance);

// Tells views that the appearance in effect may have changed, so that those which copied palette
// colours into widget palettes or style sheets can copy them again (views that resolve colours while
// painting only need the repaint Qt already does on a palette change).
class AppearanceNotifier : public QObject {
  Q_OBJECT
 public:
  static AppearanceNotifier& instance();
  // Main thread only; the notifier lives for the rest of the process.

 signals:
  void changed(ZemboBrand::Appearance appearance);
  // Emitted on the main thread after the override changed or the application palette changed.

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  AppearanceNotifier();
  friend void setAppearanceOverride(std::optional<Appearance>);
  void watchApplication();
  void notify();
  Appearance last_;
  QObject* watched_ = nullptr;
};

}  // namespace ZemboBrand
