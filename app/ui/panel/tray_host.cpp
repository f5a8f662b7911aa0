#include "app/ui/panel/tray_host.h"

#include <QGuiApplication>

#include "kit/trace_log.h"

namespace zembo_panel {

void settleTrayHost(bool trayAvailable, const std::function<void(std::string_view)>& trace) {
  QGuiApplication::setQuitOnLastWindowClosed(!trayAvailable);
  static bool traced = false;
  if (trayAvailable || traced) return;
  traced = true;
  if (trace) trace(kNoTrayTrace);
}

void settleTrayHost(bool trayAvailable) { settleTrayHost(trayAvailable, zembo_kit::appendHostTrace); }

}  // namespace zembo_panel
