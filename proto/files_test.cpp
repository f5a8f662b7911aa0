#include "proto/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "core/chunk.h"
#include "proto/testing/fake_peer.h"
#include "proto/wire.h"

namespace zembo_proto {
namespace {

using testing::FakePeer;
using testing::Script;
using zembo_core::CHUNK_SIZE;
using zembo_core::ChunkRef;

constexpr uint64_t MiB = 1024 * 1024;

// Progress reports, with whether the server had already seen the commit when each was made.
struct ProgressLog {
  struct Report {
    uint64_t done, total;
    bool after_commit;
    bool operator==(const Report&) const = default;
  };
  std::mutex mu;
  std::vector<Report> reports;
  const FakePeer* peer = nullptr;

  ProgressFn fn() {
    return [this](uint64_t done, uint64_t total) {
      bool committed = false;
      if (peer) {
        for (const Message& m : peer->requests()) committed |= std::holds_alternative<CommitManifest>(m);
      }
      std::lock_guard<std::mutex> l(mu);
      reports.push_back({done, total, committed});
    };
  }
  std::vector<std::pair<uint64_t, uint64_t>> pairs() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& r : reports) out.emplace_back(r.done, r.total);
    return out;
  }
};

std::vector<std::string> kinds(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(message_name(m));
  return out;
}

ChunkHash hash_of(const std::vector<uint8_t>& data) { return zembo_core::hash_chunk(data); }

ChunkHash some_other_hash() {
  ChunkHash h;
  h.bytes.fill(0x5a);
  return h;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, uint64_t offset, uint64_t len) {
  return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(offset),
                              v.begin() + static_cast<std::ptrdiff_t>(offset + len));
}

// ---- upload ----

// A source that records which offsets were read.
class RecordingSource : public ChunkSource {
 public:
  explicit RecordingSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  zembo_core::Result<std::vector<uint8_t>, zembo_core::IoError> read(uint64_t offset, uint64_t len) override {
    std::lock_guard<std::mutex> l(mu_);
    offsets_.push_back(offset);
    return slice(bytes_, offset, len);
  }
  std::vector<uint64_t> offsets() {
    std::lock_guard<std::mutex> l(mu_);
    return offsets_;
  }

 private:
  std::vector<uint8_t> bytes_;
  std::mutex mu_;
  std::vector<uint64_t> offsets_;
};


class UploadWithParallelism : public ::testing::TestWithParam<uint16_t> {};

TEST_P(UploadWithParallelism, TenMiBSendsThreeChunksWithCumulativeProgress) {
  const uint16_t parallelism = GetParam();
  FakePeer peer(parallelism);
  // With room for all three, the server acknowledges nothing until all three are in flight at once.
  if (parallelism >= 3) peer.ack_barrier = 3;
  testing::TempDir dir;
  const auto content = testing::pattern_bytes(10 * MiB, 1);
  testing::write_file(dir.file("big"), content);
  ProgressLog log;
  log.peer = &peer;

  auto r = block_on(put_file(peer.link(), dir.file("big"), "big", log.fn()));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, (PutSummary{10485760, 10485760, 3, 3, "cached"}));
  EXPECT_EQ(peer.object_bytes("big"), content);
  EXPECT_EQ(peer.uploaded().size(), 3u);
  EXPECT_EQ(peer.max_concurrent_uploads(), parallelism == 1 ? 1 : 3);

  ASSERT_EQ(log.reports.size(), 4u);
  uint64_t last = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& rep = log.reports[i];
    EXPECT_GT(rep.done, last);
    EXPECT_LE(rep.done, rep.total);
    EXPECT_EQ(rep.total, 10485760u);
    EXPECT_FALSE(rep.after_commit);
    last = rep.done;
  }
  EXPECT_EQ(log.reports[2].done, 10485760u);
  EXPECT_EQ(log.reports[3], (ProgressLog::Report{10485760, 10485760, true}));
  EXPECT_EQ(kinds(peer.requests()), (std::vector<std::string>{"PutManifest", "CommitManifest"}));
}

INSTANTIATE_TEST_SUITE_P(Parallelism, UploadWithParallelism, ::testing::Values(1, 16));

