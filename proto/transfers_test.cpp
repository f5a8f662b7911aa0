// Uploads, downloads, folder markers and renames, each case run twice: against the in-memory peer
// (deterministic, no transport) and against the peer over loopback QUIC and TLS. A case that
// breaks the protocol names one Fault, which both peers play the same way: the operation must end in
// its own error text, commit nothing that was not wholly sent, write nothing unverified, and leave
// the connection usable.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/chunk.h"
#include "core/manifest.h"
#include "proto/files.h"
#include "proto/requests.h"
#include "proto/testing/deadline.h"
#include "proto/testing/over_both_peers.h"

namespace zembo_proto {
namespace {

using testing::case_and_peer;
using testing::Fault;
using testing::kBothPeers;
using testing::OverBothPeers;
using testing::peer_only;
using testing::PeerKind;
using testing::PeerSetup;
using testing::PeerUnderTest;
using testing::ProgressLog;
using Reports = std::vector<std::pair<uint64_t, uint64_t>>;
using Names = std::vector<std::string>;

// Kept as uint64_t so products like 10 * MiB compare directly with the 64-bit byte counts in
// summaries and reports.
constexpr uint64_t MiB = 1024 * 1024;
// Splits data with the core chunker and returns the hex digest of the chunk at index, the form the
// verification error texts use. at() throws when index is past the last chunk.
std::string hex_of_chunk(const std::vector<uint8_t>& data, size_t index) {
  return zembo_core::chunks_from_bytes(data).at(index).hash.to_hex();
}

// ---- uploads ----

class ThreeChunkUpload : public OverBothPeers<std::tuple<PeerKind, uint16_t>> {};

// One permit sends the chunks one after another; sixteen have all three in flight at once (the peer
// answers none before all three have arrived). A file the peer then holds travels as its manifest.
TEST_P(ThreeChunkUpload, GoesAsThreeChunksWithCumulativeProgressAndAHeldCopyAsItsManifest) {
  const uint16_t parallelism = std::get<1>(GetParam());
  PeerSetup s;
  s.parallelism = parallelism;
  // The barrier is set only when all three chunks can be in flight. With one permit, the client
  // would wait for an ack the peer never sends before a second chunk arrives.
  if (parallelism >= 3) s.ack_barrier = 3;
  ASSERT_NO_FATAL_FAILURE(start(std::move(s)));
  EXPECT_EQ(peer_->link().parallelism, parallelism);
  // With 4 MiB chunks, 10 MiB makes three chunks of 4, 4 and 2 MiB.
  const uint64_t size = 10 * MiB;
  const auto data = testing::pattern_bytes(size, 1);
  testing::write_file(local("ten"), data);

  ProgressLog up = log_with_commits();
  auto sent = block_on(put_file(peer_->link(), local("ten"), "alice/ten.bin", up.fn()));
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  // The fields in order are file size, bytes sent, chunks in the manifest, chunks sent and
  // durability text; on a first upload every chunk travels.
  EXPECT_EQ(*sent, (PutSummary{size, size, 3, 3, "cached"}));
  EXPECT_EQ(peer_->object_bytes("alice/ten.bin"), data);
  EXPECT_EQ(peer_->chunks_received().size(), 3u);
  // One permit never has two chunk uploads open together. Sixteen must reach all three at once, or
  // the barrier would hold every ack back.
  EXPECT_EQ(peer_->most_uploads_at_once(), parallelism == 1 ? 1u : 3u);
  // Chunk streams are not control requests, so only the announce and the commit show here.
  EXPECT_EQ(peer_->request_names(), (Names{"PutManifest", "CommitManifest"}));

  // One report per chunk read, cumulative and never above the total, then one after the commit.
  const Reports reports = up.reports();
  // Entry i is the number of commits the peer had seen when report i arrived, so only the last
  // report may come after the commit.
  const auto commits_seen = up.seen();
  ASSERT_EQ(reports.size(), 4u);
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, size);
    EXPECT_LE(reports[i].first, size);
    // Strict growth is checked only across the three read reports; the completion report repeats
    // the total and would fail a strict check.
    if (i > 0 && i < 3) {
      EXPECT_LT(reports[i - 1].first, reports[i].first);
    }
    EXPECT_EQ(commits_seen[i], i == 3 ? 1u : 0u) << "report " << i;
  }
  // The third read already reaches the whole 10 MiB (4 + 4 + 2), and the completion report repeats
  // it.
  EXPECT_EQ(reports[2], std::make_pair(size, size));
  EXPECT_EQ(reports[3], std::make_pair(size, size));

  // The same bytes under another key: the peer holds every chunk, so only the manifest travels.
  const size_t streams_before = peer_->chunk_streams();
  ProgressLog held;
  auto again = block_on(put_file(peer_->link(), local("ten"), "alice/copy.bin", held.fn()));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  // The peer's Want lists none of the digests it already holds, so zero bytes and zero chunks are
  // sent, while the manifest still counts three chunks.
  EXPECT_EQ(*again, (PutSummary{size, 0, 3, 0, "cached"}));
  EXPECT_EQ(held.reports(), (Reports{{size, size}})) << "no chunk read again";
  EXPECT_EQ(peer_->chunk_streams(), streams_before) << "no chunk stream for a held file";
  const auto all = peer_->requests();
  // These are the two requests of the first upload plus this upload's announce and commit, in that
  // order.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<PutManifest>(all[2]));
  EXPECT_EQ(all[3], Message(CommitManifest{"alice/copy.bin", DurabilityClass::Cached}));

