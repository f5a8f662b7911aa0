// A Store over in-memory fakes in a throwaway home, shared by the Store's tests, the window's tests,
// the screenshot programs and the benchmarks: ZEMBO_HOME and the settings point into a temporary
// directory, the token item of the rig's server is cleared before and after (the secret store is the
// one of scripts/with-keyring), and the connection, the domain manager and the pasteboard are fakes.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include "app/store/keychain.h"
#include "app/store/store.h"
#include "app/store/testing/fake_connection.h"
#include "platform/fileprovider/testing/fake_domain_manager.h"

namespace zembo_app::testing {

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

class StoreRig {
 public:
  // The application must exist before the settings are touched: callers pass the process's one.
  // server: the server text whose token item is cleared; resetDelay: the Store's pause before a reset
  // takes effect.
  StoreRig(QCoreApplication* /*app*/, QString serverText, std::chrono::milliseconds storeResetDelay)
      : server(std::move(serverText)), resetDelay(storeResetDelay) {
    setenv("ZEMBO_HOME", home.path().toLocal8Bit().constData(), 1);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path() + "/config");
    QSettings().clear();
    Keychain::saveToken(QString(), server);
    logPath = home.path() + "/zembo-finder.log";
    connector = std::make_shared<FakeConnector>();
    domains = std::make_shared<zembo_fp::testing::FakeDomainManager>();
    pasteboard = std::make_shared<MemoryPasteboard>();
  }
  // Lets a store that still exists finish its tasks, then clears the token item again.
  ~StoreRig() {
    if (store) settle();
    store.reset();
    Keychain::saveToken(QString(), server);
  }
  StoreRig(const StoreRig&) = delete;
  StoreRig& operator=(const StoreRig&) = delete;

  // The fakes, the finder log in the home and these command-line arguments.
  StoreEnvironment env(QStringList args = {QStringLiteral("ZemboDrive")}) {
    StoreEnvironment e;
    e.connector = connector;
    e.domains = domains;
    e.pasteboard = pasteboard;
    e.arguments = std::move(args);
    e.finderLogPath = logPath;
    e.resetDelay = resetDelay;
    return e;
  }
  // Replaces `store` with a new Store.
  Store& make(QStringList args = {QStringLiteral("ZemboDrive")}) { return make(env(std::move(args))); }
  Store& make(StoreEnvironment e) {
    store = std::make_unique<Store>(std::move(e));
    return *store;
  }
  // Waits until no task of the store runs and the domain manager's answers have arrived; false when
  // that did not happen in time.
  bool settle() {
    if (!waitFor([&] { return store->runningTasks() == 0; })) return false;
    for (int i = 0; i < 5; ++i) {
      QThread::msleep(2);
      QCoreApplication::processEvents();
    }
    return waitFor([&] { return store->runningTasks() == 0; });
  }
  // The connection the store made last.
  FakeConnection& conn() { return *connector->next; }
  // Signs `store` (made first when there is none) in with the fake's password and waits for the
  // first listing.
  Store& signIn() {
    Store& s = store ? *store : make();
    s.setEmail(QStringLiteral("alice@example.ch"));
    s.setPassword(QString::fromStdString(connector->password));
    s.login();
    settle();
    return s;
  }
  // Writes a file at rel below the home's "local" folder, making the folders on the way; its path,
  // or an empty text when it could not be written.
  QString writeLocal(const QString& rel, const QByteArray& contents) {
    const QString path = home.path() + "/local/" + rel;
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(contents) != contents.size()) return QString();
    return path;
  }

  QTemporaryDir home;
  QString server;
  QString logPath;
  std::chrono::milliseconds resetDelay;
  std::shared_ptr<FakeConnector> connector;
  std::shared_ptr<zembo_fp::testing::FakeDomainManager> domains;
  std::shared_ptr<MemoryPasteboard> pasteboard;
  std::unique_ptr<Store> store;
};

}  // namespace zembo_app::testing
