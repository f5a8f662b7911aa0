// What the application does about the desktop's tray. The menu-bar panel lives in a tray icon
// (StatusNotifierItem); a desktop without a tray host gets no icon and no panel, so the application
// runs from its window alone and closing the window ends it.
#pragma once

#include <functional>
#include <string_view>

namespace zembo_panel {

inline constexpr std::string_view kNoTrayTrace = "no system tray on this desktop: running from the main window alone";

void settleTrayHost(bool trayAvailable, const std::function<void(std::string_view)>& trace);
// With a tray the window can be closed and brought back from the icon; without one, closing the last
// window quits, and kNoTrayTrace goes to trace the first time this is called without a tray in this
// process. Main thread, with the application object built.

void settleTrayHost(bool trayAvailable);  // the same, tracing to the trace log

}  // namespace zembo_panel
