#include "proto/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/chunk.h"
#include "core/file_io.h"
#include "core/unique_fd.h"
#include "async/async_sync.h"
#include "proto/net.h"
#include "async/spawn.h"
#include "proto/wire.h"

namespace zembo_proto {

using zembo_core::ChunkRef;
using zembo_core::Err;
using zembo_core::IoError;
using zembo_core::Result;

// ---- FileSource ----

FileSource::FileSource(ProgressFn progress, uint64_t total, int fd)
    : progress_(std::move(progress)), total_(total), fd_(fd) {}

FileSource::~FileSource() = default;

FileSource::FileSource(ProgressFn progress, uint64_t total, int fd, std::vector<uint8_t> contents)
    : progress_(std::move(progress)), total_(total), fd_(fd), contents_(std::move(contents)) {}

Result<std::vector<uint8_t>, IoError> FileSource::read(uint64_t offset, uint64_t len) {
  if (offset <= contents_.size() && len <= contents_.size() - offset) {
    std::vector<uint8_t> buf(contents_.begin() + long(offset), contents_.begin() + long(offset + len));
    report(len, false);
    return buf;
  }
  std::vector<uint8_t> buf(len);
  uint64_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd_.get(), buf.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::from_errno(errno)};
    }
    if (n == 0) return Err{IoError{0, "failed to fill whole buffer"}};
    got += static_cast<uint64_t>(n);
  }
  report(len, false);
  return buf;
}

void FileSource::finish() { report(0, true); }

void FileSource::report(uint64_t len, bool last) {
  if (!progress_) return;
  // A chunk source may be read from several threads at once. The reports must come in increasing
  // order and one at a time, yet the progress function is never called under the lock (it may be
  // slow, or reach back into what runs this upload): whoever finds no report under way becomes the
  // reporter and reports the latest count until nothing new is left; the others only add to it.
  std::unique_lock lock(report_mu_);
  sent_ += len;
  final_pending_ |= last;
  if (reporting_) return;
  reporting_ = true;
  // A report that throws leaves the reporter's place to the next read.
  struct Done {
    std::unique_lock<std::mutex>& lock;
    bool& reporting;
    ~Done() {
      if (!lock.owns_lock()) lock.lock();
      reporting = false;
    }
  } done_reporting{lock, reporting_};
  while (reported_ != sent_ || final_pending_) {
    uint64_t done = total_;
    if (reported_ != sent_) {
      reported_ = sent_;
      done = std::min(reported_, total_);
    } else {
      final_pending_ = false;
    }
    lock.unlock();
    progress_(done, total_);
    lock.lock();
  }
}

// ---- upload ----

namespace {

using ReadOutcome = Result<std::vector<uint8_t>, IoError>;

// A chunk's read, or the ProgressFailed its report threw, which its task rethrows.
struct ChunkRead {
  ReadOutcome outcome;
  std::exception_ptr progress_failed;
};

// Chunks up to this size are read by their task on the transport's thread (a page-cache copy of a few
// microseconds); larger ones on the upload's reading thread.
constexpr uint64_t kInlineRead = 64 * 1024;

// Runs handle(job) for each posted job, in order, on one thread of its own started with the first
// job. Destroying it drops the jobs not yet begun and waits for the one under way.
template <class Job>
class SerialWorker {
 public:
  explicit SerialWorker(std::function<void(Job&)> handle) : handle_(std::move(handle)) {}
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;
  ~SerialWorker() {
    {
      std::lock_guard lock(mu_);
      jobs_.clear();
    }
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  void post(Job job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { work(st); });
    }
    cv_.notify_one();
  }

 private:
  void work(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, st, [&] { return !jobs_.empty(); }) && !st.stop_requested()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      handle_(job);
      lock.lock();
    }
  }

  const std::function<void(Job&)> handle_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;  // guarded by mu_
  std::jthread thread_;   // started under mu_
};

// Reads chunk data for the chunk tasks of one upload on a thread of its own, started with the first
// read. The tasks run on the transport's thread, which also carries every packet of the connection: a
// 4 MiB read there, with the zero-filling of its buffer, would hold up the sending of all other chunks.
// One thread is enough (at 2 GB/s or more it outpaces any sending) and keeps every chunk buffer in one
// malloc arena: reading threads of their own spread the buffers over as many arenas, which held an
// upload some 25 MiB above its memory bound. Destroying it drops reads not yet started and joins.
class ChunkReadThread {
 public:
  explicit ChunkReadThread(std::shared_ptr<ChunkSource> source)
      : source_(std::move(source)), worker_([this](Job& job) {
          if (job.done->cancelled()) {
            job.done.reset();  // its task was aborted before the read began
          } else {
            job.done->set(read_one(job));
          }
        }) {}
  ChunkReadThread(const ChunkReadThread&) = delete;
  ChunkReadThread& operator=(const ChunkReadThread&) = delete;

  // source.read(offset, len) on the calling thread.
  ChunkRead read_here(uint64_t offset, uint64_t len) { return read_one(Job{offset, len, nullptr}); }

  // source.read(offset, len) on the reading thread; the outcome is set on the returned value. A reader
  // that stops waiting has the outcome dropped.
  std::shared_ptr<Pending<ChunkRead>> read(uint64_t offset, uint64_t len) {
    auto done = std::make_shared<Pending<ChunkRead>>();
    worker_.post(Job{offset, len, done});
    return done;
  }

 private:
  struct Job {
    uint64_t offset, len;
    std::shared_ptr<Pending<ChunkRead>> done;
  };

