#include "core/reader.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace zembo_core {

IoError IoError::from_errno(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError{err, text};
}

Result<size_t, IoError> FdReader::read(std::span<uint8_t> buf) {
  ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n < 0) return Err{IoError::from_errno(errno)};
  return static_cast<size_t>(n);
}

namespace {

struct Filled {
  size_t n;   // bytes placed at the start of the buffer
  bool end;   // the reader reported the end of its input
};

// Fills buf from reader: a short read never ends it, only a full buffer or the end of input does.
// The first read error is returned as it is.
Result<Filled, IoError> fill(Reader& reader, std::span<uint8_t> buf) {
  size_t n = 0;
  while (n < buf.size()) {
    auto got = reader.read(buf.subspan(n));
    if (!got) return Err{std::move(got).error()};
    if (*got == 0) return Filled{n, true};
    n += std::min<size_t>(*got, buf.size() - n);  // a reader cannot claim more than it was given
  }
  return Filled{n, false};
}

// CHUNK_SIZE bytes of pages of their own: zero-filled by the system and given back to it when freed,
// so the hashing buffers neither linger in the heap nor change how later chunk buffers are placed.
class PageBuffer {
 public:
  PageBuffer() {
    void* p = ::mmap(nullptr, CHUNK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
  }
  ~PageBuffer() {
    if (data_ != nullptr) ::munmap(data_, CHUNK_SIZE);
  }
  PageBuffer(PageBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)) {}
  PageBuffer& operator=(PageBuffer&&) = delete;
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
};

// The hashing side of manifest_from_parallel_reader: a fixed set of buffers that the reading thread
// fills and the workers hash, and the chunk list they complete. Every member is used under mu_.
// Destroying the pool stops the workers (a job not yet started is dropped) and joins them.
class HashPool {
 public:
  HashPool(unsigned workers, std::vector<ChunkRef>& chunks)
      : workers_(workers), max_buffers_(workers + 2), chunks_(chunks) {
    // Never reallocated, so a buffer's address stays valid while a worker hashes it.
    buffers_.reserve(max_buffers_);
  }
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;
  ~HashPool() {
    for (auto& t : threads_) t.request_stop();
    // The jthreads join as threads_ goes, before the buffers they may still be hashing.
    threads_.clear();
  }

  // A buffer that no worker holds; made while fewer than workers + 2 exist, else waited for.
  std::pair<size_t, std::span<uint8_t>> acquire() {
    std::unique_lock l(mu_);
    if (free_.empty() && buffers_.size() < max_buffers_) {
      buffers_.emplace_back();
      free_.push_back(buffers_.size() - 1);
    }
    done_cv_.wait(l, [&] { return !free_.empty(); });
    size_t i = free_.back();
    free_.pop_back();
    return {i, std::span<uint8_t>(buffers_[i].data(), CHUNK_SIZE)};
  }

  void release(size_t buf) {
    std::lock_guard l(mu_);
    free_.push_back(buf);
  }