  // Reading the copy back shows that a manifest-only commit points at the chunks stored by the
  // first upload.
  auto back = block_on(get_file(peer_->link(), "alice/copy.bin", local("back"), nullptr));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(testing::read_file(local("back")), data);
}

INSTANTIATE_TEST_SUITE_P(Parallelism, ThreeChunkUpload,
                         ::testing::Combine(kBothPeers, ::testing::Values<uint16_t>(1, 16)),
                         [](const auto& info) {
                           // Each case is named by the peer's name, an underscore and the permit
                           // count, so the two permit counts of one peer get distinct names.
                           return std::string(testing::peer_name(std::get<0>(info.param))) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

class Transfers : public OverBothPeers<PeerKind> {};

TEST_P(Transfers, ADoubledDigestIsUploadedAndCountedTwiceWithProgressWithinTheTotal) {
  // With this fault, every Want this peer sends lists each wanted digest twice, side by side.
  ASSERT_NO_FATAL_FAILURE(start(Fault::WantDoubledDigest));
  const auto data = testing::pattern_bytes(5 * MiB, 2);
  testing::write_file(local("five"), data);
  ProgressLog up;
  auto sent = block_on(put_file(peer_->link(), local("five"), "alice/five.bin", up.fn()));
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  // 5 MiB makes two chunks of 4 and 1 MiB. Each is sent twice, so 10 MiB and four chunks travel
  // for a 5 MiB file.
  EXPECT_EQ(*sent, (PutSummary{5 * MiB, 10 * MiB, 2, 4, "cached"}));
  const auto chunks = zembo_core::chunks_from_bytes(data);
  auto got = peer_->chunks_received();
  // Sorting both sides makes the comparison independent of the order in which parallel chunk
  // streams reach the peer.
  auto by_bytes = [](const ChunkHash& a, const ChunkHash& b) { return a.bytes < b.bytes; };
  std::sort(got.begin(), got.end(), by_bytes);
  std::vector<ChunkHash> want = {chunks[0].hash, chunks[0].hash, chunks[1].hash, chunks[1].hash};
  std::sort(want.begin(), want.end(), by_bytes);
  EXPECT_EQ(got, want);
  EXPECT_EQ(peer_->object_bytes("alice/five.bin"), data);
  // Four reads and the closing report; the count never passes the file's size.
  const Reports reports = up.reports();
  ASSERT_EQ(reports.size(), 5u);
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, 5 * MiB);
    EXPECT_LE(reports[i].first, 5 * MiB);
    // Four reads total 10 MiB, yet no report may pass 5 MiB, so a repeated digest cannot add its
    // bytes again; equal neighbours are therefore allowed.
    if (i > 0) {
      EXPECT_LE(reports[i - 1].first, reports[i].first);
    }
  }
  EXPECT_EQ(reports.back(), std::make_pair(5 * MiB, 5 * MiB));
}

TEST_P(Transfers, AnEmptyFileCommitsWithoutChunksAndReportsOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  testing::write_file(local("empty"), {});
  ProgressLog up;
  auto sent = block_on(put_file(peer_->link(), local("empty"), "alice/empty", up.fn()));
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  // An empty file has no chunks, so its manifest lists none, nothing can be wanted and no chunk
  // stream opens.
  EXPECT_EQ(*sent, (PutSummary{0, 0, 0, 0, "cached"}));
  // The single (0, 0) report is the completion; there is nothing to read before it.
  EXPECT_EQ(up.reports(), (Reports{{0, 0}}));
  EXPECT_EQ(peer_->chunk_streams(), 0u);
  EXPECT_EQ(peer_->request_names(), (Names{"PutManifest", "CommitManifest"}));
  EXPECT_EQ(peer_->object_bytes("alice/empty"), std::vector<uint8_t>{});
}

TEST_P(Transfers, TwoIdenticalChunksWantedOnceAreReadOnceFromTheLaterOffset) {
  ASSERT_NO_FATAL_FAILURE(start());
  // One chunk's worth of bytes, written twice, so both chunks of data have the same digest.
  auto half = testing::pattern_bytes(zembo_core::CHUNK_SIZE, 3);
  std::vector<uint8_t> data = half;
  data.insert(data.end(), half.begin(), half.end());
  Manifest m;
  m.key = "alice/twice";
  m.size = data.size();
  m.chunks = zembo_core::chunks_from_bytes(data);
  ASSERT_EQ(m.chunks[0].hash, m.chunks[1].hash);
  // RecordingSource serves data from memory and records each read, so the test can see which
  // offsets put reads.
  auto source = std::make_shared<testing::RecordingSource>(data);
  // put takes a prepared manifest and a byte source instead of a path, so no local file is
  // involved.
  auto out = block_on(put(peer_->link(), m, source));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // The Want names the shared digest once, so one 4 MiB chunk travels although the manifest lists
  // two.
  EXPECT_EQ(out->chunks_sent, 1u);
  EXPECT_EQ(out->bytes_sent, 4 * MiB);
  // There is a single read. Whichever member of the pair is the offset, it is 4 MiB, the start of
  // the second copy.
  EXPECT_EQ(source->reads(), (Reports{{4 * MiB, 4 * MiB}}));
  EXPECT_EQ(peer_->object_bytes("alice/twice"), data);
}

