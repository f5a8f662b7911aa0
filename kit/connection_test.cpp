// ZemboConnection end to end: the kit over the core's exported interface over QUIC to a devserver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <random>
#include <set>
#include <thread>

#include "kit/zembo_kit.h"
#include "kit/testing/progress_recorder.h"
#include "kit/testing/devserver_process.h"

namespace zembo_kit {
namespace {

using testing::DevServerProcess;

// The recovery-photo value the sign-in test sets on the account and then presents to recover; both
// calls must pass the same string.
constexpr const char* kPhoto = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// One devserver process serves every test in the suite, so whatever a test leaves on the server
// (keys, passwords, users) is seen by the tests after it. Local files live in a per-process
// temporary folder that each test's TearDown deletes.
class KitConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Starts the server once for the whole suite with two accounts, and only the second is flagged
    // as administrator, which the account test relies on; the trailing arguments are passed to the
    // server's command line.
    server_ = new DevServerProcess(ZEMBO_DEVSERVER_EXE, ZEMBO_MAKE_TEST_CA,
                                   {{"alice", "alice@example.ch", "correct horse", false},
                                    {"root", "root@example.ch", "s3cret", true}},
                                   {"--list-page-size", "2"});
  }
  static void TearDownTestSuite() {
    // Runs after the last test; the pointer is cleared so nothing later can reach the deleted
    // object.
    delete server_;
    server_ = nullptr;
  }

  std::shared_ptr<ZemboConnection> alice() {
    // A fresh password sign-in on each call, so each test works on its own connection; the
    // password must still be the original, which is why the account test restores it.
    return syncWait(ZemboConnection::login(server_->server(), "alice@example.ch", "correct horse"));
  }
  std::string local(const std::string& name) {
    // Created on first use, because TearDown removed the folder after the previous test.
    std::filesystem::create_directories(localDir());
    return localDir() / name;
  }
  static std::filesystem::path localDir() {
    // The process id in the name keeps test processes running at the same time from sharing or
    // deleting each other's files.
    return std::filesystem::temp_directory_path() / ("zembo-kit-" + std::to_string(getpid()));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing when the folder was never made or
    // cannot be removed.
    std::filesystem::remove_all(localDir(), ec);
  }

  // The description of the ZemboError that running f throws.
  template <class F>
  static std::string errorOf(F f) {
    // Only ZemboError is caught, so any other exception still fails the test; when f throws
    // nothing, the fixed text returned never equals an expected description, so the comparison
    // fails visibly.
    try {
      f();
    } catch (const ZemboError& e) {
      return e.description();
    }
    return "(no ZemboError)";
  }

  static DevServerProcess* server_;
};
DevServerProcess* KitConnectionTest::server_ = nullptr;

TEST_F(KitConnectionTest, SignInByPasswordTokenAndRecoveryPhoto) {
  auto c = alice();
  EXPECT_EQ(c->identity(), std::optional<std::string>("alice@example.ch"));
  EXPECT_EQ(c->homeBucket(), std::optional<std::string>("alice"));
  EXPECT_FALSE(c->isAdmin());
  EXPECT_FALSE(c->isClosed());
  auto token = c->grantedToken();
  // Checked before the token is dereferenced for the token sign-in below.
  ASSERT_TRUE(token && !token->empty());

  // A second connection from the granted token alone must reach the same home bucket as the
  // password sign-in.
  auto byToken = syncWait(ZemboConnection::connect(server_->server(), *token));
  EXPECT_EQ(byToken->homeBucket(), std::optional<std::string>("alice"));

  // The photo must be set before recover can sign in with it.
  syncWait(c->setRecoveryPhoto(kPhoto));
  auto byPhoto = syncWait(ZemboConnection::recover(server_->server(), "alice@example.ch", kPhoto));
  EXPECT_EQ(byPhoto->identity(), std::optional<std::string>("alice@example.ch"));

  struct Row {
    std::function<void()> open;
    std::string description;
  };
  // Each row opens a connection that must fail with exactly this description. A wrong password and
  // an unknown token both get the server's 401, while an address without a port separator and a
  // port above 65535 fail while resolving.
  std::vector<Row> rows = {
      {[&] { syncWait(ZemboConnection::login(server_->server(), "alice@example.ch", "wrong")); },
       "ZemboKit.ZemboError.Server(message: \"server error 401: invalid credentials\")"},
      {[&] { syncWait(ZemboConnection::connect(server_->server(), "not-a-token")); },
       "ZemboKit.ZemboError.Server(message: \"server error 401: invalid credentials\")"},
      {[&] { syncWait(ZemboConnection::connect("no-colon", "t")); },
       "ZemboKit.ZemboError.Connect(message: \"connection failed: resolving no-colon: invalid socket address\")"},
      {[&] { syncWait(ZemboConnection::connect("127.0.0.1:99999", "t")); },
       "ZemboKit.ZemboError.Connect(message: \"connection failed: resolving 127.0.0.1:99999: invalid port value\")"},
  };
  for (auto& r : rows) EXPECT_EQ(errorOf(r.open), r.description);
}