// At most `parallelism` chunks are read and in flight at once, and that many are: the server holds
// every acknowledgement until that many uploads have arrived together.
class UploadBoundedByPermits : public ::testing::TestWithParam<uint16_t> {};

TEST_P(UploadBoundedByPermits, ExactlyParallelismChunksInFlight) {
  const uint16_t parallelism = GetParam();
  FakePeer peer(parallelism);
  peer.ack_barrier = parallelism;
  std::vector<uint8_t> content;
  Manifest m;
  m.key = "small-chunks";
  for (uint32_t i = 0; i < 7; ++i) {
    auto piece = testing::pattern_bytes(10, 100 + i);
    m.chunks.push_back(ChunkRef{hash_of(piece), content.size(), piece.size()});
    content.insert(content.end(), piece.begin(), piece.end());
  }
  m.size = content.size();
  auto r = block_on(put(peer.link(), m, std::make_shared<RecordingSource>(content)));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->chunks_sent, 7u);
  EXPECT_EQ(peer.max_concurrent_uploads(), parallelism);
  EXPECT_EQ(peer.object_bytes("small-chunks"), content);
}

INSTANTIATE_TEST_SUITE_P(Permits, UploadBoundedByPermits, ::testing::Values(1, 2, 4));

TEST(Upload, AbandonedUploadAbortsItsChunkTasksAndCommitsNothing) {
  FakePeer peer(2);
  testing::TempDir dir;
  testing::write_file(dir.file("f"), testing::pattern_bytes(9 * MiB, 20));
  auto gate = std::make_shared<Completion>();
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
  gate->complete();
  EXPECT_EQ(kinds(peer.requests()), (std::vector<std::string>{"PutManifest"}));
  EXPECT_TRUE(peer.committed().empty());
}

TEST(Upload, EmptyFileCommitsWithoutChunks) {
  FakePeer peer;
  testing::TempDir dir;
  testing::write_file(dir.file("empty"), {});
  ProgressLog log;
  auto r = block_on(put_file(peer.link(), dir.file("empty"), "empty", log.fn()));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, (PutSummary{0, 0, 0, 0, "cached"}));
  EXPECT_EQ(log.pairs(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
  EXPECT_EQ(peer.transport().streams_opened(), 0);
  ASSERT_EQ(peer.committed().count("empty"), 1u);
  EXPECT_TRUE(peer.committed().at("empty").chunks.empty());
}

TEST(Upload, FileTheServerHoldsSendsOnlyManifestAndCommit) {
  FakePeer peer;
  testing::TempDir dir;
  const auto content = testing::pattern_bytes(5 * MiB, 2);
  peer.put_object("elsewhere", content);
  testing::write_file(dir.file("f"), content);
  ProgressLog log;
  auto r = block_on(put_file(peer.link(), dir.file("f"), "copy", log.fn()));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, (PutSummary{5 * MiB, 0, 2, 0, "cached"}));
  EXPECT_EQ(log.pairs(), (std::vector<std::pair<uint64_t, uint64_t>>{{5 * MiB, 5 * MiB}}));
  EXPECT_EQ(peer.transport().streams_opened(), 0);
  EXPECT_EQ(kinds(peer.requests()), (std::vector<std::string>{"PutManifest", "CommitManifest"}));
  EXPECT_EQ(peer.object_bytes("copy"), content);
}

TEST(Upload, DigestWantedTwiceIsSentTwiceAndProgressStaysWithinTotal) {
  FakePeer peer;
  testing::TempDir dir;
  const auto content = testing::pattern_bytes(1000, 3);
  testing::write_file(dir.file("f"), content);
  const ChunkHash h = hash_of(content);
  peer.on_control = [h](const Message& m) -> std::optional<Script> {
    if (std::holds_alternative<PutManifest>(m)) return Script{testing::send(Want{{h, h}})};
    if (std::holds_alternative<CommitManifest>(m)) return Script{testing::send(Ack{DurabilityClass::Wal})};
    return std::nullopt;
  };
  ProgressLog log;
  auto r = block_on(put_file(peer.link(), dir.file("f"), "f", log.fn()));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, (PutSummary{1000, 2000, 1, 2, "wal"}));
  EXPECT_EQ(peer.uploaded(), (std::vector<ChunkHash>{h, h}));
  EXPECT_EQ(log.pairs(), (std::vector<std::pair<uint64_t, uint64_t>>{{1000, 1000}, {1000, 1000}, {1000, 1000}}));
}

