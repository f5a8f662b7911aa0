// A Store over an in-memory account, for the window's tests, screenshots and benchmarks: one
// QApplication (offscreen), a throwaway home and settings, the secret store of scripts/with-keyring,
// a fake connection and a fake domain manager.
#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <cstdlib>
#include <functional>
#include <memory>

#include "app/brand/zembo.h"
#include "app/store/keychain.h"
#include "app/store/store.h"
#include "app/store/testing/fake_connection.h"
#include "platform/fileprovider/testing/fake_domain_manager.h"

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

// Turns the event loop until pred() holds or ms pass; returns pred().
inline bool waitFor(const std::function<bool()>& pred, int ms = 10000) {
  QDeadlineTimer deadline(ms);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  }
  return true;
}

inline const QString kServer = QStringLiteral("localhost:7443");

class StoreRig {
 public:
  StoreRig() {
    uiApp();
    setenv("ZEMBO_HOME", home.path().toLocal8Bit().constData(), 1);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path() + "/config");
    QSettings().clear();
    zembo_app::Keychain::saveToken(QString(), kServer);
    connector = std::make_shared<zembo_app::testing::FakeConnector>();
    domains = std::make_shared<zembo_fp::testing::FakeDomainManager>();
    pasteboard = std::make_shared<zembo_app::MemoryPasteboard>();
  }
  ~StoreRig() {
    if (store) settle();
    store.reset();
    zembo_app::Keychain::saveToken(QString(), kServer);
  }

  zembo_app::StoreEnvironment env() {
    zembo_app::StoreEnvironment e;
    e.connector = connector;
    e.domains = domains;
    e.pasteboard = pasteboard;
    e.arguments = QStringList{QStringLiteral("ZemboDrive")};
    e.finderLogPath = home.path() + "/zembo-finder.log";
    e.resetDelay = std::chrono::milliseconds(20);
    return e;
  }
  zembo_app::Store& make() {
    store = std::make_unique<zembo_app::Store>(env());
    return *store;
  }
  // Waits until no task of the store runs and the domain manager's answers have arrived.
  bool settle() {
    if (!waitFor([&] { return store->runningTasks() == 0; })) return false;
    for (int i = 0; i < 5; ++i) {
      QThread::msleep(2);
      QCoreApplication::processEvents();
    }
    return waitFor([&] { return store->runningTasks() == 0; });
  }
  zembo_app::testing::FakeConnection& conn() { return *connector->next; }
  // Signs in with the password and waits for the first listing.
  zembo_app::Store& signIn() {
    zembo_app::Store& s = store ? *store : make();
    s.setEmail(QStringLiteral("alice@example.ch"));
    s.setPassword(QString::fromStdString(connector->password));
    s.login();
    settle();
    return s;
  }

  QTemporaryDir home;
  std::shared_ptr<zembo_app::testing::FakeConnector> connector;
  std::shared_ptr<zembo_fp::testing::FakeDomainManager> domains;
  std::shared_ptr<zembo_app::MemoryPasteboard> pasteboard;
  std::unique_ptr<zembo_app::Store> store;
};

}  // namespace zembo_ui::testing
