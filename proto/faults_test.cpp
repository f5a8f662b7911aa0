// The request layer against a peer that breaks the protocol in one chosen way, over loopback QUIC:
// every fault must end the operation in its own error text, commit nothing that was not wholly
// sent, write nothing unverified, and leave the connection usable unless its control stream fell
// out of step.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "core/manifest.h"
#include "proto/client.h"
#include "proto/files.h"
#include "proto/frame.h"
#include "proto/requests.h"
#include "proto/resolve.h"
#include "proto/testing/fault_peer.h"

namespace zembo_proto {
namespace {

using testing::Fault;
using testing::FaultPeer;
using testing::FaultPeerOptions;
namespace fs = std::filesystem;

constexpr uint64_t MiB = 1024 * 1024;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string hex_of_chunk(const std::vector<uint8_t>& data, size_t index) {
  return zembo_core::chunks_from_bytes(data).at(index).hash.to_hex();
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string t = (fs::temp_directory_path() / "zembo-faults-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    path_ = t;
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Progress reports, each with the number of commits the peer had received when it was made.
struct Progress {
  const FaultPeer* peer = nullptr;
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  std::vector<size_t> commits_seen;
  ProgressFn fn() {
    return [this](uint64_t done, uint64_t total) {
      std::lock_guard<std::mutex> l(mu);
      reports.emplace_back(done, total);
      commits_seen.push_back(peer ? peer->commits_received() : 0);
    };
  }
};

// A peer with one fault, a client signed in to it, and a folder for local files.
class FaultTest : public ::testing::Test {
 protected:
  void start(FaultPeerOptions options) {
    peer_ = std::make_unique<FaultPeer>(std::move(options));
    auto endpoint = quic::ClientEndpoint::create();
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().to_string();
    auto address = block_on(resolve_server(peer_->server()));
    ASSERT_TRUE(address.ok()) << address.error();
    auto c = block_on(ZemboClient::connect(std::move(endpoint).value(), address.value(), "127.0.0.1",
                                           login_auth("alice@example.ch", "pw")));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    client_ = std::move(c).value();
  }
  void start(Fault fault, uint32_t after = 0) {
    FaultPeerOptions o;
    o.fault = fault;
    o.fault_after = after;
    start(std::move(o));
  }

  // The connection still answers in step: a stat of a key that does not exist gives its 404.
  void expect_usable() {
    EXPECT_FALSE(client_->is_closed());
    auto st = block_on(stat(client_->control(), "alice/nothing-here"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "server error 404: no such key");
  }

  // The messages of kind T that the peer has received on the control stream.
  template <class T>
  std::vector<T> received_of() const {
    std::vector<T> out;
    for (const Message& m : peer_->received()) {
      if (auto* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }

  fs::path local(const std::string& name) const { return dir_.path() / name; }

  ScratchDir dir_;
  std::unique_ptr<FaultPeer> peer_;
  std::unique_ptr<ZemboClient> client_;
};

// ---- uploads ----

class UploadParallelism : public FaultTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(UploadParallelism, TenMebibytesGoAsThreeChunksAndAHeldFileOnlyAsItsManifest) {
  FaultPeerOptions o;
  o.parallelism = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(o));
  ASSERT_EQ(client_->parallelism(), GetParam());
  const uint64_t size = 10 * MiB;
  const auto data = random_bytes(size, 11);
  write_file(local("ten"), data);

  Progress up;
  up.peer = peer_.get();
  auto sent = block_on(put_file(client_->link(), local("ten"), "alice/ten.bin", up.fn()));
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  EXPECT_EQ(*sent, (PutSummary{size, size, 3, 3, "cached"}));
  EXPECT_EQ(peer_->chunks_received().size(), 3u);
  // One permit sends the chunks one after another; sixteen let them overlap (each 4 MiB chunk takes
  // several flow-control round trips, so the others start meanwhile; usually all three at once).
  if (GetParam() == 1) {
    EXPECT_EQ(peer_->most_uploads_at_once(), 1u);
  } else {
    EXPECT_GE(peer_->most_uploads_at_once(), 2u);
  }

  // One report per chunk read, cumulative and never above the total, then one after the commit.
  ASSERT_EQ(up.reports.size(), 4u);
  for (size_t i = 0; i < up.reports.size(); ++i) {
    EXPECT_EQ(up.reports[i].second, size);
    EXPECT_LE(up.reports[i].first, size);
    if (i > 0 && i < 3) {
      EXPECT_LT(up.reports[i - 1].first, up.reports[i].first);
    }
    EXPECT_EQ(up.commits_seen[i], i + 1 == up.reports.size() ? 1u : 0u) << "report " << i;
  }
  EXPECT_EQ(up.reports.back(), std::make_pair(size, size));

  // The same bytes under another key: the peer holds every chunk, so only the manifest travels.
  const size_t messages_before = peer_->received().size();
  Progress held;
  auto again = block_on(put_file(client_->link(), local("ten"), "alice/copy.bin", held.fn()));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(*again, (PutSummary{size, 0, 3, 0, "cached"}));
  EXPECT_EQ(held.reports, (std::vector<std::pair<uint64_t, uint64_t>>{{size, size}})) << "no chunk read again";
  EXPECT_EQ(peer_->chunks_received().size(), 3u) << "no chunk stream for a held file";
  const auto all = peer_->received();
  ASSERT_EQ(all.size(), messages_before + 2);
  EXPECT_TRUE(std::holds_alternative<PutManifest>(all[messages_before]));
  EXPECT_EQ(all[messages_before + 1], Message(CommitManifest{"alice/copy.bin", DurabilityClass::Cached}));

  auto back = block_on(get_file(client_->link(), "alice/copy.bin", local("back").string(), nullptr));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(read_file(local("back")), data);
}

INSTANTIATE_TEST_SUITE_P(Parallelism, UploadParallelism, ::testing::Values(1, 16));

TEST_F(FaultTest, ADoubledDigestIsUploadedAndCountedTwice) {
  ASSERT_NO_FATAL_FAILURE(start(Fault::WantDoubledDigest));
  const auto data = random_bytes(5 * MiB, 12);
  write_file(local("five"), data);
  auto sent = block_on(put_file(client_->link(), local("five"), "alice/five.bin", nullptr));
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  EXPECT_EQ(*sent, (PutSummary{5 * MiB, 10 * MiB, 2, 4, "cached"}));
  const auto chunks = zembo_core::chunks_from_bytes(data);
  auto got = peer_->chunks_received();
  std::sort(got.begin(), got.end(), [](const ChunkHash& a, const ChunkHash& b) { return a.bytes < b.bytes; });
  std::vector<ChunkHash> want = {chunks[0].hash, chunks[0].hash, chunks[1].hash, chunks[1].hash};
  std::sort(want.begin(), want.end(), [](const ChunkHash& a, const ChunkHash& b) { return a.bytes < b.bytes; });
  EXPECT_EQ(got, want);
  EXPECT_TRUE(peer_->has_object("alice/five.bin"));
}

TEST_F(FaultTest, AnEmptyFileCommitsWithoutChunksAndReportsOnce) {
  ASSERT_NO_FATAL_FAILURE(start(Fault::None));
  write_file(local("empty"), {});
  Progress up;
  auto sent = block_on(put_file(client_->link(), local("empty"), "alice/empty", up.fn()));
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  EXPECT_EQ(*sent, (PutSummary{0, 0, 0, 0, "cached"}));
  EXPECT_EQ(up.reports, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
  EXPECT_TRUE(peer_->chunks_received().empty());
  EXPECT_EQ(received_of<CommitManifest>().size(), 1u);
  EXPECT_TRUE(peer_->has_object("alice/empty"));
}

// A local file that cannot be read ends the upload in "i/o: ..." and commits nothing.
struct LocalFileCase {
  const char* name;
  bool create;              // the file exists when the upload starts
  bool truncate_on_announce;  // shortened between hashing and the chunk reads
  std::string text;
  size_t control_messages;  // Hello included
};

void PrintTo(const LocalFileCase& c, std::ostream* os) { *os << c.name; }

class LocalFile : public FaultTest, public ::testing::WithParamInterface<LocalFileCase> {};

TEST_P(LocalFile, FailsTheUploadWithoutACommit) {
  const LocalFileCase& c = GetParam();
  const fs::path path = local("file");
  FaultPeerOptions o;
  if (c.truncate_on_announce) {
    o.on_request = [path](const Message& m) {
      if (std::holds_alternative<PutManifest>(m)) fs::resize_file(path, 3 * MiB);
    };
  }
  ASSERT_NO_FATAL_FAILURE(start(std::move(o)));
  if (c.create) write_file(path, random_bytes(5 * MiB, 18));
  auto sent = block_on(put_file(client_->link(), path.string(), "alice/file", nullptr));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().to_string(), c.text);
  EXPECT_EQ(peer_->received().size(), c.control_messages);
  EXPECT_TRUE(received_of<CommitManifest>().empty());
  EXPECT_FALSE(peer_->has_object("alice/file"));
  expect_usable();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalFile,
    ::testing::Values(LocalFileCase{"Missing", false, false, "i/o: No such file or directory (os error 2)", 1},
                      LocalFileCase{"ShortenedAfterHashing", true, true, "i/o: failed to fill whole buffer", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Folder markers: the key ends in "/", and whatever the peer lists as wanted is ignored.
TEST_F(FaultTest, FolderMarkersCommitTheirKeyDespiteANonEmptyWant) {
  ASSERT_NO_FATAL_FAILURE(start(Fault::WantUnknownDigest));
  const std::pair<std::string, std::string> cases[] = {{"alice/docs", "alice/docs/"}, {"alice/more/", "alice/more/"},
                                                       {"", "/"}};
  for (const auto& [path, key] : cases) {
    auto r = block_on(create_folder(client_->control(), path));
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().to_string();
    EXPECT_TRUE(peer_->has_object(key)) << path;
    const auto puts = received_of<PutManifest>();
    ASSERT_FALSE(puts.empty());
    EXPECT_EQ(puts.back().manifest.key, key);
    EXPECT_EQ(puts.back().manifest.size, 0u);
    EXPECT_TRUE(puts.back().manifest.chunks.empty());
  }
  EXPECT_TRUE(peer_->chunks_received().empty());
}

// Records where an upload reads its chunks from.
class RecordingSource : public ChunkSource {
 public:
  explicit RecordingSource(std::vector<uint8_t> data) : data_(std::move(data)) {}
  zembo_core::Result<std::vector<uint8_t>, zembo_core::IoError> read(uint64_t offset, uint64_t len) override {
    std::lock_guard<std::mutex> l(mu_);
    reads_.emplace_back(offset, len);
    return std::vector<uint8_t>(data_.begin() + static_cast<std::ptrdiff_t>(offset),
                                data_.begin() + static_cast<std::ptrdiff_t>(offset + len));
  }
  std::vector<std::pair<uint64_t, uint64_t>> reads() {
    std::lock_guard<std::mutex> l(mu_);
    return reads_;
  }

 private:
  std::vector<uint8_t> data_;
  std::mutex mu_;
  std::vector<std::pair<uint64_t, uint64_t>> reads_;
};

TEST_F(FaultTest, TwoIdenticalChunksWantedOnceAreReadOnceFromTheLaterOffset) {
  ASSERT_NO_FATAL_FAILURE(start(Fault::None));
  auto half = random_bytes(4 * MiB, 21);
  std::vector<uint8_t> data = half;
  data.insert(data.end(), half.begin(), half.end());
  Manifest m;
  m.key = "alice/twice";
  m.size = data.size();
  m.chunks = zembo_core::chunks_from_bytes(data);
  ASSERT_EQ(m.chunks[0].hash, m.chunks[1].hash);
  auto source = std::make_shared<RecordingSource>(data);
  auto out = block_on(put(client_->link(), m, source));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->chunks_sent, 1u);
  EXPECT_EQ(out->bytes_sent, 4 * MiB);
  EXPECT_EQ(source->reads(), (std::vector<std::pair<uint64_t, uint64_t>>{{4 * MiB, 4 * MiB}}));
  EXPECT_TRUE(peer_->has_object("alice/twice"));
}

// The class the peer acknowledges with shows in the upload's summary and in stat, in its text form.
TEST_F(FaultTest, TheAcknowledgedClassShowsAsItsText) {
  const std::pair<DurabilityClass, std::string> cases[] = {{DurabilityClass::Cached, "cached"},
                                                           {DurabilityClass::RamReplicated, "ram-replicated"},
                                                           {DurabilityClass::Wal, "wal"},
                                                           {DurabilityClass::Durable, "durable"}};
  write_file(local("small"), random_bytes(1000, 22));
  for (const auto& [cls, text] : cases) {
    FaultPeerOptions o;
    o.durability = cls;
    ASSERT_NO_FATAL_FAILURE(start(o));
    auto sent = block_on(put_file(client_->link(), local("small"), "alice/small", nullptr));
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    EXPECT_EQ(sent->durabilityClass, text);
    auto st = block_on(stat(client_->control(), "alice/small"));
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(object_stat(*st).durabilityClass, text);
  }
}

struct UploadFaultCase {
  const char* name;
  Fault fault;
  std::string (*text)();
  size_t chunk_streams;  // what the peer sees before the upload stops
};

void PrintTo(const UploadFaultCase& c, std::ostream* os) { *os << c.name; }

class UploadFault : public FaultTest, public ::testing::WithParamInterface<UploadFaultCase> {};

TEST_P(UploadFault, EndsInItsErrorAndCommitsNothing) {
  const UploadFaultCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(c.fault));
  write_file(local("one"), random_bytes(MiB, 13));
  Progress up;
  auto sent = block_on(put_file(client_->link(), local("one"), "alice/one.bin", up.fn()));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().to_string(), c.text());
  EXPECT_EQ(peer_->chunks_received().size(), c.chunk_streams);
  EXPECT_TRUE(received_of<CommitManifest>().empty());
  EXPECT_FALSE(peer_->has_object("alice/one.bin"));
  EXPECT_EQ(up.reports.size(), c.chunk_streams) << "one report per chunk read, none of completion";
  expect_usable();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadFault,
    ::testing::Values(
        UploadFaultCase{"WantUnknownDigest", Fault::WantUnknownDigest,
                        [] { return "protocol violation: server wants unknown " + testing::foreign_digest().to_hex(); },
                        0},
        UploadFaultCase{"ChunkAckOtherDigest", Fault::ChunkAckOtherDigest,
                        [] {
                          return "protocol violation: unexpected message: ChunkAck { hash: ChunkHash(" +
                                 testing::foreign_digest().to_hex() + "), class: Cached }";
                        },
                        1},
        UploadFaultCase{"ChunkFinishedWithoutReply", Fault::ChunkFinishNoReply,
                        [] { return std::string("stream closed"); }, 1},
        UploadFaultCase{"ErrorOnChunkStream", Fault::ChunkError, [] { return std::string("server error 500: x"); },
                        1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- downloads ----

struct ProgressCase {
  const char* name;
  uint64_t size;
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  size_t chunk_gets;
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class DownloadProgress : public FaultTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(DownloadProgress, ReportsEachChunkThenTheWholeOnce) {
  const ProgressCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(Fault::None));
  const auto data = random_bytes(c.size, 14);
  peer_->put_object("alice/object", data);
  Progress down;
  auto got = block_on(get_file(client_->link(), "alice/object", local("object").string(), down.fn()));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, c.size);
  EXPECT_EQ(down.reports, c.reports);
  EXPECT_EQ(peer_->chunks_requested().size(), c.chunk_gets);
  EXPECT_EQ(read_file(local("object")), data);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"object"}) << "no temporary file is left";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadProgress,
    ::testing::Values(ProgressCase{"Empty", 0, {{0, 0}}, 0},
                      ProgressCase{"SixMebibytes", 6291456, {{4194304, 6291456}, {6291456, 6291456}, {6291456, 6291456}}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct DownloadFaultCase {
  const char* name;
  Fault fault;
  uint32_t after;  // chunks (or manifests) served correctly first
  std::string key;
  std::string dest;  // relative to the scratch folder
  bool dest_exists;
  // The expected text, given the object's bytes.
  std::string (*text)(const std::vector<uint8_t>& data);
  size_t chunk_gets;  // chunk streams the client opens before it stops
};

void PrintTo(const DownloadFaultCase& c, std::ostream* os) { *os << c.name; }

class DownloadFault : public FaultTest, public ::testing::WithParamInterface<DownloadFaultCase> {};

TEST_P(DownloadFault, EndsInItsErrorAndLeavesTheDestinationAsItWas) {
  const DownloadFaultCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(c.fault, c.after));
  const auto data = random_bytes(6 * MiB, 15);
  peer_->put_object("alice/six.bin", data);
  const std::vector<uint8_t> before = {1, 2, 3};
  if (c.dest_exists) write_file(local(c.dest), before);

  Progress down;
  auto got = block_on(get_file(client_->link(), c.key, local(c.dest).string(), down.fn()));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), c.text(data));
  EXPECT_EQ(peer_->chunks_requested().size(), c.chunk_gets);
  EXPECT_EQ(received_of<Stat>().size(), 1u) << "every download starts with its Stat";
  // Nothing unverified reached the destination, and no temporary file is left beside it.
  if (c.dest_exists) {
    EXPECT_EQ(read_file(local(c.dest)), before);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{c.dest});
  } else {
    EXPECT_TRUE(names_in(dir_.path()).empty());
  }
  for (const auto& r : down.reports) EXPECT_LT(r.first, r.second) << "no report of completion";
  expect_usable();
}

const std::string kInvalid = "protocol violation: invalid manifest from server: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFault,
    ::testing::Values(
        DownloadFaultCase{"MissingObject", Fault::None, 0, "alice/absent.bin", "dest", false,
                          [](const auto&) { return std::string("server error 404: no such key"); }, 0},
        DownloadFaultCase{"DestinationFolderMissing", Fault::None, 0, "alice/six.bin", "missing/dest", false,
                          [](const auto&) { return std::string("i/o: No such file or directory (os error 2)"); }, 0},
        DownloadFaultCase{"ManifestNotContiguous", Fault::ManifestNotContiguous, 0, "alice/six.bin", "dest", true,
                          [](const auto&) {
                            return kInvalid + "chunk at offset 4194305 is not contiguous (expected offset 4194304)";
                          },
                          0},
        DownloadFaultCase{"ManifestOverflow", Fault::ManifestOverflow, 0, "alice/six.bin", "dest", true,
                          [](const auto&) { return kInvalid + "chunk lengths overflow u64 (hostile manifest)"; }, 0},
        DownloadFaultCase{"ManifestSizeMismatch", Fault::ManifestSizeMismatch, 0, "alice/six.bin", "dest", false,
                          [](const auto&) {
                            return kInvalid + "manifest size 6291457 does not match chunk lengths sum 6291456";
                          },
                          0},
        DownloadFaultCase{"HeaderForAnotherDigest", Fault::HeaderOtherDigest, 1, "alice/six.bin", "dest", true,
                          [](const auto& d) { return "chunk verification failed for " + hex_of_chunk(d, 1) + " (I5)"; },
                          2},
        DownloadFaultCase{"HeaderForAnotherLength", Fault::HeaderOtherLength, 0, "alice/six.bin", "dest", true,
                          [](const auto& d) { return "chunk verification failed for " + hex_of_chunk(d, 0) + " (I5)"; },
                          1},
        DownloadFaultCase{"FlippedDataByte", Fault::FlippedByte, 1, "alice/six.bin", "dest", true,
                          [](const auto& d) { return "chunk verification failed for " + hex_of_chunk(d, 1) + " (I5)"; },
                          2},
        DownloadFaultCase{"ChunkStreamEndedWithNothing", Fault::ChunkStreamEmpty, 0, "alice/six.bin", "dest", true,
                          [](const auto&) { return std::string("i/o: stream finished early (0 bytes read)"); }, 1},
        DownloadFaultCase{"SecondChunkStreamEndedWithNothing", Fault::ChunkStreamEmpty, 1, "alice/six.bin", "dest", false,
                          [](const auto&) { return std::string("i/o: stream finished early (0 bytes read)"); }, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- listings ----

struct ListCase {
  const char* name;
  size_t page_size;
  Fault fault;
  std::string prefix;
  std::vector<std::string> keys;  // expected, when error is empty
  std::string error;
  size_t exchanges;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class Listing : public FaultTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(Listing, FollowsCursorsToTheEnd) {
  const ListCase& c = GetParam();
  FaultPeerOptions o;
  o.fault = c.fault;
  o.list_page_size = c.page_size;
  ASSERT_NO_FATAL_FAILURE(start(o));
  for (const char* k : {"alice/a", "alice/b", "alice/c", "alice/d", "alice/e", "bob/x"}) peer_->put_object(k, {1});
  auto keys = block_on(list(client_->control(), c.prefix));
  if (c.error.empty()) {
    ASSERT_TRUE(keys.ok()) << keys.error().to_string();
    EXPECT_EQ(*keys, c.keys);
  } else {
    ASSERT_FALSE(keys.ok());
    EXPECT_EQ(keys.error().to_string(), c.error);
  }
  // Every request carries the prefix unchanged, and each later one the cursor of the answer before.
  const auto lists = received_of<List>();
  ASSERT_EQ(lists.size(), c.exchanges);
  for (size_t i = 0; i < lists.size(); ++i) {
    EXPECT_EQ(lists[i].prefix, c.prefix);
    if (i == 0) {
      EXPECT_FALSE(lists[i].cursor.has_value());
    } else {
      EXPECT_EQ(lists[i].cursor, std::optional<std::string>(c.keys.at(i * c.page_size - 1)));
    }
  }
  expect_usable();
}

const std::vector<std::string> kAliceKeys = {"alice/a", "alice/b", "alice/c", "alice/d", "alice/e"};

INSTANTIATE_TEST_SUITE_P(
    Cases, Listing,
    ::testing::Values(ListCase{"OnePage", 1000, Fault::None, "alice/", kAliceKeys, "", 1},
                      ListCase{"PagesOfTwo", 2, Fault::None, "alice/", kAliceKeys, "", 3},
                      ListCase{"PagesOfOne", 1, Fault::None, "alice/", kAliceKeys, "", 5},
                      ListCase{"Nothing", 2, Fault::None, "carol/", {}, "", 1},
                      ListCase{"ErrorOnSecondPage", 2, Fault::ListErrorOnLaterPage, "alice/", kAliceKeys,
                               "server error 503: page lost", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- renames ----

struct RenameCase {
  const char* name;
  Fault fault;
  std::string error;
  bool under_old, under_new;  // where the object is afterwards
  size_t commits;
};

void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }

class Rename : public FaultTest, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(Rename, MovesTheManifestOrStopsAtTheFailedStep) {
  const RenameCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(c.fault));
  peer_->put_object("alice/old", random_bytes(5 * MiB, 16), 1234);
  auto r = block_on(rename(client_->control(), "alice/old", "alice/new"));
  if (c.error.empty()) {
    EXPECT_TRUE(r.ok()) << r.error().to_string();
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_EQ(peer_->has_object("alice/old"), c.under_old);
  EXPECT_EQ(peer_->has_object("alice/new"), c.under_new);
  EXPECT_EQ(peer_->commits_received(), c.commits);
  EXPECT_TRUE(peer_->chunks_received().empty()) << "a rename moves no chunk data";
  if (c.under_new) {
    auto st = block_on(stat(client_->control(), "alice/new"));
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(st->size, 5 * MiB);
    EXPECT_EQ(st->mtime, 1234);
  }
  expect_usable();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rename,
    ::testing::Values(
        RenameCase{"Succeeds", Fault::None, "", false, true, 1},
        RenameCase{"ChunksLostMidRename", Fault::WantHeldChunks,
                   "protocol violation: server lost chunks mid-rename (I4 would refuse the commit)", true, false, 0},
        RenameCase{"DeleteRefused", Fault::DeleteRefused, "server error 403: delete refused", true, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, TwoStatsStartedTogetherEachGetTheirOwnAnswer) {
  ASSERT_NO_FATAL_FAILURE(start(Fault::None));
  peer_->put_object("alice/small", random_bytes(10, 19), 1);
  peer_->put_object("alice/large", random_bytes(MiB, 20), 2);
  ClientResult<StatOk> small = zembo_core::Err{ClientError::protocol_violation("not run")};
  ClientResult<StatOk> large = small;
  std::thread a([&] { small = block_on(stat(client_->control(), "alice/small")); });
  std::thread b([&] { large = block_on(stat(client_->control(), "alice/large")); });
  a.join();
  b.join();
  ASSERT_TRUE(small.ok()) << small.error().to_string();
  ASSERT_TRUE(large.ok()) << large.error().to_string();
  EXPECT_EQ(*small, (StatOk{10, 1, DurabilityClass::Cached}));
  EXPECT_EQ(*large, (StatOk{MiB, 2, DurabilityClass::Cached}));
  EXPECT_EQ(received_of<Stat>().size(), 2u);
}

// ---- a control stream cut inside an exchange ----

struct CutCase {
  const char* name;
  Fault fault;
  std::string (*text)();
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class ControlCut : public FaultTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(ControlCut, ClosesTheConnectionSoNoLaterRequestTakesAnOldAnswer) {
  const CutCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(c.fault));
  peer_->put_object("alice/x", random_bytes(100, 17), 42);
  auto st = block_on(stat(client_->control(), "alice/x"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), c.text());
  // Closing is posted to the transport's thread; it is visible shortly after the failure.
  for (int i = 0; i < 5000 && !client_->is_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(client_->is_closed());
  auto later = block_on(stat(client_->control(), "alice/x"));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().to_string(), "i/o: connection lost");
  EXPECT_EQ(received_of<Stat>().size(), 1u) << "nothing more is sent on a closed connection";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlCut,
    ::testing::Values(CutCase{"FinishedInsteadOfAnswering", Fault::ControlFinish,
                              [] { return std::string("stream closed"); }},
                      CutCase{"CutInsideTheAnswerFrame", Fault::ControlCutInFrame,
                              [] {
                                const size_t body = encode_frame(StatOk{100, 42, DurabilityClass::Cached}).size();
                                return "i/o: stream finished early (" + std::to_string(body / 2) + " bytes read)";
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembo_proto
