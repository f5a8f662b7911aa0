#include "app/store/main_task.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>

#include "app/store/testing/store_fixture.h"

namespace zembo_app {
namespace {

using testing::waitFor;

zembo_kit::Task<int> onPool(std::atomic<bool>* ranOffMain) {
  *ranOffMain = QThread::currentThread() != QCoreApplication::instance()->thread();
  co_return 7;
}

zembo_kit::Task<int> failing() {
  throw zembo_kit::ZemboError::Other("boom");
  co_return 0;
}

MainTask<int> body(QObject* context, std::atomic<bool>* ranOffMain, std::vector<bool>* onMain) {
  (void)context;
  onMain->push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
  int a = co_await onPool(ranOffMain);
  onMain->push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
  int b = 0;
  try {
    b = co_await failing();
  } catch (const zembo_kit::ZemboError& e) {
    onMain->push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
    b = 1;
  }
  co_return a + b;
}

TEST(MainTaskTest, BodyRunsOnTheMainThreadBetweenKitWaits) {
  testing::testApp();
  QObject context;
  std::atomic<bool> ranOffMain{false};
  std::vector<bool> onMain;
  std::optional<int> result;
  startMain(&context, body(&context, &ranOffMain, &onMain), [&](int v) { result = v; });
  EXPECT_TRUE(onMain.empty());  // starts on a later turn of the loop, not inside startMain
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  EXPECT_EQ(*result, 8);
  EXPECT_TRUE(ranOffMain);
  EXPECT_EQ(onMain, (std::vector<bool>{true, true, true}));
}

zembo_kit::Task<void> failingVoid() {
  throw zembo_kit::ZemboError::Other("void boom");
  co_return;
}

// An attempt gives the value or the error without throwing, on the main thread, and the body can
// await again right after a failure.
MainTask<std::string> attempts(QObject* context, std::atomic<bool>* ranOffMain, std::vector<bool>* onMain) {
  (void)context;
  std::string seen;
  auto good = co_await attempt(onPool(ranOffMain));
  onMain->push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
  if (good && !good.error()) seen += std::to_string(*good);
  auto bad = co_await attempt(failing());
  onMain->push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
  if (!bad) {
    try {
      std::rethrow_exception(bad.error());
    } catch (const zembo_kit::ZemboError& e) {
      seen += "|" + e.description();
    }
    auto again = co_await attempt(failingVoid());
    seen += again ? "|ok" : "|failed again";
  }
  co_return seen;
}

TEST(MainTaskTest, AnAttemptGivesTheValueOrTheErrorWithoutThrowing) {
  testing::testApp();
  QObject context;
  std::atomic<bool> ranOffMain{false};
  std::vector<bool> onMain;
  std::optional<std::string> result;
  startMain(&context, attempts(&context, &ranOffMain, &onMain), [&](std::string v) { result = v; });
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  EXPECT_TRUE(ranOffMain);
  EXPECT_EQ(onMain, (std::vector<bool>{true, true}));
  ASSERT_EQ(result->substr(0, 2), "7|");
  EXPECT_NE(result->find("boom"), std::string::npos) << *result;
  EXPECT_EQ(result->substr(result->size() - 13), "|failed again");
}

zembo_kit::Task<int> gated(std::atomic<bool>* entered, std::atomic<bool>* open) {
  *entered = true;
  while (!*open) QThread::usleep(200);
  co_return 3;
}

// Records on which thread it runs before and after a kit task that waits for the gate.
MainTask<int> gatedBody(QObject* context, std::atomic<bool>* entered, std::atomic<bool>* open,
                        std::vector<bool>* onMain) {
  (void)context;
  onMain->push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
  const int v = co_await gated(entered, open);
  onMain->push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
  co_return v;
}

TEST(MainTaskTest, ATaskWhoseContextIsGoneIsNeverResumed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the abandoned frame stays allocated by design, which the leak checker reports";
#endif
  testing::testApp();
  auto* context = new QObject;
  std::atomic<bool> entered{false}, open{false};
  std::vector<bool> onMain;
  bool ended = false;
  startMain(context, gatedBody(context, &entered, &open, &onMain), [&](int) { ended = true; });
  // The kit task holds at its gate, so the body cannot have gone on before the context goes.
  ASSERT_TRUE(waitFor([&] { return entered.load(); }));
  ASSERT_EQ(onMain.size(), 1u);
  delete context;  // while the kit task runs on the pool
  open = true;
  QThread::msleep(50);
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(ended);
  EXPECT_EQ(onMain.size(), 1u);
}

MainTask<int> ownedBy(QObject* owner, std::atomic<bool>* entered, std::atomic<bool>* open, bool* ended) {
  (void)owner;
  const int v = co_await gated(entered, open);
  *ended = true;
  co_return v;
}

TEST(MainTaskTest, AHandOverWhoseContextIsGoneIsDroppedWhileTheTaskOfAnotherContextEnds) {
  testing::testApp();
  QObject owner;  // the Store, say
  auto* view = new QObject;
  std::atomic<bool> entered{false}, open{false};
  bool ended = false, handed = false;
  startMain(view, ownedBy(&owner, &entered, &open, &ended), [&](int) { handed = true; });
  ASSERT_TRUE(waitFor([&] { return entered.load(); }));
  delete view;  // the sheet closes while the request runs
  open = true;
  ASSERT_TRUE(waitFor([&] { return ended; }));
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(handed);
}

}  // namespace
}  // namespace zembo_app
