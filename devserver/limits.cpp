#include "devserver/limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace zembo_devserver {

// ------------------------------------------------------------------------------------- PeerKey

PeerKey PeerKey::of(const sockaddr_storage& address) {
  PeerKey k;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    k.bytes[10] = 0xff;
    k.bytes[11] = 0xff;
    std::memcpy(&k.bytes[12], &v4->sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    std::memcpy(k.bytes.data(), &v6->sin6_addr, 16);
    if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) std::fill(k.bytes.begin() + 8, k.bytes.end(), 0);
  }
  return k;
}

std::string PeerKey::text() const {
  char buf[INET6_ADDRSTRLEN] = "?";
  in6_addr a;
  std::memcpy(&a, bytes.data(), 16);
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    inet_ntop(AF_INET, &bytes[12], buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return std::string(buf) + "/64";
}

size_t PeerKeyHash::operator()(const PeerKey& k) const {
  uint64_t a, b;
  std::memcpy(&a, k.bytes.data(), 8);
  std::memcpy(&b, k.bytes.data() + 8, 8);
  return std::hash<uint64_t>()(a * 0x9e3779b97f4a7c15ull ^ b);
}

// ------------------------------------------------------------------------------- SignInBackoff

uint64_t SignInBackoff::wait_after(uint32_t failures) const {
  if (failures <= options_.free_failures) return 0;
  uint64_t wait = options_.base_ns;
  for (uint32_t doubling = failures - options_.free_failures - 1; doubling > 0 && wait < options_.max_ns; --doubling) {
    wait *= 2;
  }
  return std::min(wait, options_.max_ns);
}

template <class Map>
void SignInBackoff::make_room(Map& m, uint64_t now) {
  if (m.size() < options_.max_records) return;
  std::erase_if(m, [&](const auto& kv) { return !live(kv.second, now); });
  if (m.size() < options_.max_records) return;
  auto oldest = std::min_element(m.begin(), m.end(),
                                 [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
  m.erase(oldest);
}

SignInBackoff::Verdict SignInBackoff::check(const PeerKey& peer, const std::string& account, uint64_t now) {
  if (options_.base_ns == 0) return {};
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = by_peer_.find(peer); it != by_peer_.end()) {
    if (!live(it->second, now)) {
      by_peer_.erase(it);
    } else if (now < it->second.until) {
      return {Hold::Address, it->second.until};
    }
  }
  if (account.empty()) return {};
  if (auto it = by_account_.find(account); it != by_account_.end()) {
    const Record& r = it->second;
    if (!live(r, now)) {
      by_account_.erase(it);
    } else if (now < r.until && (r.many_peers || r.first_peer == peer) && !known_.count({account, peer})) {
      return {Hold::Account, r.until};
    }
  }
  return {};
}

void SignInBackoff::failed(const PeerKey& peer, const std::string& account, uint64_t now) {
  if (options_.base_ns == 0) return;
  std::lock_guard<std::mutex> l(mu_);
  auto bump = [&](Record& r) {
    if (r.failures < UINT32_MAX) ++r.failures;
    r.until = std::max(r.until, now + wait_after(r.failures));
  };
  auto fresh = [&](auto& map, const auto& key) -> Record& {
    auto it = map.find(key);
    if (it != map.end() && !live(it->second, now)) {
      map.erase(it);
      it = map.end();
    }
    if (it == map.end()) {
      make_room(map, now);
      Record r;
      r.until = now;
      r.first_peer = peer;
      it = map.emplace(key, r).first;
    }
    return it->second;
  };
  bump(fresh(by_peer_, peer));
  if (account.empty()) return;
  Record& a = fresh(by_account_, account);
  if (a.first_peer != peer) a.many_peers = true;
  bump(a);
}

void SignInBackoff::succeeded(const PeerKey& peer, const std::string& account, uint64_t now) {
  if (options_.base_ns == 0 || account.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  auto key = std::make_pair(account, peer);
  if (!known_.count(key) && known_.size() >= options_.max_records) {
    known_.erase(std::min_element(known_.begin(), known_.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  known_[key] = now;
}

// ------------------------------------------------------------------------------------ FairPool

FairPool::FairPool(size_t threads) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) threads_.emplace_back([this] { work(); });
}

FairPool::~FairPool() { shutdown(); }

void FairPool::submit(const PeerKey& key, Job job) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!stopping_) {
      auto& q = queued_[key];
      q.push_back(std::move(job));
      if (q.size() == 1 && !running_.count(key)) {
        turn_.push_back(key);
        cv_.notify_one();
      }
      return;
    }
  }
  job(false);
}

void FairPool::work() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stopping_ || !turn_.empty(); });
    if (stopping_) return;
    PeerKey key = turn_.front();
    turn_.pop_front();
    auto it = queued_.find(key);
    Job job = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) queued_.erase(it);
    running_.insert(key);
    l.unlock();
    job(true);
    job = nullptr;  // what it holds goes before the lock is taken again
    l.lock();
    running_.erase(key);
    // Behind every key already waiting: one job per turn.
    if (queued_.count(key)) {
      turn_.push_back(key);
      cv_.notify_one();
    }
  }
}

void FairPool::shutdown() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::vector<Job> left;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [key, q] : queued_) {
      for (auto& job : q) left.push_back(std::move(job));
    }
    queued_.clear();
    turn_.clear();
  }
  for (auto& job : left) job(false);
}

}  // namespace zembo_devserver
