/*
 * Runs uploads and downloads against a FakePeer, whose scripts hold, replace or corrupt the answer
 * to a chosen control message or chunk stream, and checks the outcome through the requests the
 * peer saw, what it committed, the progress reported and the files left in a temporary folder.
 * block_on drives a task to its end. Tests of abandonment instead poll the task by hand with a
 * ThreadParker's waker and destroy it mid-transfer, then release the peer's held answers
 * afterwards. Chunk boundaries come from CHUNK_SIZE, which the expected texts fix at 4 MiB: a 9
 * MiB file has chunks of 4, 4 and 1 MiB.
 */
#include "proto/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/chunk.h"
#include "proto/testing/fake_peer.h"
#include "proto/testing/peer_under_test.h"
#include "proto/testing/recorders.h"
#include "proto/wire.h"

namespace zembo_proto {
namespace {

using testing::FakePeer;
using testing::Script;
using zembo_core::CHUNK_SIZE;
using zembo_core::ChunkRef;

// Sizes of test files in whole MiB, so that chunk boundaries fall where CHUNK_SIZE puts them.
constexpr uint64_t MiB = 1024 * 1024;

// Digests for hand-built manifests and for picking the chunk a script should fault, computed the
// same way as the chunking under test.
ChunkHash hash_of(const std::vector<uint8_t>& data) { return zembo_core::hash_chunk(data); }

// Copies [offset, offset + len) of v; the caller keeps the range within v, as nothing here checks
// it.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, uint64_t offset, uint64_t len) {
  return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(offset),
                              v.begin() + static_cast<std::ptrdiff_t>(offset + len));
}

// ---- upload ----

// At most `parallelism` chunks are read and in flight at once, and that many are: the server holds
// every acknowledgement until that many uploads have arrived together.
class UploadBoundedByPermits : public ::testing::TestWithParam<uint16_t> {};

TEST_P(UploadBoundedByPermits, ExactlyParallelismChunksInFlight) {
  const uint16_t parallelism = GetParam();
  FakePeer peer(parallelism);
  // The peer withholds every chunk acknowledgement until this many uploads are in flight together,
  // so the upload must actually reach the bound for the test to pass.
  peer.ack_barrier = parallelism;
  std::vector<uint8_t> content;
  Manifest m;
  m.key = "small-chunks";
  // Seven 10-byte pieces with distinct patterns, so their digests differ and all seven are wanted;
  // each offset is the content length before the piece, e.g. the fourth piece starts at 30.
  for (uint32_t i = 0; i < 7; ++i) {
    auto piece = testing::pattern_bytes(10, 100 + i);
    m.chunks.push_back(ChunkRef{hash_of(piece), content.size(), piece.size()});
    content.insert(content.end(), piece.begin(), piece.end());
  }
  m.size = content.size();
  auto r = block_on(put(peer.link(), m, std::make_shared<testing::RecordingSource>(content)));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->chunks_sent, 7u);
  // Equality checks both sides: never more than parallelism at once, and that many reached.
  EXPECT_EQ(peer.max_concurrent_uploads(), parallelism);
  EXPECT_EQ(peer.object_bytes("small-chunks"), content);
}

// Parallelism of 1 runs the chunks strictly one after another; 2 and 4 overlap them.
INSTANTIATE_TEST_SUITE_P(Permits, UploadBoundedByPermits, ::testing::Values(1, 2, 4));

