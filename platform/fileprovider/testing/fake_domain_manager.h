// A DomainManager for tests: an in-memory registry whose completions run on a thread of its own, as
// the real manager's do. Every request is recorded; any operation can be made to fail.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileprovider/domain_manager.h"

namespace zembo_fp::testing {

class FakeDomainManager : public DomainManager, public std::enable_shared_from_this<FakeDomainManager> {
 public:
  FakeDomainManager() : worker_([this] { run(); }) {}
  ~FakeDomainManager() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  // What the next calls of each kind answer with (nullopt: success). Kept until changed.
  void failAdd(std::optional<Error> e) { set(addError_, std::move(e)); }
  void failRemove(std::optional<Error> e) { set(removeError_, std::move(e)); }
  void failList(std::optional<Error> e) { set(listError_, std::move(e)); }
  void failSignal(std::optional<Error> e) { set(signalError_, std::move(e)); }
  void failReimport(std::optional<Error> e) { set(reimportError_, std::move(e)); }
  void noController(bool none) {
    std::lock_guard<std::mutex> l(mu_);
    noController_ = none;
  }
  void setRegistered(std::vector<Domain> domains) {
    std::lock_guard<std::mutex> l(mu_);
    registered_ = std::move(domains);
  }

  std::vector<Domain> registered() const {
    std::lock_guard<std::mutex> l(mu_);
    return registered_;
  }
  // Every request in the order made: "add <id>", "remove <id>", "list", "controller <id>",
  // "signal <id>", "reimport <id>".
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  size_t count(const std::string& call) const {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (auto& c : calls_) n += c == call;
    return n;
  }
  void clearCalls() {
    std::lock_guard<std::mutex> l(mu_);
    calls_.clear();
  }
  // True on the thread that runs completions.
  bool onCompletionThread() const { return std::this_thread::get_id() == worker_.get_id(); }

  void addDomain(const Domain& domain, DomainCompletion done) override {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back("add " + domain.identifier);
    auto err = addError_;
    if (!err) {
      bool known = false;
      for (auto& d : registered_) known = known || d.identifier == domain.identifier;
      if (!known) registered_.push_back(domain);
    }
    post([done = std::move(done), err] { done(err); });
  }

  void removeDomain(const Domain& domain, DomainCompletion done) override {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back("remove " + domain.identifier);
    auto err = removeError_;
    if (!err) {
      std::erase_if(registered_, [&](const Domain& d) { return d.identifier == domain.identifier; });
    }
    post([done = std::move(done), err] { done(err); });
  }

  void getDomains(DomainListCompletion done) override {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back("list");
    auto err = listError_;
    auto list = err ? std::vector<Domain>{} : registered_;
    post([done = std::move(done), err, list] { done(list, err); });
  }

  std::shared_ptr<DomainController> controllerFor(const Domain& domain) override {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back("controller " + domain.identifier);
    if (noController_) return nullptr;
    return std::make_shared<Controller>(shared_from_this(), domain.identifier);
  }

 private:
  class Controller : public DomainController {
   public:
    Controller(std::shared_ptr<FakeDomainManager> m, std::string id) : m_(std::move(m)), id_(std::move(id)) {}
    void signalWorkingSetEnumerator(DomainCompletion done) override {
      m_->request("signal ", id_, m_->signalError_, std::move(done));
    }
    void reimportItemsBelowRoot(DomainCompletion done) override {
      m_->request("reimport ", id_, m_->reimportError_, std::move(done));
    }

   private:
    std::shared_ptr<FakeDomainManager> m_;
    std::string id_;
  };

  void request(const char* what, const std::string& id, const std::optional<Error>& configured,
               DomainCompletion done) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(what + id);
    auto err = configured;
    post([done = std::move(done), err] { done(err); });
  }
  void set(std::optional<Error>& slot, std::optional<Error> e) {
    std::lock_guard<std::mutex> l(mu_);
    slot = std::move(e);
  }
  // Called with mu_ held.
  void post(std::function<void()> fn) {
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<Domain> registered_;
  std::vector<std::string> calls_;
  std::optional<Error> addError_, removeError_, listError_, signalError_, reimportError_;
  bool noController_ = false;
  std::thread worker_;
};

}  // namespace zembo_fp::testing