  // Nothing may leave this thread as an exception (it would end the process): a source that throws,
  // or a chunk buffer that cannot be allocated, fails the read and with it the upload; a failed
  // report is carried to the chunk's task.
  ChunkRead read_one(const Job& job) noexcept {
    try {
      return ChunkRead{source_->read(job.offset, job.len), nullptr};
    } catch (const ProgressFailed&) {
      return ChunkRead{Err{IoError{0, "progress report failed"}}, std::current_exception()};
    } catch (const std::bad_alloc&) {
      return ChunkRead{Err{IoError::from_errno(ENOMEM)}, nullptr};
    } catch (const std::exception& e) {
      return ChunkRead{Err{IoError{0, std::string("chunk read failed: ") + e.what()}}, nullptr};
    } catch (...) {
      return ChunkRead{Err{IoError{0, "chunk read failed"}}, nullptr};
    }
  }

  const std::shared_ptr<ChunkSource> source_;
  SerialWorker<Job> worker_;  // last, so stopped and joined before the rest goes
};

// What the chunk tasks of one upload share. Owned jointly by the upload and its tasks, because an
// aborted task is destroyed on the runtime's thread after the upload has returned.
struct UploadShared {
  UploadShared(std::size_t permits, std::shared_ptr<ChunkSource> s, Transport& t)
      : permits(permits), reader(std::move(s)), transport(t) {}
  Semaphore permits;
  ChunkReadThread reader;
  Transport& transport;
  std::atomic<uint64_t> bytes_sent{0};
};

ClientError net_io(const StreamError& e) { return ClientError::from_net(NetError::from_stream(e)); }

// Reads one chunk, sends it on a stream of its own and takes the server's acknowledgement. Everything
// it holds (buffer, stream) is released when it returns, before the caller lets go of its permit.
Task<ClientResult<void>> send_chunk(UploadShared& up, ChunkHash hash, uint64_t offset, uint64_t len) {
  ChunkRead read{std::vector<uint8_t>{}, nullptr};
  if (len <= kInlineRead) {
    // A small chunk is read here: a trip to the reading thread (started for it) costs more.
    read = up.reader.read_here(offset, len);
  } else {
    read = co_await wait_value(up.reader.read(offset, len));
  }
  // The chunk's progress report failed: the task ends abnormally, as the upload's contract says.
  if (read.progress_failed) std::rethrow_exception(read.progress_failed);
  if (!read.outcome) co_return Err{ClientError::local_io(read.outcome.error())};
  std::vector<uint8_t> data = std::move(read.outcome).value();
  auto opened = co_await up.transport.open_bi();
  if (!opened) co_return Err{ClientError::from_net(NetError::from_io(opened.error()))};
  BiStream stream = std::move(opened).value();
  const auto header = encode_chunk_header(hash, len);
  if (auto r = co_await stream.send->write_all(header); !r) co_return Err{net_io(r.error())};
  // The transport takes the buffer over rather than copying it, so a chunk in flight costs one
  // buffer, released once the transport is done with it.
  if (auto r = co_await stream.send->write_owned(std::move(data)); !r) co_return Err{net_io(r.error())};
  if (auto r = co_await stream.send->finish(); !r) co_return Err{net_io(r.error())};
  up.bytes_sent.fetch_add(len);
  auto reply = co_await recv_message(*stream.recv);
  if (!reply) co_return Err{ClientError::from_net(std::move(reply).error())};
  if (!reply.value()) co_return Err{ClientError::from_net(NetError::stream_closed())};
  const Message& m = *reply.value();
  if (auto* ack = std::get_if<ChunkAck>(&m); ack && ack->hash == hash) co_return ClientResult<void>{};
  if (auto* e = std::get_if<Error>(&m)) co_return Err{ClientError::server_error(e->code, e->message)};
  co_return Err{unexpected(m)};
}

Task<ClientResult<void>> upload_task(std::shared_ptr<UploadShared> up, ChunkHash hash, uint64_t offset,
                                     uint64_t len) {
  Semaphore::Permit permit = co_await up->permits.acquire();
  co_return co_await send_chunk(*up, hash, offset, len);
}

// One exchange whose answer must be of kind T.
template <class T>
Task<ClientResult<T>> expect(ControlChannel& control, Message request) {
  auto answer = co_await control.call(std::move(request));
  if (!answer) co_return Err{std::move(answer).error()};
  if (auto* ok = std::get_if<T>(&answer.value())) co_return std::move(*ok);
  co_return Err{unexpected(answer.value())};
}

int64_t clamp_time(int64_t secs) { return secs < 0 ? 0 : secs; }

// Files up to this size are read whole, once, into a buffer of their own size, hashed from it and
// sent from it. Hashing through the general path costs a chunk-sized (4 MiB) buffer per file: mapping
// it, faulting it in, unmapping it with every thread of the process told so; for a file of a few
// kilobytes that is most of the work of storing it.
constexpr uint64_t kSmallFile = 256 * 1024;

// The contents of a regular file of at most kSmallFile bytes, read from its start with the file
// position left at its end; nothing (and the position back at the start) for a larger file, or one
// that turns out larger than it said, which the general path then reads. Read errors are returned as
// they are; interrupted reads are retried.
Result<std::optional<std::vector<uint8_t>>, IoError> read_small_file(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || uint64_t(st.st_size) > kSmallFile) {
    return std::optional<std::vector<uint8_t>>{};
  }
  // One byte more than the size: a file that grew since fstat is not taken for its first bytes.
  std::vector<uint8_t> data(uint64_t(st.st_size) + 1);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::from_errno(errno)};
    }
    if (n == 0) break;
    got += size_t(n);
  }
  if (got == data.size()) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return Err{IoError::from_errno(errno)};
    return std::optional<std::vector<uint8_t>>{};
  }
  data.resize(got);
  return std::optional<std::vector<uint8_t>>{std::move(data)};
}

