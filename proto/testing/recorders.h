// What tests record of a transfer: the progress reports it makes and the reads of its chunk source.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "proto/files.h"

namespace zembo_proto::testing {

// Progress reports in the order made, each with what `seen` (when set) gave at that moment: a
// test passes the number of commits its peer has received, to tell reports before the commit
// from the one after it.
class ProgressLog {
 public:
  ProgressLog() = default;
  explicit ProgressLog(std::function<size_t()> seen) : seen_(std::move(seen)) {}

  ProgressFn fn() {
    return [this](uint64_t done, uint64_t total) {
      const size_t seen = seen_ ? seen_() : 0;
      std::lock_guard<std::mutex> l(mu_);
      reports_.emplace_back(done, total);
      seen_at_.push_back(seen);
    };
  }
  std::vector<std::pair<uint64_t, uint64_t>> reports() const {
    std::lock_guard<std::mutex> l(mu_);
    return reports_;
  }
  std::vector<size_t> seen() const {  // one per report
    std::lock_guard<std::mutex> l(mu_);
    return seen_at_;
  }

 private:
  std::function<size_t()> seen_;
  mutable std::mutex mu_;
  std::vector<std::pair<uint64_t, uint64_t>> reports_;
  std::vector<size_t> seen_at_;
};

// A chunk source over bytes in memory that records where it was read.
class RecordingSource : public ChunkSource {
 public:
  explicit RecordingSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  zembo_core::Result<std::vector<uint8_t>, zembo_core::IoError> read(uint64_t offset, uint64_t len) override {
    std::lock_guard<std::mutex> l(mu_);
    reads_.emplace_back(offset, len);
    return std::vector<uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                                bytes_.begin() + static_cast<std::ptrdiff_t>(offset + len));
  }
  std::vector<std::pair<uint64_t, uint64_t>> reads() const {  // (offset, length), in order
    std::lock_guard<std::mutex> l(mu_);
    return reads_;
  }

 private:
  std::vector<uint8_t> bytes_;
  mutable std::mutex mu_;
  std::vector<std::pair<uint64_t, uint64_t>> reads_;
};

}  // namespace zembo_proto::testing
