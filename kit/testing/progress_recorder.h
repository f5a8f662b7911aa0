// A TransferProgress that records every report and the threads they arrived on.
#pragma once

#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "kit/zembo_kit.h"

namespace zembo_kit::testing {

struct ProgressRecorder : TransferProgress {
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  std::set<std::thread::id> threads;
  void onProgress(uint64_t done, uint64_t total) override {
    std::lock_guard<std::mutex> l(mu);
    reports.emplace_back(done, total);
    threads.insert(std::this_thread::get_id());
  }
};

}  // namespace zembo_kit::testing
