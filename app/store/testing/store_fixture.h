// The set-up every Store test shares: one QCoreApplication for the process, a throwaway home
// (ZEMBO_HOME), throwaway settings, the secret store of scripts/with-keyring, and a helper that
// turns the event loop until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <cstdlib>
#include <unistd.h>
#include <functional>
#include <memory>

#include "app/store/keychain.h"
#include "app/store/store.h"
#include "app/store/testing/fake_connection.h"
#include "platform/fileprovider/testing/fake_domain_manager.h"

// Readable failures: texts as texts.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) {
  *os << '[';
  for (const QString& s : l) *os << '"' << s.toStdString() << "\", ";
  *os << ']';
}

namespace zembo_app {
inline void PrintTo(const RemoteObject& o, std::ostream* os) {
  *os << '{' << o.key.toStdString() << ' ' << o.size << ' ' << o.mtime << '}';
}
}  // namespace zembo_app

namespace zembo_app::testing {

inline QCoreApplication* testApp() {
  static int argc = 1;
  static char arg0[] = "store_test";
  static char* argv[] = {arg0, nullptr};
  static QCoreApplication* app = [] {
    auto* a = new QCoreApplication(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("zembo-store-test"));
    QCoreApplication::setApplicationName(QStringLiteral("ZemboDrive"));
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

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testApp();
    ASSERT_TRUE(home_.isValid());
    setenv("ZEMBO_HOME", home_.path().toLocal8Bit().constData(), 1);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home_.path() + "/config");
    QSettings().clear();
    // Test processes run side by side on one secret store: each uses a server text of its own.
    server_ = QStringLiteral("localhost:%1").arg(20000 + getpid() % 40000);
    QSettings().setValue(QStringLiteral("server"), server_);
    Keychain::saveToken(QString(), server_);
    connector_ = std::make_shared<FakeConnector>();
    domains_ = std::make_shared<zembo_fp::testing::FakeDomainManager>();
    pasteboard_ = std::make_shared<MemoryPasteboard>();
    logPath_ = home_.path() + "/zembo-finder.log";
  }
  void TearDown() override {
    if (store_) settle();
    store_.reset();
    Keychain::saveToken(QString(), server_);
  }

  StoreEnvironment env(QStringList args = {QStringLiteral("ZemboDrive")}) {
    StoreEnvironment e;
    e.connector = connector_;
    e.domains = domains_;
    e.pasteboard = pasteboard_;
    e.arguments = args;
    e.finderLogPath = logPath_;
    e.resetDelay = std::chrono::milliseconds(50);
    return e;
  }
  Store& make(QStringList args = {QStringLiteral("ZemboDrive")}) {
    store_ = std::make_unique<Store>(env(std::move(args)));
    return *store_;
  }
  Store& make(StoreEnvironment e) {
    store_ = std::make_unique<Store>(std::move(e));
    return *store_;
  }
  // Waits until no task of the store runs and the domain manager's answers have arrived.
  void settle() {
    ASSERT_TRUE(waitFor([&] { return store_->runningTasks() == 0; }));
    for (int i = 0; i < 5; ++i) {
      QThread::msleep(2);
      QCoreApplication::processEvents();
    }
    ASSERT_TRUE(waitFor([&] { return store_->runningTasks() == 0; }));
  }
  FakeConnection& conn() { return *connector_->next; }
  // Signs in with the password and waits until the first listing is published.
  Store& signedIn() {
    Store& s = store_ ? *store_ : make();
    s.setEmail(QStringLiteral("alice@example.ch"));
    s.setPassword(QStringLiteral("correct horse"));
    s.login();
    settle();
    EXPECT_TRUE(s.connected());
    return s;
  }

  QTemporaryDir home_;
  QString server_;
  QString logPath_;
  std::shared_ptr<FakeConnector> connector_;
  std::shared_ptr<zembo_fp::testing::FakeDomainManager> domains_;
  std::shared_ptr<MemoryPasteboard> pasteboard_;
  std::unique_ptr<Store> store_;
};

}  // namespace zembo_app::testing
