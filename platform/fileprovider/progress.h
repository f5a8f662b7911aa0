// The progress of one request, shared between the extension that reports it and the host that shows
// it. Both counts may be read and written from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>

namespace zembo_fp {

class Progress {
 public:
  explicit Progress(std::int64_t totalUnitCount) : total_(totalUnitCount) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  std::int64_t totalUnitCount() const { return total_.load(std::memory_order_acquire); }
  void setTotalUnitCount(std::int64_t n) { total_.store(n, std::memory_order_release); }

  std::int64_t completedUnitCount() const { return completed_.load(std::memory_order_acquire); }
  void setCompletedUnitCount(std::int64_t n) { completed_.store(n, std::memory_order_release); }

  bool isFinished() const { return total_.load() > 0 && completed_.load() >= total_.load(); }
  // True once the completed count reached a positive total.

 private:
  std::atomic<std::int64_t> total_;
  std::atomic<std::int64_t> completed_{0};
};

}  // namespace zembo_fp