TEST(Upload, IdenticalChunksWantedOnceAreReadFromTheLastOne) {
  FakePeer peer;
  auto half = testing::pattern_bytes(CHUNK_SIZE, 4);
  auto content = half;
  content.insert(content.end(), half.begin(), half.end());
  Manifest m;
  m.key = "twins";
  m.size = content.size();
  m.chunks = zembo_core::chunks_from_bytes(content);
  auto source = std::make_shared<RecordingSource>(content);
  auto r = block_on(put(peer.link(), m, source));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->bytes_sent, CHUNK_SIZE);
  EXPECT_EQ(r->chunks_sent, 1u);
  EXPECT_EQ(source->offsets(), (std::vector<uint64_t>{CHUNK_SIZE}));
  EXPECT_EQ(peer.object_bytes("twins"), content);
}

TEST(Upload, UnknownWantedDigestFailsAndCommitsNothing) {
  FakePeer peer;
  testing::TempDir dir;
  testing::write_file(dir.file("f"), testing::pattern_bytes(100, 5));
  peer.on_control = [](const Message& m) -> std::optional<Script> {
    if (std::holds_alternative<PutManifest>(m)) return Script{testing::send(Want{{some_other_hash()}})};
    return std::nullopt;
  };
  auto r = block_on(put_file(peer.link(), dir.file("f"), "f", nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "protocol violation: server wants unknown " + some_other_hash().to_hex());
  EXPECT_EQ(kinds(peer.requests()), (std::vector<std::string>{"PutManifest"}));
  EXPECT_TRUE(peer.committed().empty());
}

// A chunk stream's reply that fails the upload; nothing is committed.
struct ChunkReplyCase {
  const char* name;
  std::function<Script(const ChunkHash&)> reply;
  std::function<std::string(const ChunkHash&)> text;
};

TEST(Upload, FaultyChunkRepliesFailTheUploadBeforeTheCommit) {
  const std::vector<ChunkReplyCase> cases = {
      {"ChunkAck for another digest",
       [](const ChunkHash&) { return Script{testing::send(ChunkAck{some_other_hash(), DurabilityClass::Cached})}; },
       [](const ChunkHash&) {
         return "protocol violation: unexpected message: " +
                debug_string(Message(ChunkAck{some_other_hash(), DurabilityClass::Cached}));
       }},
      {"finished without reply", [](const ChunkHash&) { return Script{testing::finish()}; },
       [](const ChunkHash&) { return std::string("stream closed"); }},
      {"error reply", [](const ChunkHash&) { return Script{testing::send(Error{507, "disk full"})}; },
       [](const ChunkHash&) { return std::string("server error 507: disk full"); }},
      {"reply of another kind", [](const ChunkHash& h) { return Script{testing::send(Want{{h}})}; },
       [](const ChunkHash& h) { return "protocol violation: unexpected message: " + debug_string(Message(Want{{h}})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(4);
    testing::TempDir dir;
    const auto content = testing::pattern_bytes(9 * MiB, 6);
    testing::write_file(dir.file("f"), content);
    // Only the second chunk is answered badly; the others succeed.
    const ChunkHash bad = hash_of(slice(content, CHUNK_SIZE, CHUNK_SIZE));
    peer.on_chunk_upload = [&](const ChunkHash& h) -> std::optional<Script> {
      if (h == bad) return c.reply(h);
      return std::nullopt;
    };
    auto r = block_on(put_file(peer.link(), dir.file("f"), "f", nullptr));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.text(bad));
    EXPECT_EQ(kinds(peer.requests()), (std::vector<std::string>{"PutManifest"}));
    EXPECT_TRUE(peer.committed().empty());
  }
}

TEST(Upload, FileShortenedAfterHashingFailsAtTheChunkRead) {
  FakePeer peer;
  testing::TempDir dir;
  const std::string path = dir.file("shrinks");
  testing::write_file(path, testing::pattern_bytes(6 * MiB, 7));
  // The file is cut while the server considers the manifest, after the client hashed it.
  peer.on_control = [&](const Message& m) -> std::optional<Script> {
    if (std::holds_alternative<PutManifest>(m)) {
      EXPECT_EQ(::truncate(path.c_str(), 100), 0);
    }
    return std::nullopt;
  };
  auto r = block_on(put_file(peer.link(), path, "shrinks", nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "i/o: failed to fill whole buffer");
  EXPECT_TRUE(peer.committed().empty());
}

TEST(Upload, MissingFileFailsBeforeAnythingIsSent) {
  FakePeer peer;
  testing::TempDir dir;
  auto r = block_on(put_file(peer.link(), dir.file("absent"), "k", nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ClientError::Kind::LocalIo);
  EXPECT_EQ(r.error().to_string(), "i/o: No such file or directory (os error 2)");
  EXPECT_TRUE(peer.requests().empty());
}

// Whatever a chunk source throws on the reading thread (a failed chunk-buffer allocation included)
// fails the upload as a local error instead of ending the process; nothing is committed.
TEST(Upload, ChunkSourceThatThrowsFailsTheUpload) {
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
    m.chunks = zembo_core::chunks_from_bytes(content);
    auto r = block_on(put(peer.link(), m, std::make_shared<ThrowingSource>(c.raise)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ClientError::Kind::LocalIo);
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_TRUE(peer.committed().empty());
  }
}

// A slow progress report holds up no read on another thread: the read adds its count and returns,
// and the thread already reporting reports it next, in order and never two reports at once.
TEST(FileSource, ReadsOnOtherThreadsDoNotWaitForASlowReport) {
  testing::TempDir dir;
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
  std::shared_ptr<FileSource> source;
  source = std::make_shared<FileSource>(
      [&](uint64_t done, uint64_t total) {
        std::unique_lock l(mu);
        overlaps += in_report++ > 0;
        reports.emplace_back(done, total);
        if (std::exchange(first, false)) {
          // The first report waits for a read made meanwhile on another thread.
          second = std::thread([&] {
            EXPECT_TRUE(source->read(100, 100).ok());
            std::lock_guard g(mu);
            second_read_done = true;
            cv.notify_all();
          });
          EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return second_read_done; }))
              << "the second read waited for the first report";
        }
        --in_report;
      },
      300, fd);
  ASSERT_TRUE(source->read(0, 100).ok());
  ASSERT_TRUE(source->read(200, 100).ok());
  source->finish();
  second.join();
  std::lock_guard l(mu);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, uint64_t>>{{100, 300}, {200, 300}, {300, 300}, {300, 300}}));
}

