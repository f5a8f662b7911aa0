// An in-memory peer for tests of the request layer: a Transport whose streams are memory pipes, and
// a small content-addressed store on the other end that answers like a server, with hooks that let a
// test script any answer and a Fault it plays as the peer over QUIC does. The server side runs on a thread of its own, chunk tasks
// of uploads on another, like the runtime thread of a real connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/chunk.h"
#include "core/manifest.h"
#include "async/channel.h"
#include "proto/control.h"
#include "proto/message.h"
#include "proto/requests.h"
#include "proto/testing/fault.h"
#include "proto/testing/scratch.h"
#include "proto/testing/store.h"
#include "async/spawn.h"

namespace zembo_proto::testing {

// Runs posted work in order on a thread of its own. shutdown() (or the destructor) runs what is
// still queued, including work queued meanwhile, then joins; work posted after that is dropped.
class WorkerExecutor : public Executor {
 public:
  WorkerExecutor();
  ~WorkerExecutor() override;
  void post(std::function<void()> fn) override;
  bool runs_here() const override { return std::this_thread::get_id() == thread_.get_id(); }
  void shutdown();

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  bool joined_ = false;
  std::thread thread_;
};

// One step of a scripted answer on a stream.
struct Step {
  enum class Kind { Send, Raw, Finish, Wait };
  Kind kind = Kind::Send;
  std::optional<Message> message;        // Send: written as one frame
  std::vector<uint8_t> raw;              // Raw: written as they are
  std::shared_ptr<Completion> gate;      // Wait: the step waits until the test completes it
};
using Script = std::vector<Step>;
Step send(Message m);
Step raw(std::vector<uint8_t> bytes);
Step finish();
Step wait(std::shared_ptr<Completion> gate);

// A Transport over memory pipes. Every stream the client opens is handed, server side, to on_stream
// on the server's executor. close() makes every later stream operation fail with "connection lost".
class MemoryTransport : public Transport {
 public:
  using OnStream = std::function<void(BiStream server_side)>;
  MemoryTransport(Executor& client_executor, OnStream on_stream);

  Task<zembo_core::Result<BiStream, std::string>> open_bi() override;
  Executor& executor() override { return executor_; }
  bool is_closed() const override { return closed_->load(); }
  void close(uint64_t app_error_code, std::string_view reason) override;

  // A connected pair of streams whose client halves fail once the transport is closed.
  std::pair<BiStream, BiStream> make_pair();
  std::optional<std::pair<uint64_t, std::string>> close_reason() const;
  int streams_opened() const { return opened_.load(); }

 private:
  Executor& executor_;
  OnStream on_stream_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> opened_{0};
  mutable std::mutex mu_;
  std::optional<std::pair<uint64_t, std::string>> reason_;
};

// The in-memory server. Its default answers follow the protocol: PutManifest -> Want of the missing
// digests (manifest order, each once), CommitManifest -> Ack (Error 409 while chunks are missing),
// GetManifest/Stat/DeleteManifest of a missing key -> Error 404 "no such key", List in pages of
// page_size with the last key as cursor, MakeLink, SelfRpc/AdminRpc -> a reply echoing the op.
// Chunks are verified before they are stored (Error 400 otherwise). Where a hook answers, the fault
// does not strike, except for the two cuts of the control stream.
class FakePeer {
 public:
  explicit FakePeer(uint16_t parallelism = 4);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  ClientLink link() { return ClientLink{*control_, *transport_, parallelism_}; }
  ControlChannel& control() { return *control_; }
  MemoryTransport& transport() { return *transport_; }

  // Hooks, set before the client starts; each returns a script to replace the default answer.
  std::function<std::optional<Script>(const Message& request)> on_control;
  // After an uploaded chunk's header and data were read.
  std::function<std::optional<Script>(const ChunkHash& hash)> on_chunk_upload;
  // After a ChunkGet was read; stored is null when the chunk is unknown.
  std::function<std::optional<Script>(const ChunkHash& hash, const std::vector<uint8_t>* stored)> on_chunk_get;

  std::size_t page_size = 1000;
  // When > 0, no upload is acknowledged before this many chunk uploads have arrived in full.
  int ack_barrier = 0;
  // The one way this peer breaks the protocol, where no hook answers instead, and how many events
  // of its kind are served correctly before it strikes on every later one.
  Fault fault = Fault::None;
  uint32_t fault_after = 0;
  DurabilityClass durability = DurabilityClass::Cached;  // in every ChunkAck, Ack and StatOk

  // Server state, for tests to prepare and inspect (not while a client operation runs).
  void put_object(const std::string& key, const std::vector<uint8_t>& content, int64_t mtime = 0);
  void put_chunk(const std::vector<uint8_t>& data);
  std::map<std::string, Manifest> committed() const;
  std::optional<std::vector<uint8_t>> object_bytes(const std::string& key) const;
  std::vector<Message> requests() const;  // control requests, in the order received
  std::vector<ChunkHash> uploaded() const;  // chunks received on upload streams, in arrival order
  std::vector<ChunkHash> requested() const;  // chunks asked for on download streams, in arrival order
  int max_concurrent_uploads() const;

 private:
  Task<bool> serve_control(BiStream s);
  Task<bool> serve_stream(BiStream s);
  Task<bool> serve_upload(BiStream& s, uint8_t first);
  Task<bool> serve_download(BiStream& s, uint8_t first);
  Script default_answer(const Message& request);
  bool strike(Fault f);  // mu_ held
  void spawn(Task<bool> t);

  uint16_t parallelism_;
  std::unique_ptr<WorkerExecutor> client_exec_;
  std::unique_ptr<WorkerExecutor> server_exec_;
  mutable std::mutex mu_;
  TestStore store_;
  std::vector<Message> requests_;
  std::vector<ChunkHash> uploaded_;
  std::vector<ChunkHash> requested_;
  uint32_t fault_events_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  int arrived_ = 0;
  std::vector<std::shared_ptr<Completion>> barrier_waiters_;
  std::mutex spawn_mu_;
  std::unique_ptr<TaskSet<bool>> server_tasks_;
  std::unique_ptr<MemoryTransport> transport_;
  std::unique_ptr<ControlChannel> control_;
};

// Polls every task on this thread until all have finished, sleeping while all wait.
template <class... T>
void drive_all(Task<T>&... tasks) {
  auto parker = std::make_shared<ThreadParker>();
  Waker w(parker);
  while (true) {
    bool all = true;
    ((all = tasks.poll(w) && all), ...);
    if (all) return;
    parker->park();
  }
}

}  // namespace zembo_proto::testing