// The manifest the readers give for bytes shorter than a chunk: one chunk, or none when empty.
Manifest manifest_of_bytes(const std::string& key, int64_t mtime, std::span<const uint8_t> bytes) {
  Manifest m;
  m.key = key;
  m.mtime = mtime;
  m.size = bytes.size();
  if (!bytes.empty()) m.chunks.push_back(ChunkRef{zembo_core::hash_chunk(bytes), 0, bytes.size()});
  return m;
}

// Waits, when destroyed, until the frame that holds the promise of `ended` (as a parameter) is gone:
// destroying that promise makes the future ready. Not on the executor's own thread, which is the one
// that has to destroy the frame.
class AwaitFrameEnd {
 public:
  AwaitFrameEnd(std::future<void> ended, Executor& ex) : ended_(std::move(ended)), ex_(ex) {}
  AwaitFrameEnd(const AwaitFrameEnd&) = delete;
  AwaitFrameEnd& operator=(const AwaitFrameEnd&) = delete;
  ~AwaitFrameEnd() {
    if (!ex_.runs_here()) ended_.wait();
  }

 private:
  std::future<void> ended_;
  Executor& ex_;
};

// Whether an upload ends with its commit, or stops once its chunks are sent (a file sent ahead).
enum class Commit { yes, no };

Task<ClientResult<PutOutcome>> put_here(ClientLink link, Manifest manifest, std::shared_ptr<ChunkSource> source,
                                        Commit commit, std::promise<void> frame_end);

// put(), or with Commit::no everything of it but the commit, run on the transport's thread.
Task<ClientResult<PutOutcome>> put_on_transport(ClientLink link, Manifest manifest, std::shared_ptr<ChunkSource> source,
                                                Commit commit) {
  Executor& ex = link.transport.executor();
  if (ex.runs_here()) {
    co_return co_await put_here(link, std::move(manifest), std::move(source), commit, std::promise<void>{});
  }
  // Every step of the upload completes on the transport's thread: run there, the upload wakes its
  // caller once, with the outcome, rather than after the announcement, after the chunks and after
  // the commit. An upload abandoned by its caller is aborted on that thread, and the caller lets go
  // only once it is gone, since it uses the connection to its end (the control stream's lock, the
  // close of a connection left out of step).
  std::promise<void> frame_end;
  AwaitFrameEnd await_end(frame_end.get_future(), ex);
  TaskSet<ClientResult<PutOutcome>> upload(ex);  // after await_end: aborts the upload before the wait
  upload.spawn(put_here(link, std::move(manifest), std::move(source), commit, std::move(frame_end)));
  auto outcome = co_await upload.join_next();
  if (!outcome) co_return Err{ClientError::protocol_violation("upload task: vanished")};
  if (outcome->index() == 1) {
    co_return Err{ClientError::protocol_violation("upload task: " + std::get<1>(std::move(*outcome)))};
  }
  co_return std::get<0>(std::move(*outcome));
}

}  // namespace

Task<ClientResult<PutOutcome>> put(ClientLink link, Manifest manifest, std::shared_ptr<ChunkSource> source) {
  return put_on_transport(link, std::move(manifest), std::move(source), Commit::yes);
}

namespace {

// The upload itself, on the thread that polls it.
Task<ClientResult<PutOutcome>> put_here(ClientLink link, Manifest manifest, std::shared_ptr<ChunkSource> source,
                                        Commit commit, std::promise<void> frame_end) {
  (void)frame_end;
  const std::string key = manifest.key;
  Message want_request = PutManifest{manifest};
  auto want = co_await expect<Want>(link.control, std::move(want_request));
  if (!want) co_return Err{std::move(want).error()};

  // A digest that occurs more than once points at its last chunk; the bytes are the same.
  std::unordered_map<ChunkHash, std::pair<uint64_t, uint64_t>> wanted;
  for (const ChunkRef& c : manifest.chunks) wanted[c.hash] = {c.offset, c.len};

  auto shared = std::make_shared<UploadShared>(std::max<uint16_t>(link.parallelism, 1), std::move(source),
                                               link.transport);
  TaskSet<ClientResult<void>> tasks(link.transport.executor());
  for (const ChunkHash& h : want->hashes) {
    auto it = wanted.find(h);
    if (it == wanted.end()) co_return Err{ClientError::protocol_violation("server wants unknown " + h.to_hex())};
    tasks.spawn(upload_task(shared, h, it->second.first, it->second.second));
  }
  while (true) {
    auto next = co_await tasks.join_next();
    if (!next) break;
    if (next->index() == 1) {
      co_return Err{ClientError::protocol_violation("upload task: " + std::get<1>(std::move(*next)))};
    }
    auto& r = std::get<0>(*next);
    if (!r) co_return Err{std::move(r).error()};
  }

  if (commit == Commit::no) co_return PutOutcome{DurabilityClass::Cached, shared->bytes_sent.load(), want->hashes.size()};
  Message ack_request = CommitManifest{key, DurabilityClass::Cached};
  auto ack = co_await expect<Ack>(link.control, std::move(ack_request));
  if (!ack) co_return Err{std::move(ack).error()};
  co_return PutOutcome{ack->durabilityClass, shared->bytes_sent.load(), want->hashes.size()};
}

}  // namespace

