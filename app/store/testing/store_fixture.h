// The Store's tests: a gtest fixture over the StoreRig on a plain QCoreApplication, with a server
// text of each test process's own.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>

#include <unistd.h>
#include <optional>

#include "app/store/main_task.h"
#include "app/store/testing/store_rig.h"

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

// Test processes run side by side on one secret store: each uses a server text of its own.
inline QString processServer() { return QStringLiteral("localhost:%1").arg(20000 + getpid() % 40000); }

class StoreFixture : public ::testing::Test, public StoreRig {
 protected:
  StoreFixture() : StoreRig(testApp(), processServer(), std::chrono::milliseconds(50)) {}
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    QSettings().setValue(QStringLiteral("server"), server);
  }
  void TearDown() override {
    if (store) settle();
    store.reset();
  }

  // Waits until no task of the store runs and the domain manager's answers have arrived.
  void settle() { ASSERT_TRUE(StoreRig::settle()); }
  // Signs in with the password and waits until the first listing is published.
  Store& signedIn() {
    Store& s = signIn();
    EXPECT_TRUE(s.connected());
    return s;
  }
  // A file below the home's "local" folder with these contents; its path.
  QString local(const QString& rel, const QByteArray& contents = "x") {
    const QString path = writeLocal(rel, contents);
    EXPECT_FALSE(path.isEmpty()) << rel.toStdString();
    return path;
  }
  // What a task on the main loop ends with.
  template <class T>
  T await(Store& s, MainTask<T> task, int ms = 10000) {
    std::optional<T> out;
    startMain(&s, std::move(task), [&](T v) { out = std::move(v); });
    EXPECT_TRUE(waitFor([&] { return out.has_value(); }, ms));
    return *out;
  }
};

}  // namespace zembo_app::testing
