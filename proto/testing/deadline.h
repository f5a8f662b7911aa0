// Runs a piece of a test that would hang if the code under test deadlocked.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace zembo_proto::testing {

// Runs fn on a thread of its own and waits for it up to limit. A thread stuck past the limit cannot
// be joined or unwound, so the test is failed and the process ends at once, naming what hung.
inline void finishes_within(std::chrono::seconds limit, const char* what, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread t([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << ": still running after " << limit.count() << " s (deadlocked?)";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  t.join();
}

}  // namespace zembo_proto::testing
