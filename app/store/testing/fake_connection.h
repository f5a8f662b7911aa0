// A connection and a connector for tests of the Store: an in-memory account behind the kit's
// connection protocol. Operations run as kit tasks on the kit's pool, as the real ones do; every
// call is recorded, any call can be made to fail or to wait for the test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/store/services.h"
#include "kit/zembo_kit.h"

namespace zembo_app::testing {

class FakeConnection : public zembo_kit::ZemboConnectionProtocol {
 public:
  struct Object {
    uint64_t size = 0;
    int64_t mtime = 0;
    std::string contents;
  };

  // ---- Set-up (any thread) ------------------------------------------------------------------------
  void put(const std::string& key, uint64_t size, int64_t mtime) {
    std::lock_guard<std::mutex> l(mu_);
    objects_[key] = Object{size, mtime, {}};
  }
  void erase(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    objects_.erase(key);
  }
  std::map<std::string, Object> objects() const {
    std::lock_guard<std::mutex> l(mu_);
    return objects_;
  }
  std::set<std::string> keys() const {
    std::lock_guard<std::mutex> l(mu_);
    std::set<std::string> k;
    for (auto& [key, o] : objects_) k.insert(key);
    return k;
  }
  // The call "op arg" (e.g. "stat alice/a.txt", "list ") fails with this error, every time.
  void fail(const std::string& call, zembo_kit::ZemboError e) {
    std::lock_guard<std::mutex> l(mu_);
    failures_.insert_or_assign(call, std::move(e));
  }
  void clearFailures() {
    std::lock_guard<std::mutex> l(mu_);
    failures_.clear();
  }
  // Calls whose text starts with prefix wait (on their pool thread) until release(prefix).
  void hold(const std::string& prefix) {
    std::lock_guard<std::mutex> l(mu_);
    held_.insert(prefix);
  }
  void release(const std::string& prefix) {
    std::lock_guard<std::mutex> l(mu_);
    held_.erase(prefix);
    cv_.notify_all();
  }
  // How many calls are waiting in a hold.
  int waiting() const {
    std::lock_guard<std::mutex> l(mu_);
    return waiting_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  size_t count(const std::string& prefix) const {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (auto& c : calls_) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  void clearCalls() {
    std::lock_guard<std::mutex> l(mu_);
    calls_.clear();
  }
  void setClosed(bool c) {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = c;
  }
  // Progress reports per transfer: this many, evenly spaced, the last (total, total).
  void setProgressSteps(int n) {
    std::lock_guard<std::mutex> l(mu_);
    progressSteps_ = n;
  }

  std::optional<std::string> identityText = std::string("alice@example.ch");
  std::optional<std::string> home = std::string("alice");
  std::optional<std::string> token = std::string("tok-alice");
  bool admin = false;
  std::string bindingsReply = "[]";
  std::string pageReply = "{}";
  std::string usersReply = "[]";
  std::string grantedBucket;  // empty: the requested name

  // ---- The protocol -------------------------------------------------------------------------------
  zembo_kit::Task<std::string> adminCreateUser(std::string name, std::string email, std::string password,
                                               bool isAdmin) override {
    enter("adminCreateUser " + name + " " + email + " " + password + (isAdmin ? " admin" : ""));
    co_return "{}";
  }
  zembo_kit::Task<void> adminDeleteUser(std::string name) override {
    enter("adminDeleteUser " + name);
    co_return;
  }
  zembo_kit::Task<std::string> adminListUsers() override {
    enter("adminListUsers ");
    std::lock_guard<std::mutex> l(mu_);
    co_return usersReply;
  }
  zembo_kit::Task<std::string> adminRegenerate(std::string name) override {
    enter("adminRegenerate " + name);
    co_return "{}";
  }
  zembo_kit::Task<std::string> adminSetAdmin(std::string name, bool a) override {
    enter("adminSetAdmin " + name + (a ? " true" : " false"));
    co_return "{}";
  }
  zembo_kit::Task<std::string> adminSetCredentials(std::string name, std::string email,
                                                   std::string password) override {
    enter("adminSetCredentials " + name + " [" + email + "] [" + password + "]");
    co_return "{}";
  }
  zembo_kit::Task<std::string> bindBucket(std::string folder, std::string name) override {
    enter("bindBucket " + folder + " [" + name + "]");
    co_return grantedBucket.empty() ? name : grantedBucket;
  }
  zembo_kit::Task<void> createFolder(std::string path) override {
    enter("createFolder " + path);
    std::lock_guard<std::mutex> l(mu_);
    objects_[path + "/"] = Object{0, ++clock_, {}};
    co_return;
  }
  zembo_kit::Task<void> deleteKey(std::string key) override {
    enter("delete " + key);
    std::lock_guard<std::mutex> l(mu_);
    if (!objects_.erase(key)) throw zembo_kit::ZemboError::Server("server error 404: no such key");
    co_return;
  }
  zembo_kit::Task<uint64_t> getFile(std::string key, std::string dest,
                                    std::shared_ptr<zembo_kit::TransferProgress> progress) override {
    enter("getFile " + key);
    Object o;
    int steps;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = objects_.find(key);
      if (it == objects_.end()) throw zembo_kit::ZemboError::Server("server error 404: no such key");
      o = it->second;
      steps = progressSteps_;
    }
    std::ofstream(dest, std::ios::binary) << o.contents;
    report(progress, o.size, steps);
    co_return o.size;
  }
  std::optional<std::string> grantedToken() override { return token; }
  std::optional<std::string> homeBucket() override { return home; }
  std::optional<std::string> identity() override { return identityText; }
  bool isAdmin() override { return admin; }
  bool isClosed() override {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  zembo_kit::Task<std::vector<std::string>> list(std::string prefix) override {
    enter("list " + prefix);
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
      out.push_back(it->first);
    }
    co_return out;
  }
  zembo_kit::Task<std::string> listBindings() override {
    enter("listBindings ");
    std::lock_guard<std::mutex> l(mu_);
    co_return bindingsReply;
  }
  zembo_kit::Task<zembo_kit::ShareLink> makeLink(std::string key, uint64_t ttlSecs) override {
    enter("makeLink " + key + " " + std::to_string(ttlSecs));
    co_return zembo_kit::ShareLink{"https://z.example/l/" + key, 1700000000 + int64_t(ttlSecs)};
  }
  zembo_kit::Task<zembo_kit::PutSummary> putFile(std::string path, std::string key,
                                                 std::shared_ptr<zembo_kit::TransferProgress> progress) override {
    enter("putFile " + key);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw zembo_kit::ZemboError::Other("io error: cannot open " + path);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int steps;
    {
      std::lock_guard<std::mutex> l(mu_);
      objects_[key] = Object{contents.size(), ++clock_, contents};
      steps = progressSteps_;
    }
    report(progress, contents.size(), steps);
    co_return zembo_kit::PutSummary{contents.size(), contents.size(), 1, 1, "durable"};
  }
  zembo_kit::Task<void> rename(std::string from, std::string to) override {
    enter("rename " + from + " " + to);
    std::lock_guard<std::mutex> l(mu_);
    auto it = objects_.find(from);
    if (it == objects_.end()) throw zembo_kit::ZemboError::Server("server error 404: no such key");
    Object o = it->second;
    objects_.erase(it);
    objects_[to] = o;
    co_return;
  }
  zembo_kit::Task<std::string> selfRpc(std::string op, std::string json) override {
    enter("selfRpc " + op + " " + json);
    std::lock_guard<std::mutex> l(mu_);
    co_return op == "get_page" ? pageReply : std::string("{}");
  }
  zembo_kit::Task<void> setPassword(std::string password) override {
    enter("setPassword " + password);
    co_return;
  }
  zembo_kit::Task<void> setRecoveryPhoto(std::string photoHashHex) override {
    enter("setRecoveryPhoto " + photoHashHex);
    co_return;
  }
  zembo_kit::Task<zembo_kit::ObjectStat> stat(std::string key) override {
    enter("stat " + key);
    std::lock_guard<std::mutex> l(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) throw zembo_kit::ZemboError::Server("server error 404: no such key");
    co_return zembo_kit::ObjectStat{it->second.size, it->second.mtime, "durable"};
  }
  zembo_kit::Task<void> unbindBucket(std::string name) override {
    enter("unbindBucket " + name);
    co_return;
  }

 private:
  // Records the call, waits while it is held, and throws its configured failure.
  void enter(const std::string& call) {
    std::unique_lock<std::mutex> l(mu_);
    calls_.push_back(call);
    auto isHeld = [&] {
      for (auto& h : held_) {
        if (call.rfind(h, 0) == 0) return true;
      }
      return false;
    };
    if (isHeld()) {
      ++waiting_;
      cv_.wait(l, [&] { return !isHeld(); });
      --waiting_;
    }
    auto it = failures_.find(call);
    if (it != failures_.end()) throw it->second;
  }
  static void report(const std::shared_ptr<zembo_kit::TransferProgress>& p, uint64_t total, int steps) {
    if (!p) return;
    for (int i = 1; i <= steps; ++i) p->onProgress(total * uint64_t(i) / uint64_t(steps), total);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Object> objects_;
  std::map<std::string, zembo_kit::ZemboError> failures_;
  std::set<std::string> held_;
  std::vector<std::string> calls_;
  int waiting_ = 0;
  bool closed_ = false;
  int progressSteps_ = 3;
  int64_t clock_ = 1000;
};

// Opens FakeConnections: accepted credentials and tokens are listed; anything else fails as the
// server would.
class FakeConnector : public Connector {
 public:
  std::shared_ptr<FakeConnection> next = std::make_shared<FakeConnection>();  // what a success returns
  std::string password = "correct horse";
  std::string photoHash;  // accepted by recover (empty: any)
  std::set<std::string> tokens = {"tok-alice"};
  std::optional<zembo_kit::ZemboError> connectError;  // e.g. unreachable server
  std::atomic<bool> holdConnects{false};  // while true, connect waits (on its pool thread) before answering

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

  zembo_kit::Task<Connection> connect(std::string server, std::string token) override {
    record("connect " + server);
    while (holdConnects.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (connectError) throw *connectError;
    if (!tokens.count(token)) throw zembo_kit::ZemboError::Server("server error 401: invalid token");
    co_return next;
  }
  zembo_kit::Task<Connection> login(std::string server, std::string email, std::string pw) override {
    record("login " + server + " " + email);
    if (connectError) throw *connectError;
    if (pw != password) throw zembo_kit::ZemboError::Server("server error 401: wrong password");
    co_return next;
  }
  zembo_kit::Task<Connection> recover(std::string server, std::string email, std::string hash) override {
    record("recover " + server + " " + email + " " + hash);
    if (connectError) throw *connectError;
    if (!photoHash.empty() && hash != photoHash) throw zembo_kit::ZemboError::Server("server error 403: Invalid photo");
    co_return next;
  }

 private:
  void record(const std::string& c) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(c);
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace zembo_app::testing