// A file sent ahead in two steps, each announcing the whole prefix and committing nothing, then
// uploaded: the upload sends only the chunks not sent ahead.
TEST_P(Transfers, AnUploadAfterSendingAheadSendsOnlyTheRest) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto data = testing::pattern_bytes(14 * MiB, 4);
  testing::write_file(local("big"), data);
  AheadAnnouncements ahead;
  // Sending ahead the first 4 MiB announces that prefix and uploads its one chunk. The result is
  // the number of bytes this step sent.
  auto first = block_on(upload_ahead(peer_->link(), ahead, local("big"), "alice/big", 4 * MiB));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(*first, 4 * MiB);
  // Asked for 8 MiB, this step sends only the second chunk, because the peer already holds the
  // first; hence 4 MiB again.
  auto second = block_on(upload_ahead(peer_->link(), ahead, local("big"), "alice/big", 8 * MiB));
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(*second, 4 * MiB);
  // Each step announces the prefix but neither commits, so the key has no object yet.
  EXPECT_EQ(peer_->request_names(), (Names{"PutManifest", "PutManifest"}));
  EXPECT_FALSE(peer_->has_object("alice/big"));
  EXPECT_EQ(peer_->chunks_received().size(), 2u);

  ProgressLog up;
  auto sent = block_on(put_file(peer_->link(), local("big"), "alice/big", up.fn()));
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  // 14 MiB makes chunks of 4, 4, 4 and 2 MiB. The upload sends the last two, 4 + 2 = 6 MiB, and
  // the summary still counts all four chunks of the manifest.
  EXPECT_EQ(*sent, (PutSummary{14 * MiB, 6 * MiB, 4, 2, "cached"}));
  EXPECT_EQ(peer_->chunks_received().size(), 4u);
  EXPECT_EQ(up.reports().back(), std::make_pair(14 * MiB, 14 * MiB));
  EXPECT_EQ(peer_->object_bytes("alice/big"), data);
}

// What was sent ahead never decides what is committed: bytes changed after they were sent ahead are
// uploaded as they are at the upload, and a file written anew is hashed again from its start.
TEST_P(Transfers, BytesChangedAfterBeingSentAheadAreCommittedAsTheyAreAtTheUpload) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto data = testing::pattern_bytes(10 * MiB, 5);
  testing::write_file(local("f"), data);
  AheadAnnouncements ahead;
  // This sends chunks 0 and 1 (bytes 0 to 8 MiB) ahead without committing.
  ASSERT_TRUE(block_on(upload_ahead(peer_->link(), ahead, local("f"), "alice/f", 8 * MiB)).ok());
  // Byte 100 lies in chunk 0 and byte 5 MiB in chunk 1, so both chunks sent ahead no longer match
  // the file.
  data[100] ^= 0xff;
  data[5 * MiB] ^= 0xff;
  testing::write_file(local("f"), data);
  auto sent = block_on(put_file(peer_->link(), local("f"), "alice/f", nullptr));
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  // All three chunks travel: the two changed ones, now with new digests, and the 2 MiB tail that
  // was never sent ahead.
  EXPECT_EQ(sent->chunksSent, 3u);
  EXPECT_EQ(peer_->object_bytes("alice/f"), data);

  // Written anew, and sent ahead again only as far as before: every chunk of it is hashed anew.
  const auto other = testing::pattern_bytes(8 * MiB, 6);
  testing::write_file(local("f"), other);
  // A result of 8 MiB means both chunks of the rewritten file travelled; none of its digests
  // matched what the peer held.
  auto again = block_on(upload_ahead(peer_->link(), ahead, local("f"), "alice/f", 8 * MiB));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(*again, 8 * MiB);
  auto last = block_on(put_file(peer_->link(), local("f"), "alice/f", nullptr));
  ASSERT_TRUE(last.ok()) << last.error().to_string();
  // Every chunk of the 8 MiB file was sent ahead just before, so the upload only announces and
  // commits. The object check below shows the committed content is the new file's.
  EXPECT_EQ(last->chunksSent, 0u);
  EXPECT_EQ(peer_->object_bytes("alice/f"), other);
}

// An upload of a key announces only once the sending ahead of that key under way has ended (hashing
// meanwhile), and while it is under way no sending ahead of the key begins: an announcement ahead
// after the upload's own would replace it before its commit.
TEST_P(Transfers, AnUploadAnnouncesAfterTheSendingAheadUnderWayAndNoneBeginsMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto data = testing::pattern_bytes(9 * MiB, 8);
  testing::write_file(local("big"), data);
  AheadAnnouncements ahead;
  ASSERT_TRUE(ahead.begin("alice/big"));  // as a sending ahead does while it runs
  // Passing ahead ties the upload to the same per-key registry that upload_ahead uses.
  auto upload = put_file(peer_->link(), local("big"), "alice/big", nullptr, &ahead);
  auto parker = std::make_shared<ThreadParker>();
  // poll returns false while the task cannot finish. The peer having seen no request shows it
  // stopped before announcing.
  ASSERT_FALSE(upload.poll(Waker(parker)));  // hashed, and waiting
  EXPECT_EQ(peer_->request_names(), Names{});

  // While the upload holds the key, a send-ahead of the same key fails at once with its own text
  // instead of waiting.
  auto refused = block_on(upload_ahead(peer_->link(), ahead, local("big"), "alice/big", 8 * MiB));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "i/o: an upload of this key is under way");
  auto other = block_on(upload_ahead(peer_->link(), ahead, local("big"), "alice/other", 4 * MiB));
  EXPECT_TRUE(other.ok()) << "other keys are not held up";

  // Releasing the key lets the waiting upload go on. The loop polls it to the end and parks the
  // thread between wake-ups.
  ahead.end("alice/big");
  while (!upload.poll(Waker(parker))) parker->park();
  auto sent = upload.take();
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  EXPECT_EQ(peer_->object_bytes("alice/big"), data);
  // Reopened once the upload ended.
  EXPECT_TRUE(block_on(upload_ahead(peer_->link(), ahead, local("big"), "alice/big", 8 * MiB)).ok());
}