  // Appends the chunk at offset with its first n bytes in buffer buf and has a worker hash them; the
  // buffer is free again once its digest is in place.
  void submit(size_t buf, uint64_t offset, size_t n) {
    {
      std::lock_guard l(mu_);
      chunks_.push_back(ChunkRef{ChunkHash{}, offset, n});
      jobs_.push_back(Job{buf, buffers_[buf].data(), chunks_.size() - 1, n});
      ++busy_;
      if (threads_.empty()) {
        for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this](std::stop_token st) { work(st); });
      }
    }
    work_cv_.notify_one();
  }

  // Appends a chunk already hashed on the calling thread.
  void append(const ChunkRef& c) {
    std::lock_guard l(mu_);
    chunks_.push_back(c);
  }

  // Waits until every submitted chunk has its digest.
  void drain() {
    std::unique_lock l(mu_);
    done_cv_.wait(l, [&] { return busy_ == 0; });
  }

 private:
  struct Job {
    size_t buf;
    const uint8_t* data;
    size_t chunk;  // index in chunks_
    size_t n;
  };

  void work(std::stop_token st) {
    std::unique_lock l(mu_);
    // Once stopped, jobs still queued are dropped: their manifest is being abandoned.
    while (work_cv_.wait(l, st, [&] { return !jobs_.empty(); }) && !st.stop_requested()) {
      Job j = jobs_.front();
      jobs_.pop_front();
      l.unlock();
      ChunkHash h = hash_chunk(std::span<const uint8_t>(j.data, j.n));
      l.lock();
      chunks_[j.chunk].hash = h;
      free_.push_back(j.buf);
      --busy_;
      // Both kinds of waiter (a free buffer, the end of all jobs) wait on done_cv_, and only the
      // reading thread waits there.
      done_cv_.notify_one();
    }
  }

  const unsigned workers_;
  const size_t max_buffers_;
  std::vector<ChunkRef>& chunks_;
  std::mutex mu_;
  std::condition_variable_any work_cv_;  // a job is queued (or stop requested)
  std::condition_variable done_cv_;      // a job is done
  std::vector<PageBuffer> buffers_;      // at most max_buffers_, made as needed
  std::vector<size_t> free_;             // indices of buffers no job holds
  std::deque<Job> jobs_;
  size_t busy_ = 0;                      // jobs queued or being hashed
  std::vector<std::jthread> threads_;    // started with the first job
};

}  // namespace

Result<Manifest, IoError> manifest_from_reader(std::string_view key, int64_t mtime, Reader& reader) {
  // Value-initialised: zero-filled once, reused for every chunk.
  auto buffer = std::make_unique<uint8_t[]>(CHUNK_SIZE);
  std::span<uint8_t> buf(buffer.get(), CHUNK_SIZE);
  Manifest m;
  m.key = std::string(key);
  m.mtime = mtime;
  uint64_t offset = 0;
  while (true) {
    auto f = fill(reader, buf);
    if (!f) return Err{std::move(f).error()};
    const size_t n = f->n;
    if (n > 0) {
      m.chunks.push_back(ChunkRef{hash_chunk(buf.first(n)), offset, n});
      offset += n;
    }
    if (f->end) break;
  }
  m.size = offset;
  return m;
}

unsigned default_hash_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores == 0 ? 1u : cores, 1u, 4u);
}

Result<Manifest, IoError> manifest_from_parallel_reader(std::string_view key, int64_t mtime, Reader& reader,
                                                        unsigned workers) {
  if (workers <= 1) return manifest_from_reader(key, mtime, reader);
  Manifest m;
  m.key = std::string(key);
  m.mtime = mtime;
  uint64_t offset = 0;
  {
    HashPool pool(workers, m.chunks);
    while (true) {
      auto [i, buf] = pool.acquire();
      auto f = fill(reader, buf);
      if (!f) return Err{std::move(f).error()};  // the pool stops and joins its workers
      const size_t n = f->n;
      if (n == CHUNK_SIZE) {
        pool.submit(i, offset, n);
      } else {
        // Only the last chunk is short, and nothing else is left to do meanwhile: hashed right here,
        // so a file shorter than a chunk starts no thread.
        if (n > 0) pool.append(ChunkRef{hash_chunk(buf.first(n)), offset, n});
        pool.release(i);
      }
      offset += n;
      if (f->end) break;
    }
    pool.drain();
  }
  m.size = offset;
  return m;
}

Result<Manifest, IoError> manifest_in_background(std::string_view key, int64_t mtime, Reader& reader,
                                                 unsigned workers) {
  std::optional<Result<Manifest, IoError>> out;
  std::exception_ptr failure;
  std::thread([&] {
    // This thread's own priority (Linux keeps one per thread; who = 0 is the calling thread), which
    // the threads it starts inherit. Not being allowed it only leaves the hashing where it was.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, 0, std::min(nice + kBackgroundNice, 19));
    try {
      out.emplace(manifest_from_parallel_reader(key, mtime, reader, workers));
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace zembo_core
