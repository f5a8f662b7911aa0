#include "async/memory_stream.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

namespace zembo_proto {
namespace {

using zembo_core::Err;

struct PipeState {
  std::mutex mu;
  std::deque<uint8_t> buf;
  std::size_t capacity;
  bool finished = false;
  std::optional<uint64_t> reset_code;  // set by the writer (reset, or dropped unfinished)
  std::optional<uint64_t> stop_code;   // set by the reader (stop, or dropped)
  std::shared_ptr<Completion> reader_wait;
  std::shared_ptr<Completion> writer_wait;
};

class MemorySend : public SendStream {
 public:
  explicit MemorySend(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~MemorySend() override {
    std::shared_ptr<Completion> wake;
    {
      std::lock_guard<std::mutex> l(s_->mu);
      if (!s_->finished && !s_->reset_code) s_->reset_code = 0;
      wake = std::exchange(s_->reader_wait, nullptr);
    }
    if (wake) wake->complete();
  }

  Task<StreamResult> write_all(std::span<const uint8_t> data) override {
    std::size_t done = 0;
    while (true) {
      std::shared_ptr<Completion> wait, wake;
      {
        std::lock_guard<std::mutex> l(s_->mu);
        if (s_->stop_code) co_return Err{StreamError{StreamError::Kind::Stopped, *s_->stop_code}};
        if (s_->finished || s_->reset_code) co_return Err{StreamError{StreamError::Kind::ClosedStream}};
        std::size_t room = s_->capacity - std::min(s_->capacity, s_->buf.size());
        std::size_t n = std::min(room, data.size() - done);
        s_->buf.insert(s_->buf.end(), data.begin() + done, data.begin() + done + n);
        done += n;
        if (n > 0) wake = std::exchange(s_->reader_wait, nullptr);
        if (done < data.size()) {
          wait = std::make_shared<Completion>();
          s_->writer_wait = wait;
        }
      }
      if (wake) wake->complete();
      if (!wait) co_return StreamResult{};
      co_await wait_for(wait);
    }
  }

  Task<StreamResult> finish() override {
    std::shared_ptr<Completion> wake;
    {
      std::lock_guard<std::mutex> l(s_->mu);
      if (s_->finished || s_->reset_code) co_return Err{StreamError{StreamError::Kind::ClosedStream}};
      s_->finished = true;
      wake = std::exchange(s_->reader_wait, nullptr);
    }
    if (wake) wake->complete();
    co_return StreamResult{};
  }

  void reset(uint64_t code) override {
    std::shared_ptr<Completion> wake;
    {
      std::lock_guard<std::mutex> l(s_->mu);
      if (s_->finished || s_->reset_code) return;
      s_->reset_code = code;
      wake = std::exchange(s_->reader_wait, nullptr);
    }
    if (wake) wake->complete();
  }

 private:
  std::shared_ptr<PipeState> s_;
};

class MemoryRecv : public RecvStream {
 public:
  explicit MemoryRecv(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~MemoryRecv() override { stop(0); }

  Task<StreamResult> read_exact(std::span<uint8_t> out) override {
    std::size_t got = 0;
    while (true) {
      std::shared_ptr<Completion> wait, wake;
      {
        std::lock_guard<std::mutex> l(s_->mu);
        std::size_t n = std::min(s_->buf.size(), out.size() - got);
        std::copy_n(s_->buf.begin(), n, out.begin() + got);
        s_->buf.erase(s_->buf.begin(), s_->buf.begin() + n);
        got += n;
        if (n > 0) wake = std::exchange(s_->writer_wait, nullptr);
        if (got < out.size()) {
          if (s_->reset_code && s_->buf.empty()) {
            if (wake) wake->complete();
            co_return Err{StreamError{StreamError::Kind::Reset, *s_->reset_code}};
          }
          if (s_->finished && s_->buf.empty()) {
            if (wake) wake->complete();
            co_return Err{StreamError{StreamError::Kind::FinishedEarly, got}};
          }
          wait = std::make_shared<Completion>();
          s_->reader_wait = wait;
        }
      }
      if (wake) wake->complete();
      if (!wait) co_return StreamResult{};
      co_await wait_for(wait);
    }
  }

  void stop(uint64_t code) override {
    std::shared_ptr<Completion> wake;
    {
      std::lock_guard<std::mutex> l(s_->mu);
      if (s_->stop_code) return;
      s_->stop_code = code;
      wake = std::exchange(s_->writer_wait, nullptr);
    }
    if (wake) wake->complete();
  }

 private:
  std::shared_ptr<PipeState> s_;
};

}  // namespace

MemoryPipe make_memory_pipe(std::size_t capacity) {
  auto s = std::make_shared<PipeState>();
  s->capacity = std::max<std::size_t>(capacity, 1);
  return MemoryPipe{std::make_unique<MemorySend>(s), std::make_unique<MemoryRecv>(s)};
}

}  // namespace zembo_proto