TEST_P(Transfers, SendingAheadNeedsWholeChunksOfTheFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  testing::write_file(local("short"), testing::pattern_bytes(6 * MiB, 7));
  AheadAnnouncements ahead;
  struct Case {
    std::string path;
    uint64_t length;
    std::string error;
  } cases[] = {
      {local("short"), 0, "i/o: length to send ahead is not a whole number of chunks"},
      {local("short"), 5 * MiB, "i/o: length to send ahead is not a whole number of chunks"},
      {local("short"), 8 * MiB, "i/o: failed to fill whole buffer"},
      {local("absent"), 4 * MiB, "i/o: No such file or directory (os error 2)"},
  };
  // 0 and 5 MiB are refused with the same text as lengths that are not whole chunks. 8 MiB is
  // whole but the 6 MiB file ends inside its second chunk. The absent path fails when opened.
  for (const auto& c : cases) {
    auto r = block_on(upload_ahead(peer_->link(), ahead, c.path, "alice/short", c.length));
    ASSERT_FALSE(r.ok()) << c.length;
    EXPECT_EQ(r.error().to_string(), c.error) << c.length;
  }
  // No case reaches the peer: there is no announce and no chunk stream.
  EXPECT_EQ(peer_->request_names(), Names{});
  EXPECT_EQ(peer_->chunk_streams(), 0u);
}