TEST(Upload, ManifestRefusedGivesTheServerError) {
  FakePeer peer;
  testing::TempDir dir;
  testing::write_file(dir.file("f"), {1, 2, 3});
  peer.on_control = [](const Message&) -> std::optional<Script> {
    return Script{testing::send(Error{413, "quota exceeded"})};
  };
  auto r = block_on(put_file(peer.link(), dir.file("f"), "f", nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "server error 413: quota exceeded");
}

TEST(CreateFolder, KeyEndsWithOneSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"docs", "docs/"}, {"docs/", "docs/"}, {"", "/"}};
  for (const auto& [path, key] : cases) {
    SCOPED_TRACE(path);
    FakePeer peer;
    auto r = block_on(create_folder(peer.control(), path));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto committed = peer.committed();
    ASSERT_EQ(committed.count(key), 1u);
    EXPECT_EQ(committed.at(key).size, 0u);
    EXPECT_TRUE(committed.at(key).chunks.empty());
    EXPECT_GT(committed.at(key).mtime, 0);
  }
}

TEST(CreateFolder, WantInReplyIsIgnored) {
  FakePeer peer;
  peer.on_control = [](const Message& m) -> std::optional<Script> {
    if (std::holds_alternative<PutManifest>(m)) return Script{testing::send(Want{{some_other_hash()}})};
    return Script{testing::send(Ack{DurabilityClass::Durable})};
  };
  auto r = block_on(create_folder(peer.control(), "docs"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(peer.transport().streams_opened(), 0);
  EXPECT_EQ(kinds(peer.requests()), (std::vector<std::string>{"PutManifest", "CommitManifest"}));
}

// ---- download ----

TEST(Download, SixMiBInTwoChunksWithItsProgressSequence) {
  FakePeer peer;
  testing::TempDir dir;
  const auto content = testing::pattern_bytes(6 * MiB, 8);
  peer.put_object("six", content);
  ProgressLog log;
  auto r = block_on(get_file(peer.link(), "six", dir.file("out"), log.fn()));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, 6291456u);
  EXPECT_EQ(log.pairs(), (std::vector<std::pair<uint64_t, uint64_t>>{
                             {4194304, 6291456}, {6291456, 6291456}, {6291456, 6291456}}));
  EXPECT_EQ(testing::read_file(dir.file("out")), content);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out"}));
  EXPECT_EQ(peer.transport().streams_opened(), 2);
}

TEST(Download, ReplacesAnExistingFileKeepingItsPermissions) {
  FakePeer peer;
  testing::TempDir dir;
  const auto content = testing::pattern_bytes(100, 9);
  peer.put_object("k", content);
  testing::write_file(dir.file("out"), testing::pattern_bytes(5000, 10));
  ASSERT_EQ(::chmod(dir.file("out").c_str(), 0640), 0);
  auto r = block_on(get_file(peer.link(), "k", dir.file("out"), nullptr));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(testing::read_file(dir.file("out")), content);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out"}));
}

TEST(Download, NewFileGetsTheUsualCreationMode) {
  FakePeer peer;
  testing::TempDir dir;
  peer.put_object("k", {1});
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
  ASSERT_EQ(::lstat(dir.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testing::read_file(dir.file("real")), (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link", "real"}));
}

TEST(Download, EmptyObjectOpensNoStream) {
  FakePeer peer;
  testing::TempDir dir;
  peer.put_object("e", {});
  ProgressLog log;
  auto r = block_on(get_file(peer.link(), "e", dir.file("out"), log.fn()));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(log.pairs(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
  EXPECT_EQ(testing::read_file(dir.file("out")), std::vector<uint8_t>{});
  EXPECT_EQ(peer.transport().streams_opened(), 0);
}

TEST(Download, MissingObjectFailsAtStatAndCreatesNothing) {
  FakePeer peer;
  testing::TempDir dir;
  auto r = block_on(get_file(peer.link(), "absent", dir.file("out"), nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "server error 404: no such key");
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Download, DestinationInAMissingFolderFailsAfterStat) {
  FakePeer peer;
  testing::TempDir dir;
  peer.put_object("k", {1});
  auto r = block_on(get_file(peer.link(), "k", dir.file("no/such/out"), nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "i/o: No such file or directory (os error 2)");
  EXPECT_EQ(kinds(peer.requests()), (std::vector<std::string>{"Stat"}));
}

TEST(Download, DestinationThatIsAFolderFailsBeforeTheTransfer) {
  FakePeer peer;
  testing::TempDir dir;
  peer.put_object("k", {1});
  auto r = block_on(get_file(peer.link(), "k", dir.path(), nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "i/o: Is a directory (os error 21)");
  EXPECT_EQ(kinds(peer.requests()), (std::vector<std::string>{"Stat"}));
}

// A manifest from the server that fails the layout check.
struct ManifestCase {
  const char* name;
  std::function<void(Manifest&)> spoil;
  std::string text;
};

TEST(Download, InvalidManifestsAreRefusedWithTheirText) {
  const std::vector<ManifestCase> cases = {
      {"second chunk not contiguous", [](Manifest& m) { m.chunks[1].offset = 4194305; },
       "protocol violation: invalid manifest from server: chunk at offset 4194305 is not contiguous (expected offset "
       "4194304)"},
      {"lengths one short of the size", [](Manifest& m) { m.size += 1; },
       "protocol violation: invalid manifest from server: manifest size 6291457 does not match chunk lengths sum "
       "6291456"},
      {"lengths overflow",
       [](Manifest& m) {
         m.chunks[0].len = uint64_t{1} << 63;
         m.chunks[1].offset = uint64_t{1} << 63;
         m.chunks[1].len = uint64_t{1} << 63;
       },
       "protocol violation: invalid manifest from server: chunk lengths overflow u64 (hostile manifest)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    testing::TempDir dir;
    peer.put_object("k", testing::pattern_bytes(6 * MiB, 11));
    Manifest spoiled = peer.committed().at("k");
    c.spoil(spoiled);
    peer.on_control = [&](const Message& m) -> std::optional<Script> {
      if (std::holds_alternative<GetManifest>(m)) return Script{testing::send(ManifestOk{spoiled})};
      return std::nullopt;
    };
    testing::write_file(dir.file("out"), {7, 7, 7});
    auto r = block_on(get_file(peer.link(), "k", dir.file("out"), nullptr));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(peer.transport().streams_opened(), 0);
    EXPECT_EQ(testing::read_file(dir.file("out")), (std::vector<uint8_t>{7, 7, 7}));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out"}));
  }
}

// A faulty answer on the second chunk's stream. The destination keeps its previous content and no
// temporary file is left behind.
struct ChunkFaultCase {
  const char* name;
  std::function<Script(const ChunkHash& hash, const std::vector<uint8_t>& data)> answer;
  bool verification;  // ChunkVerification of the expected digest; otherwise text
  std::string text;
};

std::vector<uint8_t> header_bytes(const ChunkHash& h, uint64_t len) {
  auto a = encode_chunk_header(h, len);
  return std::vector<uint8_t>(a.begin(), a.end());
}

TEST(Download, FaultyChunkStreamsFailAndLeaveTheDestinationAsItWas) {
  const std::vector<ChunkFaultCase> cases = {
      // The header checks come before any data is read: these streams carry no data at all, so a
      // client that read on would fail with a stream error instead.
      {"header of another digest",
       [](const ChunkHash&, const std::vector<uint8_t>& d) {
         return Script{testing::raw(header_bytes(some_other_hash(), d.size())), testing::finish()};
       },
       true, ""},
      {"header of another length",
       [](const ChunkHash& h, const std::vector<uint8_t>& d) {
         return Script{testing::raw(header_bytes(h, d.size() - 1)), testing::finish()};
       },
       true, ""},
      {"one data byte changed",
       [](const ChunkHash& h, const std::vector<uint8_t>& d) {
         auto flipped = d;
         flipped[flipped.size() / 2] ^= 0x01;
         return Script{testing::raw(header_bytes(h, d.size())), testing::raw(flipped), testing::finish()};
       },
       true, ""},
      {"nothing sent", [](const ChunkHash&, const std::vector<uint8_t>&) { return Script{testing::finish()}; }, false,
       "i/o: stream finished early (0 bytes read)"},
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
         flipped.back() ^= 0x80;
         return Script{testing::raw(header_bytes(h, d.size())), testing::raw(flipped), testing::finish()};
       },
       true, ""},
      {"header of another version",
       [](const ChunkHash& h, const std::vector<uint8_t>& d) {
         auto hd = header_bytes(h, d.size());
         hd[0] = 1;
         return Script{testing::raw(hd), testing::finish()};
       },
       false, "wire error: unsupported protocol version 1"},
      {"header declaring more than a chunk",
       [](const ChunkHash& h, const std::vector<uint8_t>&) {
         return Script{testing::raw(header_bytes(h, CHUNK_SIZE + 1)), testing::finish()};
       },
       false, "wire error: declared length 4194305 exceeds limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    testing::TempDir dir;
    const auto content = testing::pattern_bytes(6 * MiB, 12);
    peer.put_object("k", content);
    const ChunkHash second = hash_of(slice(content, CHUNK_SIZE, 2 * MiB));
    peer.on_chunk_get = [&](const ChunkHash& h, const std::vector<uint8_t>* stored) -> std::optional<Script> {
      if (h == second) return c.answer(h, *stored);
      return std::nullopt;
    };
    const auto previous = testing::pattern_bytes(777, 13);
    testing::write_file(dir.file("out"), previous);
    ProgressLog log;
    auto r = block_on(get_file(peer.link(), "k", dir.file("out"), log.fn()));
    ASSERT_FALSE(r.ok());
    if (c.verification) {
      EXPECT_EQ(r.error().kind, ClientError::Kind::ChunkVerification);
      EXPECT_EQ(r.error().to_string(), "chunk verification failed for " + second.to_hex() + " (I5)");
    } else {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
    EXPECT_EQ(log.pairs(), (std::vector<std::pair<uint64_t, uint64_t>>{{4194304, 6291456}}));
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
    auto task = get_file(peer.link(), "k", dir.file("out"), [&](uint64_t, uint64_t) { parker->wake(); });
    // Polled until the first chunk is written, then dropped while it waits for the second.
    while (!task.poll(Waker(parker))) {
      auto names = dir.entries();
      if (names.size() == 1 && testing::read_file(dir.file(names[0]))->size() >= CHUNK_SIZE) break;
      parker->park();
    }
    ASSERT_FALSE(task.done());
    ASSERT_EQ(dir.entries().size(), 1u);  // the temporary file, holding the first chunk
  }
  EXPECT_TRUE(dir.entries().empty());
  gate->complete();
}

// ---- rename ----

TEST(Rename, MovesTheObjectInFourExchanges) {
  FakePeer peer;
  const auto content = testing::pattern_bytes(5 * MiB, 15);
  peer.put_object("from", content, 1234);
  auto r = block_on(rename(peer.control(), "from", "to"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto committed = peer.committed();
  EXPECT_EQ(committed.count("from"), 0u);
  ASSERT_EQ(committed.count("to"), 1u);
  EXPECT_EQ(committed.at("to").mtime, 1234);
  EXPECT_EQ(peer.object_bytes("to"), content);
  EXPECT_EQ(peer.transport().streams_opened(), 0);
  EXPECT_EQ(kinds(peer.requests()),
            (std::vector<std::string>{"GetManifest", "PutManifest", "CommitManifest", "DeleteManifest"}));
}

TEST(Rename, ServerWantingChunksStopsBeforeTheCommit) {
  FakePeer peer;
  peer.put_object("from", {1, 2, 3});
  peer.on_control = [](const Message& m) -> std::optional<Script> {
    if (std::holds_alternative<PutManifest>(m)) return Script{testing::send(Want{{some_other_hash()}})};
    return std::nullopt;
  };
  auto r = block_on(rename(peer.control(), "from", "to"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "protocol violation: server lost chunks mid-rename (I4 would refuse the commit)");
  EXPECT_EQ(kinds(peer.requests()), (std::vector<std::string>{"GetManifest", "PutManifest"}));
  auto committed = peer.committed();
  EXPECT_EQ(committed.count("from"), 1u);
  EXPECT_EQ(committed.count("to"), 0u);
}

TEST(Rename, RefusedDeleteLeavesTheObjectUnderBothKeys) {
  FakePeer peer;
  peer.put_object("from", {1, 2, 3});
  peer.on_control = [](const Message& m) -> std::optional<Script> {
    if (std::holds_alternative<DeleteManifest>(m)) return Script{testing::send(Error{403, "read-only"})};
    return std::nullopt;
  };
  auto r = block_on(rename(peer.control(), "from", "to"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "server error 403: read-only");
  auto committed = peer.committed();
  EXPECT_EQ(committed.count("from"), 1u);
  EXPECT_EQ(committed.count("to"), 1u);
}

TEST(Rename, OntoTheSameKeySendsNothingAndKeepsTheObject) {
  FakePeer peer;
  peer.put_object("same", {1, 2, 3});
  auto r = block_on(rename(peer.control(), "same", "same"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(peer.object_bytes("same"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Rename, MissingSourceGivesTheServerError) {
  FakePeer peer;
  auto r = block_on(rename(peer.control(), "absent", "to"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "server error 404: no such key");
}

}  // namespace
}  // namespace zembo_proto