Task<ClientResult<PutSummary>> put_file(ClientLink link, std::string path, std::string key, ProgressFn progress,
                                        AheadAnnouncements* ahead) {
  // Closed before anything else, so that a sending ahead that has not begun by now never begins.
  struct Reopen {
    AheadAnnouncements* ahead;
    const std::string& key;
    ~Reopen() {
      if (ahead) ahead->reopen(key);
    }
  } reopen{ahead, key};
  if (ahead) ahead->close(key);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return Err{ClientError::local_io_errno(errno)};
  // Owned here until FileSource takes it.
  zembo_core::UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) co_return Err{ClientError::local_io_errno(errno)};
  const int64_t mtime = clamp_time(st.st_mtim.tv_sec);
  auto small = read_small_file(fd, st);
  if (!small) co_return Err{ClientError::local_io(small.error())};
  Result<Manifest, IoError> manifest = Manifest{};
  if (small->has_value()) {
    manifest = manifest_of_bytes(key, mtime, **small);
  } else {
    // The whole file is read from its start once now; a larger read-ahead helps a file not yet cached.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    zembo_core::FdReader reader(fd);
    // Read on this thread, hashed on a few: a single core's SHA-256 would bound every upload of a
    // cached file. The manifest is the one the sequential form gives.
    manifest = zembo_core::manifest_from_parallel_reader(key, mtime, reader);
  }
  if (!manifest) co_return Err{ClientError::local_io(manifest.error())};
  if (ahead) {
    // The chunks sent ahead are on the server once the sending ends; its record is of no use after.
    co_await ahead->settled(key);
    ahead->forget(key);
  }
  const uint64_t size = manifest->size;
  const auto chunks_total = static_cast<uint32_t>(manifest->chunks.size());
  auto source = std::make_shared<FileSource>(progress, size, closer.release(),
                                             small->has_value() ? std::move(**small) : std::vector<uint8_t>{});
  auto outcome = co_await put(link, std::move(manifest).value(), source);
  if (!outcome) co_return Err{std::move(outcome).error()};
  source->finish();
  co_return PutSummary{size, outcome->bytes_sent, chunks_total, static_cast<uint32_t>(outcome->chunks_sent),
                       std::string(zembo_core::to_text(outcome->durabilityClass))};
}

// ---- upload ahead ----

std::vector<ChunkRef> AheadAnnouncements::take(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return {};
  std::vector<ChunkRef> chunks = std::move(it->second);
  by_key_.erase(it);
  return chunks;
}

void AheadAnnouncements::keep(const std::string& key, std::vector<ChunkRef> chunks) {
  std::lock_guard lock(mu_);
  by_key_[key] = std::move(chunks);
}

void AheadAnnouncements::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  by_key_.erase(key);
}

bool AheadAnnouncements::begin(const std::string& key) {
  std::lock_guard lock(mu_);
  Flight& f = flights_[key];
  if (f.closed > 0) {
    dropIdleLocked(key);
    return false;
  }
  ++f.running;
  return true;
}

void AheadAnnouncements::end(const std::string& key) {
  std::vector<std::shared_ptr<Completion>> woken;
  {
    std::lock_guard lock(mu_);
    Flight& f = flights_[key];
    if (--f.running == 0) woken.swap(f.waiters);
    dropIdleLocked(key);
  }
  for (auto& w : woken) w->complete();
}

void AheadAnnouncements::close(const std::string& key) {
  std::lock_guard lock(mu_);
  ++flights_[key].closed;
}

void AheadAnnouncements::reopen(const std::string& key) {
  std::lock_guard lock(mu_);
  --flights_[key].closed;
  dropIdleLocked(key);
}

Task<void> AheadAnnouncements::settled(std::string key) {
  for (;;) {
    auto waiter = std::make_shared<Completion>();
    {
      std::lock_guard lock(mu_);
      auto it = flights_.find(key);
      if (it == flights_.end() || it->second.running == 0) co_return;
      it->second.waiters.push_back(waiter);
    }
    co_await wait_for(waiter);
  }
}

void AheadAnnouncements::dropIdleLocked(const std::string& key) {
  auto it = flights_.find(key);
  if (it != flights_.end() && it->second.running == 0 && it->second.closed == 0 && it->second.waiters.empty()) {
    flights_.erase(it);
  }
}