using Recorder = testing::ProgressRecorder;

TEST_F(KitConnectionTest, FilesFoldersLinksAndTheirErrors) {
  auto c = alice();
  // Six MiB of pseudo-random bytes from a fixed seed, so every run uploads identical content.
  std::vector<uint8_t> data(6 * 1024 * 1024);
  std::mt19937 rng(3);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::ofstream(local("six"), std::ios::binary).write(reinterpret_cast<char*>(data.data()), data.size());

  auto progress = std::make_shared<Recorder>();
  PutSummary sent = syncWait(c->putFile(local("six"), "alice/kit/six.bin", progress));
  // Both byte figures equal the file size because nothing was sent for this key before. Both chunk
  // counts are 2 because 6 MiB spans one full 4 MiB chunk and one of 2 MiB, the 4 MiB chunk size
  // that the sending-ahead test's numbers imply.
  EXPECT_EQ(sent, (PutSummary{data.size(), data.size(), 2, 2, "cached"}));
  // The download reports to the same recorder, so the recorder's last report belongs to it.
  uint64_t got = syncWait(c->getFile("alice/kit/six.bin", local("six.back"), progress));
  EXPECT_EQ(got, data.size());
  {
    // The recorder is filled from other threads, so it is read under its own mutex.
    std::lock_guard<std::mutex> l(progress->mu);
    EXPECT_EQ(progress->reports.back(), std::make_pair(uint64_t(data.size()), uint64_t(data.size())));
    EXPECT_EQ(progress->threads.count(std::this_thread::get_id()), 0u);  // never the calling thread
  }
  // The core releases both of its references to the progress object (one per transfer) once the
  // transfers' last holders let go; an upload's chunk tasks may do so just after its result.
  for (int i = 0; i < 200 && progress.use_count() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // After up to 200 polls of 5 ms (about one second), only this test's own reference may remain.
  EXPECT_EQ(progress.use_count(), 1);

  syncWait(c->createFolder("alice/kit/empty"));
  // Size and durability class are checked under the original key, before the rename moves it.
  ObjectStat st = syncWait(c->stat("alice/kit/six.bin"));
  EXPECT_EQ(st.size, data.size());
  EXPECT_EQ(st.durabilityClass, "cached");
  syncWait(c->rename("alice/kit/six.bin", "alice/kit/renamed.bin"));
  // The listing must show the empty folder with its trailing slash and the file only under its new
  // name.
  EXPECT_EQ(syncWait(c->list("alice/kit/")),
            (std::vector<std::string>{"alice/kit/empty/", "alice/kit/renamed.bin"}));
  // 604800 seconds is seven days; the checks ask only for a URL beginning with https (rfind at
  // position 0 tests the prefix) and a positive expiry.
  ShareLink link = syncWait(c->makeLink("alice/kit/renamed.bin", 604800));
  EXPECT_EQ(link.url.rfind("https://", 0), 0u);
  EXPECT_GT(link.expiresAt, 0);
  // Deleting the key is what makes the first two rows below answer 404.
  syncWait(c->deleteKey("alice/kit/renamed.bin"));

  struct Row {
    std::function<void()> call;
    std::string description;
  };
  // Server and local failures read alike: a deleted key gives 404 for stat and for download, a
  // missing local source gives ENOENT (2), and a key outside the signed-in user's home gives 403.
  std::vector<Row> rows = {
      {[&] { syncWait(c->stat("alice/kit/renamed.bin")); },
       "ZemboKit.ZemboError.Server(message: \"server error 404: no such key\")"},
      {[&] { syncWait(c->getFile("alice/kit/renamed.bin", local("x"), progress)); },
       "ZemboKit.ZemboError.Server(message: \"server error 404: no such key\")"},
      {[&] { syncWait(c->putFile(local("missing"), "alice/kit/m", progress)); },
       "ZemboKit.ZemboError.Other(message: \"i/o: No such file or directory (os error 2)\")"},
      {[&] { syncWait(c->stat("root/secret")); },
       "ZemboKit.ZemboError.Server(message: \"server error 403: forbidden: key outside your home\")"},
  };
  for (auto& r : rows) EXPECT_EQ(errorOf(r.call), r.description);
}

// The same program runs against the real core and, with ZEMBO_EXPECT_STANDARD_CORE set, against one
// that exports the standard interface alone (see ffi/CMakeLists.txt).
bool standardCore() { return std::getenv("ZEMBO_EXPECT_STANDARD_CORE") != nullptr; }

TEST_F(KitConnectionTest, TheAdditionsAreThereExactlyWhenTheCoreExportsThem) {
  auto c = alice();
  // The additions are present exactly when the core under test is not the standard-only one; an
  // empty connection pointer yields null rather than failing.
  EXPECT_EQ(additionsOf(c) == nullptr, standardCore());
  EXPECT_EQ(additionsOf(std::shared_ptr<ZemboConnectionProtocol>()), nullptr);
}

// The server keeps one announcement per key and connection, a new one replacing the old: each
// announcement ahead names everything sent ahead so far, so the upload then wants only the rest.
// Without the additions nothing goes ahead, and the upload sends it all.
TEST_F(KitConnectionTest, AFileSentAheadInStepsThenUploadedSendsEachChunkOnce) {
  auto c = alice();
  // 14 MiB makes four 4 MiB chunks, the last holding only 2 MiB, so the upload counts four chunks
  // in all.
  std::vector<uint8_t> data(14 * 1024 * 1024);
  std::mt19937 rng(5);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::ofstream(local("fourteen"), std::ios::binary).write(reinterpret_cast<char*>(data.data()), data.size());
  const uint64_t MiB = 1024 * 1024;
  // Each send-ahead call returns the bytes it sent that time: 4 MiB for the 4 MiB announcement,
  // then 8 − 4 = 4 MiB more for the 8 MiB one. The standard core sends nothing.
  const uint64_t ahead = standardCore() ? 0 : 4 * MiB;

  EXPECT_EQ(syncWait(uploadAhead(c, local("fourteen"), "alice/kit/ahead.bin", 4 * MiB)), ahead);
  EXPECT_EQ(syncWait(uploadAhead(c, local("fourteen"), "alice/kit/ahead.bin", 8 * MiB)), ahead);
  // Sending ahead does not create the key; only the upload below does.
  EXPECT_EQ(errorOf([&] { syncWait(c->stat("alice/kit/ahead.bin")); }),
            "ZemboKit.ZemboError.Server(message: \"server error 404: no such key\")");
  PutSummary sent = syncWait(c->putFile(local("fourteen"), "alice/kit/ahead.bin", nullptr));
  // With the additions the upload sends 14 − 2 × 4 = 6 MiB, in the last two of the four chunks;
  // the standard core sends all 14 MiB in four chunks.
  EXPECT_EQ(sent, (PutSummary{data.size(), data.size() - 2 * ahead, 4, standardCore() ? 4u : 2u, "cached"}));
  EXPECT_EQ(syncWait(c->getFile("alice/kit/ahead.bin", local("fourteen.back"), nullptr)), data.size());
  std::ifstream back(local("fourteen.back"), std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
  // Compared byte for byte, so the chunks sent ahead and those sent by the upload must assemble in
  // order.
  EXPECT_TRUE(got == data);

  if (!standardCore()) {
    // 1 MiB is not a whole number of chunks, so the call is refused; without the additions nothing
    // is sent ahead and this check is skipped.
    EXPECT_EQ(errorOf([&] { syncWait(uploadAhead(c, local("fourteen"), "alice/kit/ahead.bin", MiB)); }),
              "ZemboKit.ZemboError.Other(message: \"i/o: length to send ahead is not a whole number of chunks\")");
  }
}

// A download in place fills the caller's own file, which a reader may hold open all along: with the
// additions chunk by chunk, without them by a copy at the end. Either way nothing else is left in its
// folder, and failures read alike.
TEST_F(KitConnectionTest, DownloadsInPlaceIntoTheFileItselfWithOrWithoutTheAdditions) {
  auto c = alice();
  // Three bytes past 5 MiB leave a last chunk of 1 MiB + 3 bytes rather than a whole chunk.
  std::vector<uint8_t> data(5 * 1024 * 1024 + 3);
  std::mt19937 rng(9);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::ofstream(local("five"), std::ios::binary).write(reinterpret_cast<char*>(data.data()), data.size());
  syncWait(c->putFile(local("five"), "alice/kit/in-place.bin", nullptr));

  const auto folder = std::filesystem::path(local("in-place"));
  // A fresh folder, so the entry counts below include only what this test and the download leave
  // in it.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto dest = folder / "dest";
  // The destination must already exist, since an in-place download into a missing file fails, as
  // the first error row shows.
  std::ofstream(dest).close();
  // Opened before the download and read afterwards: if a new file were put in place under this
  // name, this descriptor would still see the old, empty one.
  const int reader = ::open(dest.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto progress = std::make_shared<Recorder>();
  EXPECT_EQ(syncWait(getFileInPlace(c, "alice/kit/in-place.bin", dest, progress)), data.size());
  std::vector<uint8_t> seen(data.size() + 1);
  // The buffer is one byte longer than the data, so a read of exactly the data size shows the file
  // is neither short nor longer.
  EXPECT_EQ(::pread(reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(data.size()));
  seen.resize(data.size());
  EXPECT_TRUE(seen == data);
  ::close(reader);
  {
    std::lock_guard<std::mutex> l(progress->mu);
    ASSERT_FALSE(progress->reports.empty());
    EXPECT_EQ(progress->reports.back(), std::make_pair(uint64_t(data.size()), uint64_t(data.size())));
  }
  // Only the destination remains; no partial or temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);

  // A symbolic link to the destination, which the in-place download rejects with EINVAL (22).
  std::filesystem::create_symlink(dest, folder / "link");
  struct Row {
    std::string key, dest, description;
  } rows[] = {
      {"alice/kit/in-place.bin", (folder / "missing").string(),
       "ZemboKit.ZemboError.Other(message: \"i/o: No such file or directory (os error 2)\")"},
      {"alice/kit/in-place.bin", (folder / "link").string(),
       "ZemboKit.ZemboError.Other(message: \"i/o: Invalid argument (os error 22)\")"},
      {"alice/kit/none.bin", dest.string(), "ZemboKit.ZemboError.Server(message: \"server error 404: no such key\")"},
  };
  for (const auto& r : rows) {
    // Names the destination in any failure message from the check that follows.
    SCOPED_TRACE(r.dest);
    EXPECT_EQ(errorOf([&] { syncWait(getFileInPlace(c, r.key, r.dest, nullptr)); }), r.description);
  }
  // The failed downloads left nothing behind: the folder holds just the destination and the link.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);
}

// A client killed in the middle of a download leaves its partial file beside the destination. The
// next download of that destination removes those that nobody holds, and only those: not one that a
// download under way has locked, not one written to a moment ago, not those of another destination.
TEST_F(KitConnectionTest, ADownloadRemovesThePartialFilesThatKilledDownloadsOfItsDestinationLeft) {
  auto c = alice();
  // This text is 17 bytes long, the size the download must report below.
  std::ofstream(local("small"), std::ios::binary) << "partial downloads";
  syncWait(c->putFile(local("small"), "alice/kit/small.bin", nullptr));
  const auto folder = std::filesystem::path(local("parts"));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // Plants a partial file. For old ones, both access and modification times are set an hour back,
  // so they do not count as recently written.
  auto part = [&](const std::string& name, bool old) {
    const auto p = folder / name;
    std::ofstream(p) << "left behind";
    if (old) {
      const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), hourAgo, 0), 0);
    }
    return p;
  };
  // Of the planted files only this one may be removed. The next is locked by the test, the third
  // is fresh, the fourth belongs to u.bin, and the fifth's middle part is not the twelve hex
  // digits the others carry.
  const auto killed = part(".t.bin.zembo-0a1b2c3d4e5f.part", true);
  const auto held = part(".t.bin.zembo-00000000000a.part", true);
  const auto recent = part(".t.bin.zembo-00000000000b.part", false);
  const auto otherTarget = part(".u.bin.zembo-00000000000c.part", true);
  const auto notOurs = part(".t.bin.zembo-notours.part", true);
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  // flock locks belong to the open file description, so until holder is closed at the end, a flock
  // through any other descriptor fails.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  // While the download runs, its own partial file is locked.
  struct LockProbe final : TransferProgress {
    std::filesystem::path folder;
    std::set<std::filesystem::path> planted;
    int unlocked = 0, seen = 0;
    void onProgress(uint64_t, uint64_t) override {
      for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (!e.path().string().ends_with(".part") || planted.count(e.path())) continue;
        ++seen;
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ++unlocked;
        if (fd >= 0) ::close(fd);
      }
    }
  };
  auto probe = std::make_shared<LockProbe>();
  probe->folder = folder;
  probe->planted = {killed, held, recent, otherTarget, notOurs};
  // t.bin shares its name stem with the first three planted files; the result is the 17 bytes
  // uploaded above.
  EXPECT_EQ(syncWait(c->getFile("alice/kit/small.bin", (folder / "t.bin").string(), probe)), 17u);
  // At least one report found the download's own partial file, and no report could lock it.
  EXPECT_GE(probe->seen, 1);
  EXPECT_EQ(probe->unlocked, 0);

  // Only the stale, unlocked file of this destination is gone.
  EXPECT_FALSE(std::filesystem::exists(killed));
  for (const auto& kept : {held, recent, otherTarget, notOurs}) EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  ::close(holder);
}