// Folder markers: the key ends in one "/", and whatever the peer lists as wanted is ignored.
TEST_P(Transfers, FolderMarkersCommitTheirKeyDespiteANonEmptyWant) {
  // This peer adds an unknown digest to every Want. A folder marker must commit anyway, so that
  // digest is ignored.
  ASSERT_NO_FATAL_FAILURE(start(Fault::WantUnknownDigest));
  const std::pair<std::string, std::string> cases[] = {
      {"alice/docs", "alice/docs/"}, {"alice/more/", "alice/more/"}, {"", "/"}};
  for (const auto& [path, key] : cases) {
    SCOPED_TRACE(path);
    // Counting the requests made so far lets each case check only its own two.
    const size_t before = peer_->requests().size();
    auto r = block_on(create_folder(peer_->control(), path));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(peer_->object_bytes(key), std::vector<uint8_t>{});
    const auto all = peer_->requests();
    ASSERT_EQ(all.size(), before + 2);
    const auto* put = std::get_if<PutManifest>(&all[before]);
    ASSERT_TRUE(put);
    EXPECT_EQ(put->manifest.key, key);
    EXPECT_EQ(put->manifest.size, 0u);
    EXPECT_TRUE(put->manifest.chunks.empty());
    // The marker's mtime must be above zero; a zero would fail here.
    EXPECT_GT(put->manifest.mtime, 0);
    EXPECT_TRUE(std::holds_alternative<CommitManifest>(all[before + 1]));
  }
  EXPECT_EQ(peer_->chunk_streams(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Peers, Transfers, kBothPeers, peer_only);

// A local file that cannot be read ends the upload in "i/o: ..." and commits nothing.
struct LocalFileCase {
  const char* name;
  bool create;                // the file exists when the upload starts
  bool truncate_on_announce;  // shortened between hashing and the chunk reads
  std::string text;
  Names requests;
};

// gtest calls PrintTo to show a parameter; printing only the name keeps failure output short.
void PrintTo(const LocalFileCase& c, std::ostream* os) { *os << c.name; }

class LocalFile : public OverBothPeers<std::tuple<PeerKind, LocalFileCase>> {};

TEST_P(LocalFile, FailsTheUploadWithoutACommit) {
  const LocalFileCase& c = std::get<1>(GetParam());
  const std::string path = local("file");
  PeerSetup s;
  if (c.truncate_on_announce) {
    // The 6 MiB file shrinks to 3 MiB as soon as the peer sees the announcement. Hashing has
    // already read the full file, but the first chunk's read (0 to 4 MiB) now falls short.
    s.on_request = [path](const Message& m) {
      if (std::holds_alternative<PutManifest>(m)) std::filesystem::resize_file(path, 3 * MiB);
    };
  }
  ASSERT_NO_FATAL_FAILURE(start(std::move(s)));
  // The Missing case never creates the file, so the upload fails before it announces anything.
  if (c.create) testing::write_file(path, testing::pattern_bytes(6 * MiB, 4));
  auto sent = block_on(put_file(peer_->link(), path, "alice/file", nullptr));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, ClientError::Kind::LocalIo);
  EXPECT_EQ(sent.error().to_string(), c.text);
  // Missing sends no request. ShortenedAfterHashing sends the announce only, never a commit.
  EXPECT_EQ(peer_->request_names(), c.requests);
  EXPECT_FALSE(peer_->has_object("alice/file"));
  // After a local failure, the connection must still serve further requests.
  expect_usable();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalFile,
    ::testing::Combine(kBothPeers,
                       ::testing::Values(LocalFileCase{"Missing", false, false,
                                                       "i/o: No such file or directory (os error 2)", {}},
                                         LocalFileCase{"ShortenedAfterHashing", true, true,
                                                       "i/o: failed to fill whole buffer", {"PutManifest"}})),
    case_and_peer<LocalFileCase>);

struct UploadFaultCase {
  const char* name;
  Fault fault;
  // Correct replies before the fault strikes; with 1 and a 9 MiB file, the second of three chunks
  // fails.
  uint32_t after;
  uint64_t size;
  // The text is a function because some texts embed the foreign digest's hex, which is built at
  // run time.
  std::string (*text)();
  int chunk_streams;  // what the peer sees before the upload stops; -1: any number
};

void PrintTo(const UploadFaultCase& c, std::ostream* os) { *os << c.name; }

class UploadFault : public OverBothPeers<std::tuple<PeerKind, UploadFaultCase>> {};

TEST_P(UploadFault, EndsInItsErrorAndCommitsNothing) {
  const UploadFaultCase& c = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(start(c.fault, c.after));
  testing::write_file(local("f"), testing::pattern_bytes(c.size, 5));
  ProgressLog up;
  auto sent = block_on(put_file(peer_->link(), local("f"), "alice/f.bin", up.fn()));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().to_string(), c.text());
  // Only the announce reaches the control stream; the failed upload never sends a commit.
  EXPECT_EQ(peer_->request_names(), Names{"PutManifest"});
  EXPECT_FALSE(peer_->has_object("alice/f.bin"));
  // Skipped for -1. Otherwise the peer must have received exactly that many chunks, with one
  // progress report for each.
  if (c.chunk_streams >= 0) {
    EXPECT_EQ(peer_->chunks_received().size(), size_t(c.chunk_streams));
    EXPECT_EQ(up.reports().size(), size_t(c.chunk_streams)) << "one report per chunk read, none of completion";
  }
  expect_usable();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadFault,
    ::testing::Combine(
        kBothPeers,
        ::testing::Values(
            UploadFaultCase{"WantUnknownDigest", Fault::WantUnknownDigest, 0, MiB,
                            [] {
                              // The client rejects a Want that names a digest outside its manifest
                              // before opening any chunk stream, hence 0.
                              return "protocol violation: server wants unknown " + testing::foreign_digest().to_hex();
                            },
                            0},
            UploadFaultCase{"ChunkAckOtherDigest", Fault::ChunkAckOtherDigest, 0, MiB,
                            [] {
                              // An ack naming a digest other than the one sent is rejected as an
                              // unexpected message after that one chunk stream.
                              return "protocol violation: unexpected message: ChunkAck { hash: ChunkHash(" +
                                     testing::foreign_digest().to_hex() + "), class: Cached }";
                            },
                            1},
            UploadFaultCase{"ChunkFinishedWithoutReply", Fault::ChunkFinishNoReply, 0, MiB,
                            [] { return std::string("stream closed"); }, 1},
            UploadFaultCase{"ErrorOnChunkStream", Fault::ChunkError, 0, MiB,
                            [] { return std::string("server error 500: x"); }, 1},
            // The others of the file's three chunks are acknowledged; the upload fails all the same.
            UploadFaultCase{"ErrorOnTheSecondOfThreeChunks", Fault::ChunkError, 1, 9 * MiB,
                            [] { return std::string("server error 500: x"); }, -1})),
    case_and_peer<UploadFaultCase>);

// ---- downloads ----

struct ProgressCase {
  const char* name;
  uint64_t size;
  Reports reports;
  size_t chunk_gets;
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class DownloadProgress : public OverBothPeers<std::tuple<PeerKind, ProgressCase>> {};

TEST_P(DownloadProgress, ReportsEachChunkThenTheWholeOnce) {
  const ProgressCase& c = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(start());
  const auto data = testing::pattern_bytes(c.size, 6);
  peer_->put_object("alice/object", data);
  ProgressLog down;
  auto got = block_on(get_file(peer_->link(), "alice/object", local("object"), down.fn()));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, c.size);
  EXPECT_EQ(down.reports(), c.reports);
  // Each chunk is requested once, on its own stream.
  EXPECT_EQ(peer_->chunks_requested().size(), c.chunk_gets);
  EXPECT_EQ(peer_->chunk_streams(), c.chunk_gets);
  EXPECT_EQ(testing::read_file(local("object")), data);
  // Only the destination remains in the scratch folder.
  EXPECT_EQ(dir_.entries(), Names{"object"}) << "no temporary file is left";
}

// 6 MiB makes a 4 MiB and a 2 MiB chunk: one report per verified chunk, then the completion
// repeating the total. An empty object reports (0, 0) once and requests no chunk.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadProgress,
    ::testing::Combine(kBothPeers, ::testing::Values(ProgressCase{"Empty", 0, {{0, 0}}, 0},
                                                     ProgressCase{"SixMebibytes",
                                                                  6291456,
                                                                  {{4194304, 6291456},
                                                                   {6291456, 6291456},
                                                                   {6291456, 6291456}},
                                                                  2})),
    case_and_peer<ProgressCase>);