namespace {

// The bytes [offset, end) of a file, read by position (the descriptor's position is left alone).
class RangeReader : public zembo_core::Reader {
 public:
  RangeReader(int fd, uint64_t offset, uint64_t end) : fd_(fd), at_(offset), end_(end) {}
  Result<size_t, IoError> read(std::span<uint8_t> buf) override {
    const uint64_t want = std::min<uint64_t>(buf.size(), end_ - at_);
    if (want == 0) return size_t{0};
    while (true) {
      ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(at_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err{IoError::from_errno(errno)};
      at_ += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  uint64_t at_;
  const uint64_t end_;
};

}  // namespace

Task<ClientResult<uint64_t>> upload_ahead(ClientLink link, AheadAnnouncements& announced, std::string path,
                                          std::string key, uint64_t length) {
  if (length == 0 || length % zembo_core::CHUNK_SIZE != 0) {
    co_return Err{ClientError::local_io(IoError{0, "length to send ahead is not a whole number of chunks"})};
  }
  // An upload of key under way announces after this would begin: this would then replace its
  // announcement before its commit.
  if (!announced.begin(key)) {
    co_return Err{ClientError::local_io(IoError{0, "an upload of this key is under way"})};
  }
  struct End {
    AheadAnnouncements& announced;
    const std::string& key;
    ~End() { announced.end(key); }
  } end{announced, key};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return Err{ClientError::local_io_errno(errno)};
  zembo_core::UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) co_return Err{ClientError::local_io_errno(errno)};

  std::vector<ChunkRef> chunks = announced.take(key);
  uint64_t from = chunks.size() * zembo_core::CHUNK_SIZE;
  if (from >= length) {
    // Not beyond what was sent ahead: a file written anew, whose earlier digests say nothing of it.
    chunks.clear();
    from = 0;
  }
  // Only the new part is read and hashed; the part before it was hashed by the calls before. In the
  // background: the file is still being written, and hashing at the writer's priority took the
  // processors from the writing (a gigabyte copied into the folder took 2.76 s instead of 2.46 s).
  RangeReader reader(fd, from, length);
  auto part = zembo_core::manifest_in_background(key, 0, reader);
  if (!part) co_return Err{ClientError::local_io(part.error())};
  if (part->size != length - from) co_return Err{ClientError::local_io(IoError{0, "failed to fill whole buffer"})};
  for (ChunkRef c : part->chunks) {
    c.offset += from;
    chunks.push_back(c);
  }

  Manifest manifest;
  manifest.key = key;
  manifest.size = length;
  manifest.mtime = clamp_time(st.st_mtim.tv_sec);
  manifest.chunks = chunks;
  auto source = std::make_shared<FileSource>(nullptr, length, closer.release());
  auto outcome = co_await put_on_transport(link, std::move(manifest), std::move(source), Commit::no);
  if (!outcome) co_return Err{std::move(outcome).error()};
  // Kept only once announced: after a failure the next call announces its prefix from the start.
  announced.keep(key, std::move(chunks));
  co_return outcome->bytes_sent;
}

Task<ClientResult<void>> create_folder(ControlChannel& control, std::string path) {
  std::string key = std::move(path);
  if (key.empty() || key.back() != '/') key += '/';
  Manifest m;
  m.version = 0;
  m.key = key;
  m.size = 0;
  m.mtime = clamp_time(static_cast<int64_t>(std::time(nullptr)));
  m.chunks = zembo_core::chunks_from_bytes({});
  // Whatever the server lists as wanted, a folder marker has no chunks to send.
  Message want_request = PutManifest{std::move(m)};
  auto want = co_await expect<Want>(control, std::move(want_request));
  if (!want) co_return Err{std::move(want).error()};
  Message ack_request = CommitManifest{key, DurabilityClass::Cached};
  auto ack = co_await expect<Ack>(control, std::move(ack_request));
  if (!ack) co_return Err{std::move(ack).error()};
  co_return ClientResult<void>{};
}

// ---- download ----

namespace {

// A chunk's data is read in pieces of this size and each piece hashed as soon as it is in, so the
// digest is ready moments after the last byte rather than a whole chunk's hashing later.
constexpr std::size_t kDownloadPiece = 512 * 1024;

// Chunk streams asked for ahead of the one being read. The next chunk's request is out while this
// one arrives, so its round trip and the server's time to its first byte (a wake-up of each thread on
// the way, on a busy machine several milliseconds) overlap this chunk's transfer instead of following
// it. The server sends the older stream's data first, so the next answer comes behind this one. An
// answer waiting unread holds no connection credit (the transport returns that as bytes arrive and
// only its stream's window bounds it), so downloads side by side on one connection cannot starve
// each other.
// Beyond a local path (kLocalPathRttNs) the request goes as the current chunk's header arrives.
// Asked for only as its last piece was read, it came too late wherever a round trip carries more
// than that piece: at 100 Mbit/s behind a 40 ms path every chunk left the link idle while the
// sender's congestion control, refilling it after each pause, overran the bottleneck's queue (0.8 of
// the link with a tenth of the packets dropped; 0.91 with under 1 % asked at the header). On a local
// path the last piece still covers the round trip, and asked for then the next answer mostly arrives
// once it is read, straight into the reader's buffer rather than through the transport's: some 5 %
// faster there.
constexpr std::size_t kChunksAhead = 1;

// The receiving end of a download: takes the verified chunks in manifest order.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // A buffer for the next chunk (its contents are overwritten). May wait for an earlier chunk to be
  // done with, which bounds how many chunk buffers exist; fails with an earlier chunk's error.
  virtual Task<ClientResult<std::vector<uint8_t>>> buffer() = 0;
  // A verified chunk, its buffer handed over. An error ends the download.
  virtual Task<ClientResult<void>> take(const ChunkRef& ref, std::vector<uint8_t> data) = 0;
  // After the last chunk: returns once every chunk taken is done with, or with the first error.
  virtual Task<ClientResult<void>> finish() = 0;
};

// The sink of get(): the caller's writer, called at once; one buffer serves every chunk.
class WriterSink : public ChunkSink {
 public:
  explicit WriterSink(ChunkWriter writer) : writer_(std::move(writer)) {}
  Task<ClientResult<std::vector<uint8_t>>> buffer() override { co_return std::move(spare_); }
  Task<ClientResult<void>> take(const ChunkRef& ref, std::vector<uint8_t> data) override {
    auto w = writer_(ref, data);
    spare_ = std::move(data);
    co_return w;
  }
  Task<ClientResult<void>> finish() override { co_return ClientResult<void>{}; }

