// Uploads, downloads and renames between the real client and the devserver over loopback QUIC.
#include <gtest/gtest.h>

#include <future>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>

#include "devserver/server.h"
#include "devserver/test_support.h"
#include "ffi/connection.h"
#include "proto/files.h"
#include "proto/requests.h"
#include "proto/testing/pki.h"

namespace zembo_devserver {
namespace {

using zembo_proto::block_on;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Progress {
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  zembo_proto::ProgressFn fn() {
    return [this](uint64_t d, uint64_t t) {
      std::lock_guard<std::mutex> l(mu);
      reports.emplace_back(d, t);
    };
  }
};

class TransferTest : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    pki_.trust();
    ServerConfig cfg;
    cfg.data_dir = data_.path();
    cfg.port = 0;
    cfg.cert_file = pki_.cert_file();
    cfg.key_file = pki_.key_file();
    cfg.parallelism = GetParam();
    cfg.accounts.kdf_iterations = 1000;
    cfg.storage.sync = false;
    cfg.storage.list_page_size = 2;  // listings of more than two keys take several exchanges
    auto s = DevServer::start(cfg);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
    ASSERT_TRUE(server_->accounts().create_user("alice", "alice@example.ch", "pw", false).ok());
    auto c = block_on(zembo_ffi::ZemboConnection::login("127.0.0.1:" + std::to_string(server_->port()),
                                                        "alice@example.ch", "pw"));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    conn_ = std::move(c).value();
  }
  zembo_proto::ClientLink link() { return conn_->client().link(); }
  zembo_proto::ControlChannel& control() { return conn_->client().control(); }
  std::string local(const std::string& name) { return files_.path() / name; }

  zembo_proto::testing::TestPki pki_;
  ScratchDir data_, files_;
  std::unique_ptr<DevServer> server_;
  std::shared_ptr<zembo_ffi::ZemboConnection> conn_;
};

TEST_P(TransferTest, UploadSendsOnlyWhatIsMissingAndDownloadGivesTheBytesBack) {
  const uint64_t size = 10 * 1024 * 1024;
  auto data = random_bytes(size, 7);
  write_file(local("ten"), data);

  Progress up;
  auto sent = block_on(zembo_proto::put_file(link(), local("ten"), "alice/ten.bin", up.fn()));
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  EXPECT_EQ(sent->bytesTotal, size);
  EXPECT_EQ(sent->bytesSent, size);
  EXPECT_EQ(sent->chunksTotal, 3u);
  EXPECT_EQ(sent->chunksSent, 3u);
  EXPECT_EQ(sent->durabilityClass, "cached");
  // One per chunk read, then the final one after the commit; reads that finish while another one
  // reports leave their count to it, so reports of chunks read side by side may come as one.
  ASSERT_GE(up.reports.size(), 2u);
  ASSERT_LE(up.reports.size(), 4u);
  for (size_t i = 1; i < up.reports.size(); ++i) {
    EXPECT_LE(up.reports[i - 1].first, up.reports[i].first);
    EXPECT_LE(up.reports[i].first, size);
  }
  EXPECT_EQ(up.reports.back(), std::make_pair(size, size));

  // The same bytes under another key: the server holds every chunk already.
  auto again = block_on(zembo_proto::put_file(link(), local("ten"), "alice/copy.bin", nullptr));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->bytesSent, 0u);
  EXPECT_EQ(again->chunksSent, 0u);

  Progress down;
  auto got = block_on(zembo_proto::get_file(link(), "alice/copy.bin", local("back"), down.fn()));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, size);
  EXPECT_EQ(read_file(local("back")), data);
  EXPECT_EQ(down.reports.back(), std::make_pair(size, size));
}

// Downloads running side by side on one connection share its flow-control window: none may hold
// credit another needs to go on, also with each one's next chunk asked for ahead and unread.
TEST_P(TransferTest, SeveralDownloadsAtOnceOnOneConnectionAllFinish) {
  const uint64_t size = 10 * 1024 * 1024;
  auto data = random_bytes(size, 9);
  write_file(local("ten"), data);
  ASSERT_TRUE(block_on(zembo_proto::put_file(link(), local("ten"), "alice/ten.bin", nullptr)).ok());
  const std::vector<std::string> names{"one", "two", "three", "four", "five"};
  std::vector<std::future<zembo_proto::ClientResult<uint64_t>>> others;
  for (size_t i = 1; i < names.size(); ++i) {
    others.push_back(std::async(std::launch::async, [&, i] {
      return block_on(zembo_proto::get_file(link(), "alice/ten.bin", local(names[i]), nullptr));
    }));
  }
  auto first = block_on(zembo_proto::get_file(link(), "alice/ten.bin", local(names[0]), nullptr));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  for (auto& o : others) {
    auto got = o.get();
    ASSERT_TRUE(got.ok()) << got.error().to_string();
  }
  for (const auto& n : names) EXPECT_EQ(read_file(local(n)), data) << n;
}

// With many chunk streams sending at once, a stream's FIN can trail its data by a while; the server
// must not stop the stream in that gap, or the client's finish fails and the upload with it.
TEST_P(TransferTest, EveryChunkOfAManyChunkUploadIsAcknowledged) {
  const uint64_t size = 64 * 1024 * 1024 + 1;
  write_file(local("big"), random_bytes(size, 11));
  for (const char* key : {"alice/big1.bin", "alice/big2.bin"}) {
    auto sent = block_on(zembo_proto::put_file(link(), local("big"), key, nullptr));
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    EXPECT_EQ(sent->bytesTotal, size);
  }
  auto st = block_on(zembo_proto::stat(control(), "alice/big2.bin"));
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_EQ(st->size, size);
}

TEST_P(TransferTest, RenameListStatAndDelete) {
  write_file(local("a"), random_bytes(1000, 1));
  for (const char* key : {"alice/docs/a", "alice/docs/b", "alice/docs/c"}) {
    auto r = block_on(zembo_proto::put_file(link(), local("a"), key, nullptr));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  ASSERT_TRUE(block_on(zembo_proto::rename(control(), "alice/docs/a", "alice/docs/z")).ok());
  ASSERT_TRUE(block_on(zembo_proto::rename(control(), "alice/docs/z", "alice/docs/z")).ok());
  auto keys = block_on(zembo_proto::list(control(), "alice/docs/"));
  ASSERT_TRUE(keys.ok()) << keys.error().to_string();
  EXPECT_EQ(*keys, (std::vector<std::string>{"alice/docs/b", "alice/docs/c", "alice/docs/z"}));
  auto st = block_on(zembo_proto::stat(control(), "alice/docs/z"));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->size, 1000u);

  ASSERT_TRUE(block_on(zembo_proto::deleteKey(control(), "alice/docs/z")).ok());
  auto gone = block_on(zembo_proto::stat(control(), "alice/docs/z"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().to_string(), "server error 404: no such key");

  // A failed download leaves the destination as it was.
  write_file(local("keep"), {1, 2, 3});
  auto failed = block_on(zembo_proto::get_file(link(), "alice/docs/z", local("keep"), nullptr));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(read_file(local("keep")), (std::vector<uint8_t>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Parallelism, TransferTest, ::testing::Values(1, 16));

}  // namespace
}  // namespace zembo_devserver
