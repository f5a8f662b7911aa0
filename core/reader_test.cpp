#include "core/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zembo_core {
namespace {

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// pattern(n) is a prefix of pattern(m) for n <= m: the tests of large inputs cut theirs from this one.
const std::vector<uint8_t>& big_pattern() {
  static const std::vector<uint8_t> p = pattern(9 * CHUNK_SIZE + 1);
  return p;
}

std::vector<uint8_t> big_prefix(size_t n) { return {big_pattern().begin(), big_pattern().begin() + long(n)}; }

// Serves data in pieces of at most `step` bytes per call (0: as much as asked), recording each
// request, and fails with fail_errno once `fail_at` bytes have been served.
class ScriptedReader : public Reader {
 public:
  ScriptedReader(std::vector<uint8_t> data, size_t step, std::optional<size_t> fail_at = {}, int fail_errno = EIO)
      : data_(std::move(data)), step_(step), fail_at_(fail_at), fail_errno_(fail_errno) {}

  Result<size_t, IoError> read(std::span<uint8_t> buf) override {
    requests.push_back(buf.size());
    if (fail_at_ && pos_ >= *fail_at_) return Err{IoError::from_errno(fail_errno_)};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    if (step_ > 0) n = std::min(n, step_);
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }

  std::vector<size_t> requests;

 private:
  std::vector<uint8_t> data_;
  size_t step_;
  size_t pos_ = 0;
  std::optional<size_t> fail_at_;
  int fail_errno_;
};

TEST(ManifestFromReader, CutsAtChunkBoundariesWhateverTheReadSizes) {
  const size_t M = CHUNK_SIZE;
  struct Case {
    size_t size;
    size_t step;  // bytes per read; 0 = whatever is asked
    std::vector<uint64_t> lens;
  } cases[] = {
      {0, 0, {}},
      {1, 0, {1}},
      {M, 0, {M}},
      {M + 1, 0, {M, 1}},
      {M + 1, 1, {M, 1}},              // one byte per read
      {2 * M + 5, 999983, {M, M, 5}},  // reads that straddle chunk boundaries
      {2 * M, 0, {M, M}},
  };
  for (const auto& c : cases) {
    auto data = pattern(c.size);
    ScriptedReader r(data, c.step);
    auto m = manifest_from_reader("dir/file.bin", 1700000000, r);
    ASSERT_TRUE(m.ok()) << c.size;
    EXPECT_EQ(m->version, 0);
    EXPECT_EQ(m->key, "dir/file.bin");
    EXPECT_EQ(m->mtime, 1700000000);
    EXPECT_EQ(m->size, c.size);
    EXPECT_EQ(m->content_type, std::nullopt);
    EXPECT_EQ(m->expires_at, std::nullopt);
    EXPECT_EQ(m->chunks, chunks_from_bytes(data)) << c.size << " step " << c.step;
    ASSERT_EQ(m->chunks.size(), c.lens.size());
    for (size_t i = 0; i < c.lens.size(); ++i) {
      EXPECT_EQ(m->chunks[i].len, c.lens[i]);
      EXPECT_EQ(m->chunks[i].offset, i << 22);
    }
  }
}

TEST(ManifestFromReader, ShortReadsAskForTheRestOfTheBufferAndABoundaryEndNeedsOneMoreRead) {
  auto data = pattern(CHUNK_SIZE);
  ScriptedReader r(data, 1000000);
  auto m = manifest_from_reader("k", 0, r);
  ASSERT_TRUE(m.ok());
  std::vector<size_t> want = {CHUNK_SIZE, CHUNK_SIZE - 1000000, CHUNK_SIZE - 2000000, CHUNK_SIZE - 3000000,
                              CHUNK_SIZE - 4000000,
                              // buffer full: the next chunk starts with a whole request, which meets the end
                              CHUNK_SIZE};
  EXPECT_EQ(r.requests, want);
}

TEST(ManifestFromReader, ReadErrorYieldsThatErrorAndNoManifest) {
  struct Case {
    size_t fail_at;
    int err;
  } cases[] = {
      {0, EIO},
      {2 * CHUNK_SIZE, EIO},  // after two full chunks
      {2 * CHUNK_SIZE + 10, EINTR},  // an interrupted read is not retried either
  };
  for (const auto& c : cases) {
    ScriptedReader r(pattern(3 * CHUNK_SIZE), 0, c.fail_at, c.err);
    auto m = manifest_from_reader("k", 0, r);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().code, c.err);
    EXPECT_EQ(m.error().to_string(), IoError::from_errno(c.err).text);
  }
  EXPECT_EQ(IoError::from_errno(EIO).to_string(), "Input/output error");
}

