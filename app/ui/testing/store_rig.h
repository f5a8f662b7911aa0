// The Store rig for the window's tests, screenshots and benchmarks: one QApplication (offscreen) with
// the brand fonts, and the token item of one fixed server (each test process has a keyring of its own).
#pragma once

#include <QApplication>

#include "app/brand/zembo.h"
#include "app/store/testing/store_rig.h"

namespace zembo_ui::testing {

inline QApplication* uiApp() {
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char arg0[] = "ZemboDrive";
    static char* argv[] = {arg0, nullptr};
    auto* a = new QApplication(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("zembo-ui-test"));
    QApplication::setApplicationName(QStringLiteral("ZemboDrive"));
    ZemboBrand::loadBrandFonts();
    return a;
  }();
  return app;
}

using zembo_app::testing::waitFor;

inline const QString kServer = QStringLiteral("localhost:7443");

class StoreRig : public zembo_app::testing::StoreRig {
 public:
  StoreRig() : zembo_app::testing::StoreRig(uiApp(), kServer, std::chrono::milliseconds(20)) {}
};

}  // namespace zembo_ui::testing