TEST(Upload, AbandonedUploadAbortsItsChunkTasksAndCommitsNothing) {
  FakePeer peer(2);
  testing::TempDir dir;
  // Three chunks (4, 4 and 1 MiB), so several chunk tasks hold permits at once.
  testing::write_file(dir.file("f"), testing::pattern_bytes(9 * MiB, 20));
  auto gate = std::make_shared<Completion>();
  // Every chunk upload's reply is held until gate completes, keeping the tasks waiting.
  peer.on_chunk_upload = [&](const ChunkHash&) -> std::optional<Script> {
    return Script{testing::wait(gate), testing::finish()};
  };
  {
    auto parker = std::make_shared<ThreadParker>();
    auto task = put_file(peer.link(), dir.file("f"), "f", nullptr);
    // Polled (no thread to wake it here) until the server holds a chunk of it.
    while (peer.uploaded().empty()) {
      ASSERT_FALSE(task.poll(Waker(parker)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }  // dropped while chunk tasks hold permits and wait for replies
  // Released only after the task is gone, so any reply would reach aborted tasks; the checks below
  // show that no CommitManifest followed.
  gate->complete();
  EXPECT_EQ(testing::message_names(peer.requests()), (std::vector<std::string>{"PutManifest"}));
  EXPECT_TRUE(peer.committed().empty());
}

// An upload runs on the transport's executor; abandoned mid-exchange, it is gone by the time the
// abandoning returns: the control stream, out of step, has closed the connection, which may go at once.
TEST(Upload, AbandonedMidExchangeIsGoneWhenTheDropReturns) {
  auto gate = std::make_shared<Completion>();
  // Held in an optional so the peer can be destroyed while its script still waits on gate.
  std::optional<FakePeer> peer(std::in_place, 2);
  peer->on_control = [&](const Message& m) -> std::optional<Script> {
    // The PutManifest reply never comes until gate completes, leaving the upload mid-exchange.
    if (std::holds_alternative<PutManifest>(m)) return Script{testing::wait(gate)};
    return std::nullopt;
  };
  const auto content = testing::pattern_bytes(1000, 3);
  Manifest m;
  m.key = "f";
  m.size = content.size();
  m.chunks.push_back(ChunkRef{hash_of(content), 0, content.size()});
  {
    auto parker = std::make_shared<ThreadParker>();
    auto task = put(peer->link(), m, std::make_shared<testing::RecordingSource>(content));
    while (peer->requests().empty()) {
      ASSERT_FALSE(task.poll(Waker(parker)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Read straight after the drop: the connection must already have been closed with the
  // out-of-step code.
  auto reason = peer->transport().close_reason();
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->first, CONTROL_OUT_OF_STEP_CODE);
  // Destroyed before gate completes, so the held script is released with no peer behind it.
  peer.reset();
  gate->complete();
}

// A chunk stream answered with a message of another kind fails the upload; nothing is committed.
TEST(Upload, ChunkReplyOfAnotherKindFailsTheUploadBeforeTheCommit) {
  FakePeer peer(4);
  testing::TempDir dir;
  const auto content = testing::pattern_bytes(9 * MiB, 6);
  testing::write_file(dir.file("f"), content);
  // Only the second chunk is answered badly; the others succeed.
  const ChunkHash bad = hash_of(slice(content, CHUNK_SIZE, CHUNK_SIZE));
  peer.on_chunk_upload = [&](const ChunkHash& h) -> std::optional<Script> {
    // A Want on a chunk stream, where a chunk acknowledgement belongs.
    if (h == bad) return Script{testing::send(Want{{h}})};
    return std::nullopt;
  };
  auto r = block_on(put_file(peer.link(), dir.file("f"), "f", nullptr));
  ASSERT_FALSE(r.ok());
  // The expected text embeds the debug form of the very message sent.
  EXPECT_EQ(r.error().to_string(), "protocol violation: unexpected message: " + debug_string(Message(Want{{bad}})));
  EXPECT_EQ(testing::message_names(peer.requests()), (std::vector<std::string>{"PutManifest"}));
  EXPECT_TRUE(peer.committed().empty());
}

// Whatever a chunk source throws on the reading thread (a failed chunk-buffer allocation included)
// fails the upload as a local error instead of ending the process; nothing is committed.
TEST(Upload, ChunkSourceThatThrowsFailsTheUpload) {
  // A source whose read runs raise_; the empty vector is returned only if raise_ does not throw.
  class ThrowingSource : public ChunkSource {
   public:
    explicit ThrowingSource(std::function<void()> raise) : raise_(std::move(raise)) {}
    zembo_core::Result<std::vector<uint8_t>, zembo_core::IoError> read(uint64_t, uint64_t) override {
      raise_();
      return std::vector<uint8_t>{};
    }

   private:
    std::function<void()> raise_;
  };
  // Each kind of throw and its expected text: bad_alloc becomes the ENOMEM error (os error 12), a
  // std::exception adds its what(), and anything else gives the bare text.
  const struct {
    const char* name;
    std::function<void()> raise;
    std::string text;
  } cases[] = {
      {"allocation", [] { throw std::bad_alloc(); }, "i/o: Cannot allocate memory (os error 12)"},
      {"exception", [] { throw std::runtime_error("progress broke"); }, "i/o: chunk read failed: progress broke"},
      {"anything else", [] { throw 42; }, "i/o: chunk read failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(2);
    const auto content = testing::pattern_bytes(100, 30);
    Manifest m;
    m.key = "k";
    m.size = content.size();
    // A 100-byte object is a single chunk.
    m.chunks = zembo_core::chunks_from_bytes(content);
    auto r = block_on(put(peer.link(), m, std::make_shared<ThrowingSource>(c.raise)));
    ASSERT_FALSE(r.ok());
    // All three kinds count as local errors, not protocol ones.
    EXPECT_EQ(r.error().kind, ClientError::Kind::LocalIo);
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_TRUE(peer.committed().empty());
  }
}

// A slow progress report holds up no read on another thread: the read adds its count and returns,
// and the thread already reporting reports it next, in order and never two reports at once.
TEST(FileSource, ReadsOnOtherThreadsDoNotWaitForASlowReport) {
  testing::TempDir dir;
  // 300 bytes, read below as three 100-byte reads.
  testing::write_file(dir.file("f"), testing::pattern_bytes(300, 31));
  int fd = ::open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::mutex mu;
  std::condition_variable cv;
  bool second_read_done = false;
  int in_report = 0, overlaps = 0;
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  bool first = true;
  std::thread second;
  // Declared before it is made so the progress callback, capturing by reference, can read through
  // it from the second thread.
  std::shared_ptr<FileSource> source;
  source = std::make_shared<FileSource>(
      [&](uint64_t done, uint64_t total) {
        std::unique_lock l(mu);
        // Counts any report entered while another is still running; the test expects none.
        overlaps += in_report++ > 0;
        reports.emplace_back(done, total);
        // Only the first report starts the second thread, since first is false afterwards.
        if (std::exchange(first, false)) {
          // The first report waits for a read made meanwhile on another thread.
          second = std::thread([&] {
            EXPECT_TRUE(source->read(100, 100).ok());
            std::lock_guard g(mu);
            second_read_done = true;
            cv.notify_all();
          });
          // wait_for releases mu, so the second thread can finish its read and signal; had its
          // read waited for this report, the wait would time out after 10 seconds and fail.
          EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return second_read_done; }))
              << "the second read waited for the first report";
        }
        --in_report;
      },
      300, fd);
  ASSERT_TRUE(source->read(0, 100).ok());
  ASSERT_TRUE(source->read(200, 100).ok());
  source->finish();
  // Joined only after finish(), since the thread was started inside the first report.
  second.join();
  std::lock_guard l(mu);
  EXPECT_EQ(overlaps, 0);
  // {100, 300} is the first read; {200, 300} is the second thread's read, reported by the first
  // thread after its own; {300, 300} is the read at 200, and the last {300, 300} comes from
  // finish().
  EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, uint64_t>>{{100, 300}, {200, 300}, {300, 300}, {300, 300}}));
}

TEST(Upload, ManifestRefusedGivesTheServerError) {
  FakePeer peer;
  testing::TempDir dir;
  testing::write_file(dir.file("f"), {1, 2, 3});
  peer.on_control = [](const Message&) -> std::optional<Script> {
    // Every control request is refused, so the upload stops at its PutManifest.
    return Script{testing::send(Error{413, "quota exceeded"})};
  };
  auto r = block_on(put_file(peer.link(), dir.file("f"), "f", nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "server error 413: quota exceeded");
}

// ---- download ----

TEST(Download, ReplacesAnExistingFileKeepingItsPermissions) {
  FakePeer peer;
  testing::TempDir dir;
  const auto content = testing::pattern_bytes(100, 9);
  peer.put_object("k", content);
  // Older content, longer than the 100-byte object, with mode 0640 set below; afterwards only the
  // object's bytes and that mode remain.
  testing::write_file(dir.file("out"), testing::pattern_bytes(5000, 10));
  ASSERT_EQ(::chmod(dir.file("out").c_str(), 0640), 0);
  auto r = block_on(get_file(peer.link(), "k", dir.file("out"), nullptr));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(testing::read_file(dir.file("out")), content);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A single entry: the temporary file has become out and nothing else is left.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out"}));
}

TEST(Download, NewFileGetsTheUsualCreationMode) {
  FakePeer peer;
  testing::TempDir dir;
  peer.put_object("k", {1});
  // With umask 022 a file created with mode 0666 gets 0644; umask is restored before any assertion
  // can return.
  const mode_t old = ::umask(022);
  auto r = block_on(get_file(peer.link(), "k", dir.file("fresh"), nullptr));
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Download, SymbolicLinkDestinationIsWrittenThrough) {
  FakePeer peer;
  testing::TempDir dir;
  peer.put_object("k", {4, 5, 6});
  testing::write_file(dir.file("real"), {1});
  ASSERT_EQ(::symlink("real", dir.file("link").c_str()), 0);
  auto r = block_on(get_file(peer.link(), "k", dir.file("link"), nullptr));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  struct stat st {};
  // lstat looks at the link itself: it is still a link, and its target received the object.
  ASSERT_EQ(::lstat(dir.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testing::read_file(dir.file("real")), (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link", "real"}));
}

TEST(Download, DestinationThatIsAFolderFailsBeforeTheTransfer) {
  FakePeer peer;
  testing::TempDir dir;
  peer.put_object("k", {1});
  // The folder itself as destination.
  auto r = block_on(get_file(peer.link(), "k", dir.path(), nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "i/o: Is a directory (os error 21)");
  // Only Stat was sent: the failure came before any manifest or chunk was requested.
  EXPECT_EQ(testing::message_names(peer.requests()), (std::vector<std::string>{"Stat"}));
}

// A faulty answer on the second chunk's stream, beyond what a fault of the peers plays. The destination keeps its previous content and no
// temporary file is left behind.
struct ChunkFaultCase {
  const char* name;
  // Builds the faulty answer from the digest and the stored bytes of the faulted chunk.
  std::function<Script(const ChunkHash& hash, const std::vector<uint8_t>& data)> answer;
  bool verification;  // ChunkVerification of the expected digest; otherwise text
  std::string text;
};

// Turns the encoded header into a vector for a raw script step.
std::vector<uint8_t> header_bytes(const ChunkHash& h, uint64_t len) {
  auto a = encode_chunk_header(h, len);
  return std::vector<uint8_t>(a.begin(), a.end());
}

TEST(Download, FaultyChunkStreamsFailAndLeaveTheDestinationAsItWas) {
  const std::vector<ChunkFaultCase> cases = {
      {"data cut short",
       [](const ChunkHash& h, const std::vector<uint8_t>& d) {
         return Script{testing::raw(header_bytes(h, d.size())), testing::raw(slice(d, 0, 10)), testing::finish()};
       },
       false, "i/o: stream finished early (10 bytes read)"},
      // The data is read piece by piece; the count still covers everything read of the chunk.
      {"data cut after more than one piece",
       [](const ChunkHash& h, const std::vector<uint8_t>& d) {
         return Script{testing::raw(header_bytes(h, d.size())), testing::raw(slice(d, 0, 600000)), testing::finish()};
       },
       false, "i/o: stream finished early (600000 bytes read)"},
      {"last data byte changed",
       [](const ChunkHash& h, const std::vector<uint8_t>& d) {
         auto flipped = d;
         // Flips the top bit of the last byte, so only the digest check can catch it.
         flipped.back() ^= 0x80;
         return Script{testing::raw(header_bytes(h, d.size())), testing::raw(flipped), testing::finish()};
       },
       true, ""},
      {"header of another version",
       [](const ChunkHash& h, const std::vector<uint8_t>& d) {
         auto hd = header_bytes(h, d.size());
         // Setting the first header byte to 1 makes the header claim version 1.
         hd[0] = 1;
         return Script{testing::raw(hd), testing::finish()};
       },
       false, "wire error: unsupported protocol version 1"},
      {"header declaring more than a chunk",
       [](const ChunkHash& h, const std::vector<uint8_t>&) {
         // CHUNK_SIZE + 1 is 4194305, one byte over the limit.
         return Script{testing::raw(header_bytes(h, CHUNK_SIZE + 1)), testing::finish()};
       },
       false, "wire error: declared length 4194305 exceeds limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    testing::TempDir dir;
    // 6 MiB gives two chunks: 4 MiB, then 2 MiB from CHUNK_SIZE.
    const auto content = testing::pattern_bytes(6 * MiB, 12);
    peer.put_object("k", content);
    const ChunkHash second = hash_of(slice(content, CHUNK_SIZE, 2 * MiB));
    peer.on_chunk_get = [&](const ChunkHash& h, const std::vector<uint8_t>* stored) -> std::optional<Script> {
      // stored is dereferenced because the faulted chunk is one the peer holds.
      if (h == second) return c.answer(h, *stored);
      return std::nullopt;
    };
    const auto previous = testing::pattern_bytes(777, 13);
    testing::write_file(dir.file("out"), previous);
    testing::ProgressLog log;
    auto r = block_on(get_file(peer.link(), "k", dir.file("out"), log.fn()));
    ASSERT_FALSE(r.ok());
    if (c.verification) {
      EXPECT_EQ(r.error().kind, ClientError::Kind::ChunkVerification);
      EXPECT_EQ(r.error().to_string(), "chunk verification failed for " + second.to_hex() + " (I5)");
    } else {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
    // Exactly one report, for the first chunk written (4194304 of 6291456); none for the failed
    // chunk and no closing report.
    EXPECT_EQ(log.reports(), (std::vector<std::pair<uint64_t, uint64_t>>{{4194304, 6291456}}));
    EXPECT_EQ(testing::read_file(dir.file("out")), previous);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out"}));
  }
}

TEST(Download, AbandonedDownloadRemovesItsTemporaryFile) {
  FakePeer peer;
  testing::TempDir dir;
  const auto content = testing::pattern_bytes(6 * MiB, 14);
  peer.put_object("k", content);
  const ChunkHash second = hash_of(slice(content, CHUNK_SIZE, 2 * MiB));
  auto gate = std::make_shared<Completion>();
  peer.on_chunk_get = [&](const ChunkHash& h, const std::vector<uint8_t>*) -> std::optional<Script> {
    if (h == second) return Script{testing::wait(gate)};
    return std::nullopt;
  };
  {
    auto parker = std::make_shared<ThreadParker>();
    // Each progress report wakes the parker, so park() below returns after each chunk is written.
    auto task = get_file(peer.link(), "k", dir.file("out"), [&](uint64_t, uint64_t) { parker->wake(); });
    // Polled until the first chunk is written, then dropped while it waits for the second.
    while (!task.poll(Waker(parker))) {
      auto names = dir.entries();
      // One entry, the temporary file, holding at least CHUNK_SIZE bytes means the first chunk has
      // been written while the second is held.
      if (names.size() == 1 && testing::read_file(dir.file(names[0]))->size() >= CHUNK_SIZE) break;
      parker->park();
    }
    ASSERT_FALSE(task.done());
    ASSERT_EQ(dir.entries().size(), 1u);  // the temporary file, holding the first chunk
  }
  // Empty after the drop: the temporary file is removed and out was never created.
  EXPECT_TRUE(dir.entries().empty());
  // Released only after the check, so the held stream cannot end the download first.
  gate->complete();
}

}  // namespace
}  // namespace zembo_proto
