// Test support for the action extension: a context that records how the request ended, a scheduler
// that holds the delayed end until the test runs it, and a wait for the outcome.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <mutex>
#include <string>
#include <functional>
#include <optional>
#include <vector>

#include "fileprovider-ui/action_view_controller.h"
#include "kit/zembo_kit.h"

namespace zembo_ui::testing {

struct RecordingContext final : ActionExtensionContext {
  struct Log {
    int completed = 0;
    std::vector<ExtensionError> cancelled;
  };
  explicit RecordingContext(Log* log) : log(log) {}
  void completeRequest() override { ++log->completed; }
  void cancelRequestWithError(const ExtensionError& e) override { log->cancelled.push_back(e); }
  Log* log;
};

struct HeldTimers {
  struct Timer {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
  };
  std::vector<Timer> timers;
  ActionServices::Scheduler scheduler() {
    return [this](std::chrono::milliseconds d, QObject*, std::function<void()> fn) { timers.push_back({d, fn}); };
  }
};

// Runs the event loop until the controller leaves the working phase (or 20 s pass).
inline void waitForOutcome(const ActionViewController& c) {
  QElapsedTimer t;
  t.start();
  while ((c.phase() == ActionViewController::Phase::working || c.phase() == ActionViewController::Phase::loaded) &&
         t.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

using zembo_kit::Task;
using zembo_kit::ZemboError;

// What the stand-in server saw and answers.
struct ServerScript {
  std::optional<std::string> home = "alice";
  std::optional<ZemboError> connectError;
  std::optional<ZemboError> callError;
  std::string linkUrl = "https://localhost:7443/s/abc";
  std::optional<std::string> boundName;  // what bindBucket answers; the asked name when unset

  std::mutex mu;
  std::vector<std::string> calls;  // "connect server token", "makeLink key ttl", "bindBucket folder name"
  void record(std::string call) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(call));
  }
};

template <class T>
zembo_kit::Task<T> failWith(ZemboError e) {
  throw e;
  co_return T{};
}

class FakeConnection final : public zembo_kit::ZemboConnectionProtocol {
 public:
  explicit FakeConnection(ServerScript* s) : s_(s) {}
  std::optional<std::string> homeBucket() override { return s_->home; }
  Task<zembo_kit::ShareLink> makeLink(std::string key, uint64_t ttl) override {
    s_->record("makeLink " + key + " " + std::to_string(ttl));
    if (s_->callError) throw *s_->callError;
    co_return zembo_kit::ShareLink{s_->linkUrl, 1700000000};
  }
  Task<std::string> bindBucket(std::string folder, std::string name) override {
    s_->record("bindBucket " + folder + " " + name);
    if (s_->callError) throw *s_->callError;
    co_return s_->boundName.value_or(name);
  }

  // Not used by the actions.
  Task<std::string> adminCreateUser(std::string, std::string, std::string, bool) override { return unused<std::string>(); }
  Task<void> adminDeleteUser(std::string) override { return unused<void>(); }
  Task<std::string> adminListUsers() override { return unused<std::string>(); }
  Task<std::string> adminRegenerate(std::string) override { return unused<std::string>(); }
  Task<std::string> adminSetAdmin(std::string, bool) override { return unused<std::string>(); }
  Task<std::string> adminSetCredentials(std::string, std::string, std::string) override { return unused<std::string>(); }
  Task<void> createFolder(std::string) override { return unused<void>(); }
  Task<void> deleteKey(std::string) override { return unused<void>(); }
  Task<uint64_t> getFile(std::string, std::string, std::shared_ptr<zembo_kit::TransferProgress>) override {
    return unused<uint64_t>();
  }
  std::optional<std::string> grantedToken() override { return std::nullopt; }
  std::optional<std::string> identity() override { return "alice@example.ch"; }
  bool isAdmin() override { return false; }
  bool isClosed() override { return false; }
  Task<std::vector<std::string>> list(std::string) override { return unused<std::vector<std::string>>(); }
  Task<std::string> listBindings() override { return unused<std::string>(); }
  Task<zembo_kit::PutSummary> putFile(std::string, std::string, std::shared_ptr<zembo_kit::TransferProgress>) override {
    return unused<zembo_kit::PutSummary>();
  }
  Task<void> rename(std::string, std::string) override { return unused<void>(); }
  Task<std::string> selfRpc(std::string, std::string) override { return unused<std::string>(); }
  Task<void> setPassword(std::string) override { return unused<void>(); }
  Task<void> setRecoveryPhoto(std::string) override { return unused<void>(); }
  Task<zembo_kit::ObjectStat> stat(std::string) override { return unused<zembo_kit::ObjectStat>(); }
  Task<void> unbindBucket(std::string) override { return unused<void>(); }

 private:
  template <class T>
  Task<T> unused() {
    s_->record("unexpected call");
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else {
      co_return T{};
    }
  }
  ServerScript* s_;
};

}  // namespace zembo_ui::testing