// The parallel form must give exactly the sequential manifest and read exactly the same way: the
// recorded read requests are compared too.
TEST(ManifestFromParallelReader, EqualsTheSequentialManifestAndReadsTheSameWay) {
  const size_t M = CHUNK_SIZE;
  struct Case {
    size_t size;
    size_t step;  // bytes per read; 0 = whatever is asked
  } cases[] = {
      {0, 0},     {1, 0},         {M - 1, 0},      {M, 0},         {M + 1, 0},
      {M, 999983}, {M + 1, 4093}, {5 * M + 3, 0}, {9 * M, 0},      {9 * M + 1, 1000003},
  };
  for (unsigned workers : {1u, 2u, 4u}) {
    for (const auto& c : cases) {
      auto data = big_prefix(c.size);
      ScriptedReader seq_reader(data, c.step);
      ScriptedReader par_reader(data, c.step);
      auto seq = manifest_from_reader("dir/f", 42, seq_reader);
      auto par = manifest_from_parallel_reader("dir/f", 42, par_reader, workers);
      ASSERT_TRUE(seq.ok());
      ASSERT_TRUE(par.ok()) << c.size << " with " << workers << " workers";
      EXPECT_EQ(*par, *seq) << c.size << " step " << c.step << " with " << workers << " workers";
      EXPECT_EQ(par_reader.requests, seq_reader.requests) << c.size << " step " << c.step;
    }
  }
}

TEST(ManifestFromParallelReader, ReturnsAReadErrorInAnyChunkUnchanged) {
  const size_t M = CHUNK_SIZE;
  struct Case {
    size_t fail_at;  // the first read at or past this many bytes fails
    size_t step;
    int err;
  } cases[] = {
      {0, 0, EIO},                  // the very first read
      {M - 5, 1000003, EIO},        // inside the first chunk, after short reads
      {M, 0, ENOSPC},               // the read after the first full buffer
      {3 * M + 10, 1000003, EINTR},  // an interrupted read is not retried
      {7 * M, 0, EIO},              // after every buffer has been used once
  };
  for (const auto& c : cases) {
    for (unsigned workers : {2u, 4u}) {
      ScriptedReader seq_reader(big_prefix(9 * M), c.step, c.fail_at, c.err);
      ScriptedReader par_reader(big_prefix(9 * M), c.step, c.fail_at, c.err);
      ASSERT_FALSE(manifest_from_reader("k", 0, seq_reader).ok());
      auto m = manifest_from_parallel_reader("k", 0, par_reader, workers);
      ASSERT_FALSE(m.ok()) << c.fail_at;
      EXPECT_EQ(m.error(), IoError::from_errno(c.err)) << c.fail_at;
      // The error ends the reading at once: the same reads as the sequential form, none after it.
      EXPECT_EQ(par_reader.requests, seq_reader.requests) << c.fail_at;
    }
  }
}

// Notes the nice value of the thread that reads, then reads as ScriptedReader does.
class PriorityNotingReader : public ScriptedReader {
 public:
  using ScriptedReader::ScriptedReader;
  Result<size_t, IoError> read(std::span<uint8_t> buf) override {
    nice_seen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    return ScriptedReader::read(buf);
  }
  int nice_seen = -100;
};

// Hashing in the background gives the same manifest and errors, reads at the lower priority, and
// leaves the calling thread's priority as it was (it could never get it back).
TEST(ManifestInBackground, ReadsAtALowerPriorityAndLeavesTheCallersAlone) {
  const size_t M = CHUNK_SIZE;
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  for (size_t size : {size_t{0}, M + 1, 5 * M + 3}) {
    ScriptedReader seq_reader(big_prefix(size), 0);
    PriorityNotingReader reader(big_prefix(size), 0);
    auto m = manifest_in_background("dir/f", 42, reader, 4);
    ASSERT_TRUE(m.ok()) << size;
    EXPECT_EQ(*m, *manifest_from_reader("dir/f", 42, seq_reader)) << size;
    EXPECT_EQ(reader.nice_seen, std::min(before + kBackgroundNice, 19)) << size;
  }
  PriorityNotingReader failing(big_prefix(3 * M), 0, M, ENOSPC);
  auto m = manifest_in_background("k", 0, failing, 4);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), IoError::from_errno(ENOSPC));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), before);
}

class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& content) {
    char tmpl[] = "/tmp/zembo-reader-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    lseek(fd_, 0, SEEK_SET);
  }
  ~TempFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

TEST(FdReader, ReadsAFileAndReportsTheSystemText) {
  auto data = pattern(CHUNK_SIZE + 123);
  TempFile f(data);
  FdReader r(f.fd());
  auto m = manifest_from_reader("k", 5, r);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->chunks, chunks_from_bytes(data));
  lseek(f.fd(), 0, SEEK_SET);
  auto p = manifest_from_parallel_reader("k", 5, r, 3);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, *m);

  int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  FdReader bad(dir);
  auto e = manifest_from_reader("k", 5, bad);
  close(dir);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().code, EISDIR);
  EXPECT_EQ(e.error().to_string(), "Is a directory");
}

}  // namespace
}  // namespace zembo_core
