#include "platform/fileprovider/host/content_cache.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/fileprovider/host/host_trace.h"

namespace zembo_fp::host {

namespace fs = std::filesystem;

std::optional<std::uint64_t> parseByteCount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned shift = 0;
  switch (text.back()) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    default: break;
  }
  if (shift) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n == 0 || n > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
  return n << shift;
}

std::uint64_t cacheLimitSetting() {
  const char* value = std::getenv(kCacheLimitVariable);
  if (!value || !*value) return kDefaultCacheLimit;
  if (auto n = parseByteCount(value)) return *n;
  static std::atomic<bool> traced{false};
  if (!traced.exchange(true)) {
    trace(std::string(kCacheLimitVariable) + " is not a size (\"" + std::string(value).substr(0, 40) +
          "\"): the cache keeps to " + std::to_string(kDefaultCacheLimit >> 20) + " MiB");
  }
  return kDefaultCacheLimit;
}

std::uint64_t freeSpace(const fs::path& dir) {
  struct statvfs st{};
  if (::statvfs(dir.c_str(), &st) != 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// ---- ContentCache ----------------------------------------------------------------------------------

ContentCache::ContentCache(fs::path dir, std::uint64_t limit) : dir_(std::move(dir)), limit_(limit) {}

fs::path ContentCache::fileOf(Key key) const { return dir_ / ("c" + std::to_string(key)); }

fs::path ContentCache::newPartOf(Key key) {
  return dir_ / ("c" + std::to_string(key) + ".part" + std::to_string(++partCounter_));
}

ContentCache::Entry& ContentCache::entry(Key key) {
  auto [it, fresh] = entries_.try_emplace(key);
  if (fresh) it->second.place = order_.insert(order_.end(), key);
  return it->second;
}

void ContentCache::used(Key key) {
  Entry& e = entry(key);
  order_.splice(order_.end(), order_, e.place);
}

void ContentCache::sized(Key key, std::uint64_t bytes) {
  Entry& e = entry(key);
  total_ = total_ - e.bytes + bytes;
  e.bytes = bytes;
}

void ContentCache::removed(Key key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  total_ -= it->second.bytes;
  order_.erase(it->second.place);
  entries_.erase(it);
}

bool ContentCache::letOneGo(const LetGo& letGo) {
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    const Key key = *it;
    if (letGo(key)) {
      removed(key);
      return true;
    }
  }
  return false;
}

std::uint64_t ContentCache::trim(const LetGo& letGo) {
  const std::uint64_t before = total_;
  // One pass over the order: each file is asked once, so files in use cost no more than a look.
  for (auto it = order_.begin(); it != order_.end() && total_ > limit_;) {
    const Key key = *it++;
    if (letGo(key)) removed(key);
  }
  return before - total_;
}

bool ContentCache::makeRoom(std::uint64_t needed, const LetGo& letGo) {
  auto enough = [&] {
    return total_ + needed <= limit_ && freeSpace(dir_) >= needed;
  };
  while (!enough()) {
    if (!letOneGo(letGo)) break;
  }
  return freeSpace(dir_) >= needed;
}

// ---- PartialFetch ------------------------------------------------------------------------------------

void PartialFetch::arrived(std::uint64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  if (length_ == 0 && n > 0) firstPart_ = std::chrono::steady_clock::now();
  if (n > length_) length_ = n;
  cv_.notify_all();
}

std::string PartialFetch::timing() {
  std::lock_guard<std::mutex> l(mu_);
  using Ms = std::chrono::duration<double, std::milli>;
  char text[128];
  std::snprintf(text, sizeof text, "%llu bytes in %.3f s, the first part after %.1f ms",
                static_cast<unsigned long long>(length_),
                Ms(std::chrono::steady_clock::now() - started).count() / 1000,
                length_ ? Ms(firstPart_ - started).count() : 0.0);
  return text;
}

void PartialFetch::finish(int e) {
  std::lock_guard<std::mutex> l(mu_);
  finished_ = true;
  error_ = e;
  cv_.notify_all();
}

int PartialFetch::waitFor(std::uint64_t end) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return finished_ || (length_ >= end && end < expected); });
  return length_ >= end || error_ == 0 ? 0 : error_;
}

int PartialFetch::waitForStart() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return length_ > 0 || finished_; });
  return finished_ ? error_ : 0;
}

int PartialFetch::waitForEnd() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return finished_; });
  return error_;
}

}  // namespace zembo_fp::host