TEST_F(KitConnectionTest, AccountAndAdministrationCalls) {
  auto c = alice();
  // The binding call returns the bucket name, which the listing must contain before the binding is
  // removed.
  EXPECT_EQ(syncWait(c->bindBucket("kit", "kit-bucket")), "kit-bucket");
  EXPECT_NE(syncWait(c->listBindings()).find("kit-bucket"), std::string::npos);
  syncWait(c->unbindBucket("kit-bucket"));
  // The answer is compared as exact JSON text, key order included.
  EXPECT_EQ(syncWait(c->selfRpc("get_page", "{}")), "{\"handle\":\"\",\"scene\":0,\"title\":\"\"}");
  // Administration calls from the ordinary account fail with 403.
  EXPECT_EQ(errorOf([&] { syncWait(c->adminListUsers()); }),
            "ZemboKit.ZemboError.Server(message: \"server error 403: forbidden: administrators only\")");

  // The second account from SetUpTestSuite, the one flagged as administrator there.
  auto root = syncWait(ZemboConnection::login(server_->server(), "root@example.ch", "s3cret"));
  EXPECT_TRUE(root->isAdmin());
  // Each administration call answers with JSON text, checked by substring only: the new user is
  // created, made admin, given a new email, given new keys, then deleted.
  EXPECT_NE(syncWait(root->adminCreateUser("bob", "bob@example.ch", "pw", false)).find("\"name\":\"bob\""),
            std::string::npos);
  EXPECT_NE(syncWait(root->adminSetAdmin("bob", true)).find("\"admin\":true"), std::string::npos);
  EXPECT_NE(syncWait(root->adminSetCredentials("bob", "bobby@example.ch", "")).find("bobby@example.ch"),
            std::string::npos);
  EXPECT_NE(syncWait(root->adminRegenerate("bob")).find("s3_secret_key"), std::string::npos);
  EXPECT_NE(syncWait(root->adminListUsers()).find("bobby@example.ch"), std::string::npos);
  syncWait(root->adminDeleteUser("bob"));
  EXPECT_EQ(syncWait(root->adminListUsers()).find("bob@"), std::string::npos);

  // The change applies to new sign-ins; restoring it afterwards keeps alice() working for the
  // tests that run later on the shared server.
  syncWait(c->setPassword("new horse"));
  auto again = syncWait(ZemboConnection::login(server_->server(), "alice@example.ch", "new horse"));
  EXPECT_EQ(again->homeBucket(), std::optional<std::string>("alice"));
  syncWait(c->setPassword("correct horse"));
}

}  // namespace
}  // namespace zembo_kit