 private:
  ChunkWriter writer_;
  std::vector<uint8_t> spare_;
};

// One chunk stream whose request has been sent, or why it could not be: kept until the chunk's turn,
// so that errors come in manifest order.
using Requested = ClientResult<BiStream>;

Task<Requested> request_chunk(Transport& transport, ChunkHash hash) {
  auto opened = co_await transport.open_bi();
  if (!opened) co_return Err{ClientError::from_net(NetError::from_io(opened.error()))};
  BiStream stream = std::move(opened).value();
  const Message request = ChunkGet{hash};
  if (auto r = co_await send_message(*stream.send, request); !r) co_return Err{ClientError::from_net(std::move(r).error())};
  if (auto r = co_await stream.send->finish(); !r) co_return Err{net_io(r.error())};
  co_return std::move(stream);
}

// Reads the chunk ref from its stream into data (resized to ref.len) and checks it. ask_ahead runs
// once its header has passed: at once when ask_at_header, otherwise before the last piece of its
// data is read.
Task<ClientResult<void>> receive_chunk(BiStream& stream, const ChunkRef& ref, std::vector<uint8_t>& data,
                                       zembo_core::ChunkHasher& hasher, bool ask_at_header,
                                       const std::function<Task<void>()>& ask_ahead) {
  // The answer is raw: a header, then the data. Whatever comes first is read as the header.
  std::array<uint8_t, CHUNK_HEADER_LEN> header{};
  if (auto r = co_await stream.recv->read_exact(header); !r) co_return Err{net_io(r.error())};
  auto decoded = decode_chunk_header(header);
  if (!decoded) co_return Err{ClientError::from_net(NetError::from_wire(decoded.error()))};
  // Checked before anything is allocated or read: the manifest bounds what the server may send.
  if (decoded->first != ref.hash || decoded->second != ref.len) {
    co_return Err{ClientError::chunk_verification(ref.hash)};
  }
  if (ask_at_header) co_await ask_ahead();
  if (data.size() != ref.len) data.resize(ref.len);
  for (std::size_t at = 0;; at += kDownloadPiece) {
    const auto piece = std::span<uint8_t>(data).subspan(at, std::min<std::size_t>(kDownloadPiece, ref.len - at));
    const bool last = at + piece.size() == ref.len;
    if (last && !ask_at_header) co_await ask_ahead();
    if (piece.empty()) break;  // a chunk without data
    if (auto r = co_await stream.recv->read_exact(piece); !r) {
      StreamError e = r.error();
      // Counted over the whole chunk, as one read of it would have.
      if (e.kind == StreamError::Kind::FinishedEarly) e.value += at;
      co_return Err{net_io(e)};
    }
    hasher.update(piece);
    if (last) break;
  }
  if (hasher.finish() != ref.hash) co_return Err{ClientError::chunk_verification(ref.hash)};
  co_return ClientResult<void>{};
}

// Fetches the manifest of key, checks it and hands every chunk, verified, to sink in manifest order.
Task<ClientResult<Manifest>> fetch(ClientLink link, std::string key, ChunkSink& sink) {
  Message got_request = GetManifest{std::move(key)};
  auto got = co_await expect<ManifestOk>(link.control, std::move(got_request));
  if (!got) co_return Err{std::move(got).error()};
  Manifest manifest = std::move(got->manifest);
  if (auto c = zembo_core::check_manifest(manifest); !c) {
    co_return Err{ClientError::protocol_violation("invalid manifest from server: " + c.error().to_string())};
  }
  const auto& chunks = manifest.chunks;
  std::deque<Requested> requested;  // the streams of chunks next .. next + requested.size() - 1
  std::size_t asked = 0, next = 0;
  // Asks for the chunks up to last that are not asked for yet, in order.
  auto ask_up_to = [&](std::size_t last) -> Task<void> {
    while (asked < chunks.size() && asked <= last) {
      requested.push_back(co_await request_chunk(link.transport, chunks[asked].hash));
      ++asked;
    }
  };
  // The next chunks are asked for while the current one arrives (see kChunksAhead).
  const std::function<Task<void>()> ask_ahead = [&]() { return ask_up_to(next + kChunksAhead); };
  zembo_core::ChunkHasher hasher;
  for (; next < chunks.size(); ++next) {
    co_await ask_up_to(next);
    auto buffer = co_await sink.buffer();
    if (!buffer) co_return Err{std::move(buffer).error()};
    std::vector<uint8_t> data = std::move(buffer).value();
    ClientResult<void> received{};
    {
      // Both sides of the stream go before the chunk is handed on.
      Requested stream = std::move(requested.front());
      requested.pop_front();
      if (!stream) {
        received = Err{std::move(stream).error()};
      } else {
        // Nothing reaches the sink before its digest is checked: a mismatch leaves the chunk unwritten.
        const bool at_header = link.transport.smoothed_rtt_ns() >= kLocalPathRttNs;
        received = co_await receive_chunk(*stream, chunks[next], data, hasher, at_header, ask_ahead);
      }
    }
    if (!received) {
      // As if the chunks went one at a time: those before this one are written and reported first,
      // and a failure among them is the one that counts.
      if (auto r = co_await sink.finish(); !r) co_return Err{std::move(r).error()};
      co_return Err{std::move(received).error()};
    }
    if (auto r = co_await sink.take(chunks[next], std::move(data)); !r) co_return Err{std::move(r).error()};
  }
  if (auto r = co_await sink.finish(); !r) co_return Err{std::move(r).error()};
  co_return std::move(manifest);
}

}  // namespace

Task<ClientResult<Manifest>> get(ClientLink link, std::string key, ChunkWriter writer) {
  WriterSink sink(std::move(writer));
  co_return co_await fetch(link, std::move(key), sink);
}

namespace {

// The suffix of a partial download's name, which is "." + the destination's name + ".zembo-" + hex
// digits + this.
constexpr std::string_view kPartSuffix = ".part";

// The file a download writes into: created beside the destination under a unique hidden name, and
// either renamed over the destination (commit) or removed, also when the download is abandoned. It
// is locked (flock) while open, so that the download of the same destination that follows a killed
// process can tell the files left behind from those of downloads under way.
class TempFile {
 public:
  // Fails, leaving nothing behind, where opening dest for writing would fail: a missing or
  // unwritable folder, a destination that is a folder or is not writable.
  ClientResult<void> create(const std::string& dest) {
    if (dest.empty()) return Err{ClientError::local_io_errno(ENOENT)};
    const auto slash = dest.rfind('/');
    const std::string base = slash == std::string::npos ? dest : dest.substr(slash + 1);
    if (base.empty()) return Err{ClientError::local_io_errno(EISDIR)};
    struct stat st {};
    if (::stat(dest.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Err{ClientError::local_io_errno(EISDIR)};
      if (::access(dest.c_str(), W_OK) != 0) return Err{ClientError::local_io_errno(errno)};
      if (S_ISREG(st.st_mode)) {
        replaces_ = true;
        keep_mode_ = st.st_mode & 07777;
      }
    }
    // Room for the suffix within the usual 255-byte name limit.
    const std::string prefix = "." + base.substr(0, 200) + ".zembo-";
    remove_abandoned(slash == std::string::npos ? "." : dest.substr(0, slash + 1), prefix);
    auto file = zembo_core::TempFile::create(dest, prefix, kPartSuffix, 0666);
    if (!file) return Err{ClientError::local_io_errno(file.error().code)};
    file_.emplace(std::move(file).value());
    // Held until the file is closed: it tells a later download of dest that this one is alive.
    (void)::flock(file_->fd(), LOCK_EX | LOCK_NB);
    // The replaced file's permissions carry over, as they would if it had been overwritten.
    if (replaces_) (void)::fchmod(file_->fd(), keep_mode_);
    return {};
  }

  // Removes the partial downloads that an earlier download of the same destination left in dir when
  // its process died (a process that ends normally removes its own): files named prefix, hex digits
  // and kPartSuffix whose lock nobody holds. One written to within the last minute stays: a download
  // that has just created its file may not have locked it yet. Failures are ignored; the next
  // download tries again.
  static void remove_abandoned(const std::string& dir, const std::string& prefix) {
    zembo_core::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) return;
    DIR* d = ::fdopendir(::dup(dfd.get()));
    if (!d) return;
    std::vector<std::string> candidates;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.size() <= prefix.size() + kPartSuffix.size() || !name.starts_with(prefix) ||
          !name.ends_with(kPartSuffix)) {
        continue;
      }
      const auto middle = name.substr(prefix.size(), name.size() - prefix.size() - kPartSuffix.size());
      if (std::all_of(middle.begin(), middle.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        candidates.emplace_back(name);
    }
    ::closedir(d);
    const auto now = std::chrono::system_clock::now();
    for (const std::string& name : candidates) {
      zembo_core::UniqueFd fd(::openat(dfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st {};
      if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
      if (now - written < std::chrono::minutes(1)) continue;
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a download under way holds it
      // Still the file that was locked, not one put under its name since.
      struct stat named {};
      if (::fstatat(dfd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
          named.st_ino == st.st_ino) {
        (void)::unlinkat(dfd.get(), name.c_str(), 0);
      }
    }
  }

  // Writes into dest itself, an existing regular file of the caller's (a symbolic link is not
  // followed): no temporary file, no rename, and what was written stays when the download fails.
  ClientResult<void> open_in_place(const std::string& dest) {
    zembo_core::UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return Err{ClientError::local_io_errno(errno == ELOOP ? EINVAL : errno)};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Err{ClientError::local_io_errno(errno)};
    if (!S_ISREG(st.st_mode)) return Err{ClientError::local_io_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)};
    in_place_ = std::move(fd);
    return {};
  }

  // Sets the length of a file written in place.
  ClientResult<void> finish_in_place(uint64_t size) {
    if (::ftruncate(in_place_.get(), static_cast<off_t>(size)) != 0) return Err{ClientError::local_io_errno(errno)};
    return {};
  }

  // Reserves size bytes of disk for the file at once: the file system then places it in one go rather
  // than block by block behind each write. Only a hint: where it fails, the writes allocate; the
  // commit sets the real length.
  // Sizes that would take more than half the free space are left alone: the size is the server's word,
  // and a reservation that fails midway holds what it got until the download ends.
  void reserve(uint64_t size) {
    struct statvfs vfs {};
    const int fd = file_ ? file_->fd() : in_place_.get();
    if (size == 0 || ::fstatvfs(fd, &vfs) != 0) return;
    if (size > uint64_t(vfs.f_bavail) * vfs.f_frsize / 2) return;
    (void)::fallocate(fd, 0, 0, static_cast<off_t>(size));
  }

  // Any thread; writes at distinct offsets may overlap.
  zembo_core::FileResult<void> write_at(std::span<const uint8_t> data, uint64_t offset) {
    if (file_) return file_->write_at(data, offset);
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = ::pwrite(in_place_.get(), data.data() + done, data.size() - done,
                                 static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err{zembo_core::FileError{"write", {}, errno}};
      done += static_cast<size_t>(n);
    }
    return {};
  }

  // Sets the length, then puts the file in place of dest.
  ClientResult<void> commit(const std::string& dest, uint64_t size) {
    if (::ftruncate(file_->fd(), static_cast<off_t>(size)) != 0) return Err{ClientError::local_io_errno(errno)};
    // An existing file's content is only given up once the new one is safely on disk.
    const auto durability = replaces_ ? zembo_core::Durability::contents : zembo_core::Durability::cached;
    if (auto r = file_->commit(dest, durability); !r) return Err{ClientError::local_io_errno(r.error().code)};
    return {};
  }

 private:
  std::optional<zembo_core::TempFile> file_;
  zembo_core::UniqueFd in_place_;  // instead of file_, for a download in place
  bool replaces_ = false;
  mode_t keep_mode_ = 0;
};

// Writes a download's chunks into its file on a thread of its own, so that copying a chunk into the
// page cache (as slow as receiving it, on a busy machine) overlaps the receiving of the next one.
// At most kWritesInFlight chunks wait for or undergo their write; each one's progress is reported on
// the polling thread, in manifest order, once it is written. Destroying the sink drops the writes
// not yet begun and waits for the one under way, so the file can go right after.
class FileSink : public ChunkSink {
 public:
  FileSink(TempFile& file, ProgressFn progress, uint64_t total)
      : file_(file), progress_(std::move(progress)), total_(total), worker_([this](Job& job) {
          auto r = file_.write_at(job.data, job.offset);
          if (r) {
            job.done->set(std::move(job.data));
          } else {
            job.done->set(Err{r.error().code});
          }
        }) {}

  Task<ClientResult<std::vector<uint8_t>>> buffer() override {
    while (writes_.size() >= kWritesInFlight || (!writes_.empty() && writes_.front().done->done())) {
      if (auto r = co_await reap(); !r) co_return Err{std::move(r).error()};
    }
    if (spare_.empty()) co_return std::vector<uint8_t>{};
    auto b = std::move(spare_.back());
    spare_.pop_back();
    co_return std::move(b);
  }

  Task<ClientResult<void>> take(const ChunkRef& ref, std::vector<uint8_t> data) override {
    auto done = std::make_shared<Pending<Written>>();
    writes_.push_back(Write{ref.len, done});
    worker_.post(Job{ref.offset, std::move(data), std::move(done)});
    co_return ClientResult<void>{};
  }

  Task<ClientResult<void>> finish() override {
    while (!writes_.empty()) {
      if (auto r = co_await reap(); !r) co_return Err{std::move(r).error()};
    }
    co_return ClientResult<void>{};
  }

 private:
  static constexpr std::size_t kWritesInFlight = 2;
  // The buffer back, or why the write failed.
  using Written = Result<std::vector<uint8_t>, int>;
  struct Job {
    uint64_t offset;
    std::vector<uint8_t> data;
    std::shared_ptr<Pending<Written>> done;
  };
  struct Write {
    uint64_t len;
    std::shared_ptr<Pending<Written>> done;
  };

  // Waits for the oldest write, reports it and keeps its buffer.
  Task<ClientResult<void>> reap() {
    Write w = std::move(writes_.front());
    writes_.pop_front();
    Written r = co_await wait_value(std::move(w.done));
    if (!r) co_return Err{ClientError::local_io_errno(r.error())};
    spare_.push_back(std::move(r).value());
    done_ += w.len;
    if (progress_) {
      progress_(std::min(done_, total_), total_);
      // The report may have abandoned the download (its caller freed the operation from inside it).
      // Handing the poller back control lets that take effect here, before later writes finish and the
      // file is committed: an abandoned download leaves no file behind.
      co_await yield_now();
    }
    co_return ClientResult<void>{};
  }

  TempFile& file_;
  const ProgressFn progress_;
  const uint64_t total_;
  uint64_t done_ = 0;
  std::deque<Write> writes_;               // in manifest order; polling thread only
  std::vector<std::vector<uint8_t>> spare_;  // buffers whose writes are done
  SerialWorker<Job> worker_;  // last, so stopped and joined before the rest goes
};

// Fetches key into file, reserved for total bytes; the object's size. The sink is gone, its writes
// finished or dropped, before this returns, so that the file can be committed or removed.
Task<ClientResult<uint64_t>> fill(ClientLink link, std::string key, TempFile& file, const ProgressFn& progress,
                                  uint64_t total) {
  file.reserve(total);
  FileSink sink(file, progress, total);
  auto manifest = co_await fetch(link, std::move(key), sink);
  if (!manifest) co_return Err{std::move(manifest).error()};
  co_return manifest->size;
}

}  // namespace

Task<ClientResult<uint64_t>> get_file(ClientLink link, std::string key, std::string dest, ProgressFn progress) {
  auto st = co_await stat(link.control, key);
  if (!st) co_return Err{std::move(st).error()};
  const uint64_t total = st->size;
  // A destination that is a symbolic link is written through, as opening it would: the file it
  // points at is replaced, the link stays.
  if (char* resolved = ::realpath(dest.c_str(), nullptr)) {
    struct stat lst {};
    if (::lstat(dest.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) dest = resolved;
    ::free(resolved);
  }
  TempFile file;
  if (auto r = file.create(dest); !r) co_return Err{std::move(r).error()};
  auto filled = co_await fill(link, std::move(key), file, progress, total);
  if (!filled) co_return Err{std::move(filled).error()};
  const uint64_t size = *filled;
  // The poller's turn before the file replaces dest: a download given up meanwhile (from its last
  // report, or from another thread while this step ran) is dropped here, and its file with it.
  co_await yield_now();
  if (auto r = file.commit(dest, size); !r) co_return Err{std::move(r).error()};
  if (progress) progress(size, size);
  co_return size;
}

Task<ClientResult<uint64_t>> get_file_in_place(ClientLink link, std::string key, std::string dest,
                                               ProgressFn progress) {
  auto st = co_await stat(link.control, key);
  if (!st) co_return Err{std::move(st).error()};
  const uint64_t total = st->size;
  TempFile file;
  if (auto r = file.open_in_place(dest); !r) co_return Err{std::move(r).error()};
  auto filled = co_await fill(link, std::move(key), file, progress, total);
  if (!filled) co_return Err{std::move(filled).error()};
  const uint64_t size = *filled;
  if (auto r = file.finish_in_place(size); !r) co_return Err{std::move(r).error()};
  if (progress) progress(size, size);
  co_return size;
}

// ---- rename ----

Task<ClientResult<void>> rename(ControlChannel& control, std::string from, std::string to) {
  // The last step would delete what the commit just stored under the same key.
  if (from == to) co_return ClientResult<void>{};
  Message got_request = GetManifest{from};
  auto got = co_await expect<ManifestOk>(control, std::move(got_request));
  if (!got) co_return Err{std::move(got).error()};
  Manifest m = std::move(got->manifest);
  m.key = to;
  Message want_request = PutManifest{std::move(m)};
  auto want = co_await expect<Want>(control, std::move(want_request));
  if (!want) co_return Err{std::move(want).error()};
  if (!want->hashes.empty()) {
    co_return Err{ClientError::protocol_violation("server lost chunks mid-rename (I4 would refuse the commit)")};
  }
  Message ack_request = CommitManifest{to, DurabilityClass::Cached};
  auto ack = co_await expect<Ack>(control, std::move(ack_request));
  if (!ack) co_return Err{std::move(ack).error()};
  co_return co_await deleteKey(control, std::move(from));
}

}  // namespace zembo_proto