// The peer's transport as a client sees it over a long path: its round trip is 40 ms.
class FarPath final : public Transport {
 public:
  // Every call goes to inner unchanged except the round-trip estimate.
  explicit FarPath(Transport& inner) : inner_(inner) {}
  Task<zembo_core::Result<BiStream, std::string>> open_bi() override { return inner_.open_bi(); }
  Executor& executor() override { return inner_.executor(); }
  bool is_closed() const override { return inner_.is_closed(); }
  std::string peer_close_text() const override { return inner_.peer_close_text(); }
  void close(uint64_t app_error_code, std::string_view reason) override { inner_.close(app_error_code, reason); }
  // 40 ms in nanoseconds. Only this estimate differs from the inner transport; the traffic itself
  // still runs over loopback.
  uint64_t smoothed_rtt_ns() const override { return 40'000'000; }

 private:
  // Held by reference, so the wrapped transport must outlive this FarPath.
  Transport& inner_;
};

// Over a long path the next chunk's request must be out before the current chunk's data is read:
// asked for later, every chunk leaves the path idle for a round trip. This peer sends each of the
// first two answers' data only once a further chunk has been asked for.
class NextChunk : public OverBothPeers<PeerKind> {};

TEST_P(NextChunk, IsAskedForOverALongPathBeforeTheCurrentChunksDataIsRead) {
  PeerSetup s;
  // 2 withholds the data of the first two of the three chunks. The third answer has no later
  // request to wait for.
  s.data_after_next_get = 2;
  ASSERT_NO_FATAL_FAILURE(start(std::move(s)));
  const auto data = testing::pattern_bytes(9 * MiB, 9);
  peer_->put_object("alice/nine", data);
  const ClientLink near = peer_->link();
  FarPath far(near.transport);
  // The same control stream and permit count as the peer's own link, but chunk streams go through
  // FarPath.
  const ClientLink link{near.control, far, near.parallelism};
  // A client that asks for the next chunk only after reading the current one would wait on the
  // peer forever. The 60 s bound turns that into a failure instead of a hang.
  testing::finishes_within(std::chrono::seconds(60), "a download whose answers wait for the next request", [&] {
    auto got = block_on(get_file(link, "alice/nine", local("nine"), nullptr));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
  });
  EXPECT_EQ(testing::read_file(local("nine")), data);
  // 9 MiB makes three chunks of 4, 4 and 1 MiB, each requested exactly once.
  EXPECT_EQ(peer_->chunks_requested().size(), 3u);
}

// Run only against the QUIC peer.
INSTANTIATE_TEST_SUITE_P(Quic, NextChunk, ::testing::Values(PeerKind::Quic), peer_only);

struct DownloadFaultCase {
  const char* name;
  Fault fault;
  uint32_t after;  // chunks (or manifests) served correctly first
  std::string key;
  std::string dest;  // in the scratch folder
  bool dest_exists;
  // The expected text, given the object's bytes.
  std::string (*text)(const std::vector<uint8_t>& data);
  Names requests;     // control requests of the download
  size_t chunk_gets;  // chunk streams the client opens at most before it stops
};

void PrintTo(const DownloadFaultCase& c, std::ostream* os) { *os << c.name; }

class DownloadFault : public OverBothPeers<std::tuple<PeerKind, DownloadFaultCase>> {};

TEST_P(DownloadFault, EndsInItsErrorAndLeavesTheDestinationAsItWas) {
  const DownloadFaultCase& c = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(start(c.fault, c.after));
  const auto data = testing::pattern_bytes(6 * MiB, 7);
  peer_->put_object("alice/six.bin", data);
  // Bytes already at the destination, so the test can check that a failed download leaves them
  // unchanged.
  const auto before = testing::pattern_bytes(777, 8);
  if (c.dest_exists) testing::write_file(local(c.dest), before);

  ProgressLog down;
  auto got = block_on(get_file(peer_->link(), c.key, local(c.dest), down.fn()));
  ASSERT_FALSE(got.ok());
  const std::string text = c.text(data);
  EXPECT_EQ(got.error().to_string(), text);
  // Only verification failures are checked for their error kind; other errors are checked by text
  // alone.
  if (text.starts_with("chunk verification failed")) {
    EXPECT_EQ(got.error().kind, ClientError::Kind::ChunkVerification);
  }
  EXPECT_EQ(peer_->request_names(), c.requests);
  // The chunk after the failing one is asked for while that one is read; the failure may end the
  // download before that request reaches the server.
  const size_t least = std::min<size_t>(c.chunk_gets, c.after + 1);
  EXPECT_LE(peer_->chunks_requested().size(), c.chunk_gets);
  EXPECT_GE(peer_->chunks_requested().size(), least);
  EXPECT_LE(peer_->chunk_streams(), c.chunk_gets);
  EXPECT_GE(peer_->chunk_streams(), least);
  // Nothing unverified reached the destination, and no temporary file is left beside it.
  if (c.dest_exists) {
    EXPECT_EQ(testing::read_file(local(c.dest)), before);
    EXPECT_EQ(dir_.entries(), Names{c.dest});
  } else {
    EXPECT_TRUE(dir_.entries().empty());
  }
  // Only chunks that were verified are reported, and no completion.
  const Reports verified = c.after > 0 && c.chunk_gets > 0 ? Reports{{4194304, 6291456}} : Reports{};
  EXPECT_EQ(down.reports(), verified);
  expect_usable();
}

