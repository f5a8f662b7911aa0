// The devserver over loopback QUIC with the real client: the three sign-in forms, refusals,
// capabilities, announced parallelism, persistence across restarts, hostile bytes, the command line.
#include "devserver/server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "devserver/test_support.h"
#include "ffi/connection.h"
#include "proto/net.h"
#include "proto/quic/endpoint.h"
#include "proto/testing/pki.h"

namespace zembo_devserver {
namespace {

using zembo_ffi::ZemboConnection;
using zembo_ffi::ZemboError;
using zembo_proto::block_on;

constexpr const char* kPhoto = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override { pki_.trust(); }

  void start(uint16_t parallelism = 16) {
    server_.reset();
    ServerConfig cfg;
    cfg.data_dir = dir_.path();
    cfg.port = 0;
    cfg.cert_file = pki_.cert_file();
    cfg.key_file = pki_.key_file();
    cfg.parallelism = parallelism;
    cfg.accounts.kdf_iterations = 1000;
    auto s = DevServer::start(cfg);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
  }

  void add_users() {
    ASSERT_TRUE(server_->accounts().create_user("alice", "alice@example.ch", "correct horse", false).ok());
    ASSERT_TRUE(server_->accounts().create_user("root", "root@example.ch", "s3cret", true).ok());
    ASSERT_TRUE(server_->accounts().set_photo("alice", kPhoto).ok());
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  zembo_proto::testing::TestPki pki_;
  ScratchDir dir_;
  std::unique_ptr<DevServer> server_;
};

TEST_F(DevServerTest, PasswordTokenAndPhotoSignIn) {
  start();
  add_users();
  auto login = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(login.ok()) << login.error().to_string();
  auto& c = login.value()->client();
  EXPECT_EQ(c.identity(), std::optional<std::string>("alice@example.ch"));
  EXPECT_EQ(c.home_bucket(), std::optional<std::string>("alice"));
  EXPECT_FALSE(c.is_admin());
  EXPECT_EQ(c.parallelism(), 16);
  ASSERT_TRUE(c.granted_token());
  EXPECT_FALSE(c.granted_token()->empty());

  auto by_token = block_on(ZemboConnection::connect(addr(), *c.granted_token()));
  ASSERT_TRUE(by_token.ok()) << by_token.error().to_string();
  EXPECT_EQ(by_token.value()->client().home_bucket(), std::optional<std::string>("alice"));
  EXPECT_EQ(by_token.value()->client().granted_token(), c.granted_token());

  auto by_photo = block_on(ZemboConnection::recover(addr(), "alice@example.ch", kPhoto));
  ASSERT_TRUE(by_photo.ok()) << by_photo.error().to_string();
  EXPECT_EQ(by_photo.value()->client().identity(), std::optional<std::string>("alice@example.ch"));

  auto admin = block_on(ZemboConnection::login(addr(), "root@example.ch", "s3cret"));
  ASSERT_TRUE(admin.ok()) << admin.error().to_string();
  EXPECT_TRUE(admin.value()->client().is_admin());
  EXPECT_EQ(admin.value()->client().home_bucket(), std::optional<std::string>("root"));
}

TEST_F(DevServerTest, WrongCredentialsAllGetTheSameRefusal) {
  start();
  add_users();
  struct Case {
    const char* what;
    std::vector<uint8_t> auth;
  } cases[] = {
      {"wrong password", zembo_proto::login_auth("alice@example.ch", "wrong")},
      {"unknown e-mail", zembo_proto::login_auth("nobody@example.ch", "correct horse")},
      {"wrong photo", zembo_proto::photo_auth("alice@example.ch", std::string(64, '0'))},
      {"unknown token", {'n', 'o', 'p', 'e'}},
      {"empty", {}},
      {"login without separators", {'l', 'o', 'g', 'i', 'n'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = block_on(ZemboConnection::open(addr(), c.auth));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error(), ZemboError::server(401, "invalid credentials"));
  }
}

TEST_F(DevServerTest, AnnouncedParallelismIsConfigurable) {
  start(5);
  add_users();
  auto c = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c.value()->client().parallelism(), 5);
}

TEST_F(DevServerTest, AccountsAndTokensSurviveARestart) {
  start();
  add_users();
  auto first = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(first.ok());
  std::string token = *first.value()->client().granted_token();
  first = zembo_core::Err{ZemboError::other("dropped")};
  start();
  auto again = block_on(ZemboConnection::connect(addr(), token));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again.value()->client().home_bucket(), std::optional<std::string>("alice"));
}

TEST_F(DevServerTest, RequestsAfterHelloReachTheSession) {
  start();
  add_users();
  auto c = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(c.ok());
  auto outside = block_on(c.value()->client().control().call(zembo_proto::Stat{"root/x"}));
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().kind, zembo_proto::ClientError::Kind::ServerError);
  EXPECT_EQ(outside.error().code, 403);
  auto missing = block_on(c.value()->client().control().call(zembo_proto::Stat{"alice/none"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "server error 404: no such key");
}

// Junk on the control stream ends that client's connection, never the server.
TEST_F(DevServerTest, SurvivesHostileBytes) {
  start();
  add_users();
  std::vector<std::vector<uint8_t>> junk = {
      {0xff, 0xff, 0xff, 0xff},                    // a frame far above the limit
      {0x03, 0x00, 0x00, 0x00, 0x07, 0x01, 0x02},  // an unknown frame version
      {0x02, 0x00, 0x00, 0x00, 0x00, 0x63},        // an unknown message
      {0x01, 0x00},                                // a frame cut short
  };
  for (const auto& bytes : junk) {
    auto ep = zembo_proto::quic::ClientEndpoint::create();
    ASSERT_TRUE(ep.ok());
    sockaddr_storage a{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(server_->port());
    auto conn = block_on(ep.value()->connect(a, "127.0.0.1"));
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto s = block_on(conn.value()->open_bi());
    ASSERT_TRUE(s.ok());
    // The server may close before all of it is written: only what it answers matters.
    (void)block_on(s->send->write_all(bytes));
    (void)block_on(s->send->finish());
    uint8_t b;
    EXPECT_FALSE(block_on(s->recv->read_exact({&b, 1})).ok());
    for (int i = 0; i < 500 && !conn.value()->is_closed(); ++i) usleep(10000);
    EXPECT_EQ(conn.value()->close_reason(), "closed by peer: error 1: malformed Hello");
  }
  auto fine = block_on(ZemboConnection::login(addr(), "alice@example.ch", "correct horse"));
  ASSERT_TRUE(fine.ok()) << fine.error().to_string();
}

TEST_F(DevServerTest, CommandLineCreatesAccountsFromAPasswordFile) {
  std::string exe = ZEMBO_DEVSERVER_EXE;
  std::string pwfile = (dir_.path() / "pw.txt").string();
  std::ofstream(pwfile) << "from a file\n";
  pid_t pid = fork();
  if (pid == 0) {
    execl(exe.c_str(), exe.c_str(), "add-user", "--data-dir", dir_.path().c_str(), "--name", "bob", "--email",
          "bob@example.ch", "--password-file", pwfile.c_str(), "--admin", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  start();
  auto c = block_on(ZemboConnection::login(addr(), "bob@example.ch", "from a file"));
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_TRUE(c.value()->client().is_admin());
}

}  // namespace
}  // namespace zembo_devserver