const std::string kInvalid = "protocol violation: invalid manifest from server: ";
// Stat alone ends the missing-object and missing-folder cases. The manifest faults stop after
// GetManifest, before any chunk is asked for.
const Names kStatOnly = {"Stat"};
const Names kStatAndManifest = {"Stat", "GetManifest"};

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFault,
    ::testing::Combine(
        kBothPeers,
        ::testing::Values(
            DownloadFaultCase{"MissingObject", Fault::None, 0, "alice/absent.bin", "dest", false,
                              [](const auto&) { return std::string("server error 404: no such key"); }, kStatOnly, 0},
            DownloadFaultCase{"DestinationFolderMissing", Fault::None, 0, "alice/six.bin", "missing/dest", false,
                              [](const auto&) { return std::string("i/o: No such file or directory (os error 2)"); },
                              kStatOnly, 0},
            DownloadFaultCase{"ManifestNotContiguous", Fault::ManifestNotContiguous, 0, "alice/six.bin", "dest", true,
                              [](const auto&) {
                                // The peer shifts the second chunk's offset by one: 4194304 + 1 =
                                // 4194305.
                                return kInvalid + "chunk at offset 4194305 is not contiguous (expected offset 4194304)";
                              },
                              kStatAndManifest, 0},
            DownloadFaultCase{"ManifestOverflow", Fault::ManifestOverflow, 0, "alice/six.bin", "dest", true,
                              [](const auto&) { return kInvalid + "chunk lengths overflow u64 (hostile manifest)"; },
                              kStatAndManifest, 0},
            DownloadFaultCase{"ManifestSizeMismatch", Fault::ManifestSizeMismatch, 0, "alice/six.bin", "dest", false,
                              [](const auto&) {
                                // The peer raises the size by one: 6291456 + 1 = 6291457, while
                                // the chunks still add up to 6291456.
                                return kInvalid + "manifest size 6291457 does not match chunk lengths sum 6291456";
                              },
                              kStatAndManifest, 0},
            DownloadFaultCase{"HeaderForAnotherDigest", Fault::HeaderOtherDigest, 1, "alice/six.bin", "dest", true,
                              [](const auto& d) {
                                // The second chunk's header names another digest. The error names
                                // the digest the client asked for, taken from the object's own
                                // bytes.
                                return "chunk verification failed for " + hex_of_chunk(d, 1) + " (I5)";
                              },
                              kStatAndManifest, 2},
            DownloadFaultCase{"HeaderForAnotherLength", Fault::HeaderOtherLength, 0, "alice/six.bin", "dest", true,
                              [](const auto& d) {
                                return "chunk verification failed for " + hex_of_chunk(d, 0) + " (I5)";
                              },
                              kStatAndManifest, 2},
            DownloadFaultCase{"HeaderForAnotherLengthOnTheSecond", Fault::HeaderOtherLength, 1, "alice/six.bin",
                              "dest", true,
                              [](const auto& d) {
                                return "chunk verification failed for " + hex_of_chunk(d, 1) + " (I5)";
                              },
                              kStatAndManifest, 2},
            DownloadFaultCase{"FlippedDataByte", Fault::FlippedByte, 1, "alice/six.bin", "dest", true,
                              [](const auto& d) {
                                return "chunk verification failed for " + hex_of_chunk(d, 1) + " (I5)";
                              },
                              kStatAndManifest, 2},
            DownloadFaultCase{"ChunkStreamEndedWithNothing", Fault::ChunkStreamEmpty, 0, "alice/six.bin", "dest", true,
                              [](const auto&) { return std::string("i/o: stream finished early (0 bytes read)"); },
                              kStatAndManifest, 2},
            DownloadFaultCase{"SecondChunkStreamEndedWithNothing", Fault::ChunkStreamEmpty, 1, "alice/six.bin", "dest",
                              false,
                              [](const auto&) { return std::string("i/o: stream finished early (0 bytes read)"); },
                              kStatAndManifest, 2})),
    case_and_peer<DownloadFaultCase>);

// A download in place: each report promises that the file's first bytes are the object's.
struct InPlaceCase {
  const char* name;
  Fault fault;
  uint32_t after;
  bool ok;
  Reports reports;
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class DownloadInPlace : public OverBothPeers<std::tuple<PeerKind, InPlaceCase>> {};

TEST_P(DownloadInPlace, EveryReportedByteIsTheObjectsAndNoOtherFileAppears) {
  const InPlaceCase& c = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(start(c.fault, c.after));
  const auto data = testing::pattern_bytes(10 * MiB, 9);
  peer_->put_object("alice/ten.bin", data);
  testing::write_file(local("dest"), {});
  std::vector<std::string> wrong;
  Reports reports;
  // At each report this reads the destination and checks that its first done bytes equal the
  // object's. Mismatches are collected and checked once the download has ended.
  ProgressFn check = [&](uint64_t done, uint64_t total) {
    reports.emplace_back(done, total);
    // A missing destination reads as empty, which fails the size check for any done above 0.
    auto now = testing::read_file(local("dest")).value_or(std::vector<uint8_t>{});
    if (now.size() < done || !std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(done), now.begin()))
      wrong.push_back("report " + std::to_string(done));
  };
  auto got = block_on(get_file_in_place(peer_->link(), "alice/ten.bin", local("dest"), check));
  EXPECT_EQ(got.ok(), c.ok);
  EXPECT_EQ(reports, c.reports);
  EXPECT_EQ(wrong, std::vector<std::string>{});
  if (c.ok) {
    EXPECT_EQ(testing::read_file(local("dest")), data);
  }
  // An in-place download writes into the given file, so nothing else appears beside it, even when
  // it fails.
  EXPECT_EQ(dir_.entries(), Names{"dest"}) << "written in place, nothing beside it";
  expect_usable();
}

// Whole: 10 MiB is 4 + 4 + 2 MiB, giving three chunk reports, then the completion. With the
// flipped byte, only the first chunk is reported, since the second never verifies.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadInPlace,
    ::testing::Combine(kBothPeers,
                       ::testing::Values(InPlaceCase{"Whole", Fault::None, 0, true,
                                                     {{4194304, 10485760},
                                                      {8388608, 10485760},
                                                      {10485760, 10485760},
                                                      {10485760, 10485760}}},
                                         InPlaceCase{"FlippedByteInTheSecondChunk", Fault::FlippedByte, 1, false,
                                                     {{4194304, 10485760}}})),
    case_and_peer<InPlaceCase>);

TEST_P(Transfers, ADownloadInPlaceNeedsAnExistingRegularFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  peer_->put_object("alice/small", testing::pattern_bytes(100, 3));
  auto missing = block_on(get_file_in_place(peer_->link(), "alice/small", local("absent"), nullptr));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "i/o: No such file or directory (os error 2)");
  testing::write_file(local("target"), {});
  // A symlink to an empty file is refused with os error 22, and its target stays empty, so the
  // in-place write does not go through the link.
  std::filesystem::create_symlink(local("target"), local("link"));
  auto linked = block_on(get_file_in_place(peer_->link(), "alice/small", local("link"), nullptr));
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().to_string(), "i/o: Invalid argument (os error 22)");
  EXPECT_EQ(testing::read_file(local("target")), std::vector<uint8_t>{});
  expect_usable();
}

// ---- renames ----

struct RenameCase {
  const char* name;
  Fault fault;
  std::string from, to;  // the object is at "alice/old"
  std::string error;     // empty: succeeds
  Names requests;
  bool at_from, at_to;  // where the object is afterwards
  size_t commits;
};

void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }

class Rename : public OverBothPeers<std::tuple<PeerKind, RenameCase>> {};

TEST_P(Rename, MovesTheManifestOrStopsAtTheFailedStep) {
  const RenameCase& c = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(start(c.fault));
  const auto data = testing::pattern_bytes(5 * MiB, 9);
  // mtime 1234 is checked on the new key afterwards, showing that the rename keeps it.
  peer_->put_object("alice/old", data, 1234);
  // rename works on the control stream alone: it fetches the manifest, announces it under the new
  // key, commits, then deletes the old key.
  auto r = block_on(rename(peer_->control(), c.from, c.to));
  if (c.error.empty()) {
    EXPECT_TRUE(r.ok()) << r.error().to_string();
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_EQ(peer_->request_names(), c.requests);
  EXPECT_EQ(peer_->has_object(c.from), c.at_from);
  EXPECT_EQ(peer_->has_object(c.to), c.at_to);
  EXPECT_EQ(peer_->commits_received(), c.commits);
  EXPECT_EQ(peer_->chunk_streams(), 0u) << "a rename moves no chunk data";
  if (c.at_to) {
    EXPECT_EQ(peer_->object_bytes(c.to), data);
    auto st = block_on(stat(peer_->control(), c.to));
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(st->size, 5 * MiB);
    EXPECT_EQ(st->mtime, 1234);
  }
  expect_usable();
}

// The steps of a rename that reaches its delete, in order.
const Names kAllFourSteps = {"GetManifest", "PutManifest", "CommitManifest", "DeleteManifest"};

// ChunksLostMidRename stops before the commit, so the object stays only at old. DeleteRefused has
// already committed the copy, so both keys hold it. OntoTheSameKey sends nothing. MissingSource
// stops at the 404 from GetManifest.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rename,
    ::testing::Combine(
        kBothPeers,
        ::testing::Values(
            RenameCase{"Succeeds", Fault::None, "alice/old", "alice/new", "", kAllFourSteps, false, true, 1},
            RenameCase{"ChunksLostMidRename", Fault::WantHeldChunks, "alice/old", "alice/new",
                       "protocol violation: server lost chunks mid-rename (I4 would refuse the commit)",
                       {"GetManifest", "PutManifest"}, true, false, 0},
            RenameCase{"DeleteRefused", Fault::DeleteRefused, "alice/old", "alice/new",
                       "server error 403: delete refused", kAllFourSteps, true, true, 1},
            RenameCase{"OntoTheSameKey", Fault::None, "alice/old", "alice/old", "", {}, true, true, 0},
            RenameCase{"MissingSource", Fault::None, "alice/absent", "alice/new", "server error 404: no such key",
                       {"GetManifest"}, false, false, 0})),
    case_and_peer<RenameCase>);

}  // namespace
}  // namespace zembo_proto
