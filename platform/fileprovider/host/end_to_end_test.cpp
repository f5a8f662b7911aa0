// The domain's folder end to end: the domain manager starts the real ZemboFileProvider host, whose
// extension talks to a devserver with the settings published as the application publishes them;
// what the shell does in the folder is checked on the server through a second connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "kit/drive_config.h"
#include "kit/item_map.h"
#include "kit/scratch_home_for_tests.h"
#include "kit/testing/devserver_process.h"
#include "kit/zembo_kit.h"
#include "platform/fileprovider/host/control_socket.h"
#include "platform/fileprovider/host/domain_manager_impl.h"
#include "platform/fileprovider/host/fuse_host.h"
#include "platform/fileprovider/host/host_error.h"
#include "platform/fileprovider/host/host_paths.h"
#include "platform/fileprovider/host/testing/fuse_fixture.h"

namespace zembo_fp::host {
namespace {

namespace fs = std::filesystem;
using testing::isFuseMount;
using testing::names;
using testing::slurp;
using testing::spill;
using zembo_kit::syncWait;
using zembo_kit::testing::ScratchHome;

const Domain kDomain{"ch.zembo.drive", "Zembo Drive"};

struct NoProgress final : zembo_kit::TransferProgress {
  void onProgress(uint64_t, uint64_t) override {}
};

std::optional<Error> await(std::function<void(DomainCompletion)> call) {
  std::promise<std::optional<Error>> p;
  call([&](std::optional<Error> e) { p.set_value(std::move(e)); });
  return p.get_future().get();
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::fuseMissingReason(); !why.empty()) GTEST_SKIP() << why;
    server = std::make_unique<zembo_kit::testing::DevServerProcess>(
        ZEMBO_DEVSERVER_EXE, ZEMBO_MAKE_TEST_CA,
        std::vector<zembo_kit::testing::TestAccount>{{"alice", "alice@example.ch", "alice-pw", false}});
    check = syncWait(zembo_kit::ZemboConnection::login(server->server(), "alice@example.ch", "alice-pw"));
    // Published as the application publishes them after signing in.
    zembo_kit::DriveConfig config{server->server(), check->grantedToken().value_or("")};
    ASSERT_TRUE(config.save());
    put("alice/readme.txt", "read me\n");
    put("alice/docs/a.txt", "alpha");
    ManagerOptions o;
    o.hostExecutable = ZEMBO_FILE_PROVIDER_EXE;
    manager = HostDomainManager::create(o);
    mnt = home.home() / "Library" / "CloudStorage" / "ZemboDrive-ZemboDrive";
  }
  void TearDown() override {
    if (auto p = domainPaths(kDomain); p) {
      if (auto r = sendControl(p->socket, "stop", 10); r && r->peer > 0) {
        for (int i = 0; i < 300 && fs::exists("/proc/" + std::to_string(r->peer) + "/fd"); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      recoverStaleMount(p->mountpoint, "fusermount3");
      if (isFuseMount(p->mountpoint)) ::umount2(p->mountpoint.c_str(), MNT_DETACH);
    }
    manager.reset();
  }

  void put(const std::string& key, const std::string& bytes) {
    auto f = home.tmp() / "upload";
    zembo_kit::testing::writeText(f, bytes);
    syncWait(check->putFile(f.string(), key, std::make_shared<NoProgress>()));
  }
  // The object's bytes, or "<missing>" when the server holds no such key.
  std::string get(const std::string& key) {
    auto f = home.tmp() / "download";
    try {
      syncWait(check->getFile(key, f.string(), std::make_shared<NoProgress>()));
    } catch (const zembo_kit::ZemboError& e) {
      if (e.description().find("no such key") != std::string::npos) return "<missing>";
      throw;
    }
    return zembo_kit::testing::readText(f);
  }
  std::set<std::string> keys(const std::string& prefix = "alice/") {
    auto listed = syncWait(check->list(prefix));
    return {listed.begin(), listed.end()};
  }
  bool exists(const std::string& key) {
    auto keys = syncWait(check->list(key));
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }
  void add() {
    auto e = await([&](auto done) { manager->addDomain(kDomain, done); });
    ASSERT_FALSE(e) << e->printedDescription();
    ASSERT_TRUE(isFuseMount(mnt));
  }
  void signal() {
    auto controller = manager->controllerFor(kDomain);
    auto e = await([&](auto done) { controller->signalWorkingSetEnumerator(done); });
    ASSERT_FALSE(e) << e->printedDescription();
  }
  pid_t hostPid() {
    auto r = sendControl(domainPaths(kDomain)->socket, "ping", 5);
    return r ? r->peer : 0;
  }
  std::string traceLog(const char* name = "finder.log") { return zembo_kit::testing::readText(home.state() / name); }
  std::string hostLog() { return traceLog("host.log"); }
  // Waits (up to 10 s) until the trace log holds line; whether it does.
  bool waitForTrace(const std::string& line, const char* name = "finder.log") {
    for (int i = 0; i < 500; ++i) {
      if (traceLog(name).find("] " + line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

  ScratchHome home;
  std::unique_ptr<zembo_kit::testing::DevServerProcess> server;
  std::shared_ptr<zembo_kit::ZemboConnection> check;
  std::shared_ptr<HostDomainManager> manager;
  fs::path mnt;
};

TEST_F(EndToEndTest, TheShellWorksInTheFolderAndTheServerSeesIt) {
  add();
  EXPECT_EQ(names(mnt), (std::set<std::string>{"docs", "readme.txt"}));
  EXPECT_EQ(names(mnt / "docs"), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(slurp(mnt / "readme.txt"), get("alice/readme.txt"));
  EXPECT_EQ(slurp(mnt / "docs" / "a.txt"), "alpha");

  // Created by redirection.
  ASSERT_EQ(spill(mnt / "docs" / "new.txt", "made in the shell"), 0);
  EXPECT_EQ(get("alice/docs/new.txt"), "made in the shell");
  // Edited in place.
  ASSERT_EQ(spill(mnt / "docs" / "new.txt", "MADE", O_WRONLY), 0);
  EXPECT_EQ(get("alice/docs/new.txt"), "MADE in the shell");
  // Saved the way editors save: a temporary file renamed over the original.
  ASSERT_EQ(spill(mnt / "docs" / ".new.txt.tmp", "saved by an editor"), 0);
  ASSERT_EQ(::rename((mnt / "docs" / ".new.txt.tmp").c_str(), (mnt / "docs" / "new.txt").c_str()), 0);
  EXPECT_EQ(get("alice/docs/new.txt"), "saved by an editor");
  EXPECT_FALSE(exists("alice/docs/.new.txt.tmp"));
  EXPECT_EQ(slurp(mnt / "docs" / "new.txt"), "saved by an editor");

  // mkdir, then mv within a folder and across folders.
  ASSERT_EQ(::mkdir((mnt / "archive").c_str(), 0755), 0);
  EXPECT_TRUE(exists("alice/archive/"));
  ASSERT_EQ(::rename((mnt / "docs" / "a.txt").c_str(), (mnt / "docs" / "b.txt").c_str()), 0);
  EXPECT_FALSE(exists("alice/docs/a.txt"));
  EXPECT_EQ(get("alice/docs/b.txt"), "alpha");
  ASSERT_EQ(::rename((mnt / "docs" / "b.txt").c_str(), (mnt / "archive" / "b.txt").c_str()), 0);
  EXPECT_EQ(get("alice/archive/b.txt"), "alpha");
  EXPECT_EQ(names(mnt / "archive"), (std::set<std::string>{"b.txt"}));

  // rm, then rm -r.
  ASSERT_EQ(::unlink((mnt / "readme.txt").c_str()), 0);
  EXPECT_FALSE(exists("alice/readme.txt"));
  std::error_code ec;
  fs::remove_all(mnt / "archive", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(syncWait(check->list("alice/archive")), std::vector<std::string>{});
  EXPECT_EQ(names(mnt), (std::set<std::string>{"docs"}));
  char id[64] = {};
  EXPECT_EQ(::getxattr((mnt / "docs" / "new.txt").c_str(), "user.zembo.id", id, sizeof id), 36);
}

TEST_F(EndToEndTest, AFileOfSeveralChunksReadsWholeWhileItArrivesAndFromTheCacheAfter) {
  std::string bytes;
  for (std::size_t i = 0; i < (13u << 20) + 123; ++i) bytes.push_back(static_cast<char>((i * 31 + i / 5000) & 0xff));
  put("alice/big.bin", bytes);
  add();
  // Two readers at once, one from the start and one from the middle, while the file arrives.
  auto fromTheMiddle = std::async(std::launch::async, [&] {
    int fd = ::open((mnt / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "errno:" + std::to_string(errno);
    std::string out(1 << 20, '\0');
    ssize_t n = ::pread(fd, out.data(), out.size(), 9 << 20);
    ::close(fd);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  });
  EXPECT_EQ(slurp(mnt / "big.bin"), bytes);
  EXPECT_EQ(fromTheMiddle.get(), bytes.substr(9 << 20, 1 << 20));
  EXPECT_EQ(slurp(mnt / "big.bin"), bytes);  // from the cache
}

// A file large enough for a connection of its own, copied in: its start is sent ahead while it is
// written, and the server ends up with every byte of it.
TEST_F(EndToEndTest, ALargeFileCopiedInIsSentAheadWhileWrittenAndArrivesWhole) {
  std::string bytes(90u << 20, '\0');
  std::mt19937 rng(11);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t v = rng();
    std::memcpy(bytes.data() + i, &v, std::min<std::size_t>(4, bytes.size() - i));
  }
  add();
  int fd = ::open((mnt / "docs" / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (std::size_t at = 0; at < bytes.size(); at += 1u << 20) {
    ASSERT_EQ(::write(fd, bytes.data() + at, 1u << 20), 1 << 20);
  }
  ASSERT_EQ(::close(fd), 0);
  EXPECT_NE(traceLog().find("] sent ahead alice/docs/big.bin: "), std::string::npos);
  EXPECT_TRUE(get("alice/docs/big.bin") == bytes);
}

TEST_F(EndToEndTest, AChangeOnTheServerShowsAfterASignal) {
  add();
  ASSERT_EQ(names(mnt / "docs"), (std::set<std::string>{"a.txt"}));
  ASSERT_EQ(slurp(mnt / "docs" / "a.txt"), "alpha");
  auto controller = manager->controllerFor(kDomain);
  ASSERT_FALSE(await([&](auto done) { controller->signalWorkingSetEnumerator(done); }));
  // Another connection changes the account.
  put("alice/docs/from-elsewhere.txt", "remote");
  put("alice/docs/a.txt", "alpha, rewritten");
  syncWait(check->deleteKey("alice/readme.txt"));
  ASSERT_FALSE(await([&](auto done) { controller->signalWorkingSetEnumerator(done); }));
  EXPECT_EQ(names(mnt), (std::set<std::string>{"docs"}));
  EXPECT_EQ(names(mnt / "docs"), (std::set<std::string>{"a.txt", "from-elsewhere.txt"}));
  EXPECT_EQ(slurp(mnt / "docs" / "a.txt"), "alpha, rewritten");
  EXPECT_EQ(slurp(mnt / "docs" / "from-elsewhere.txt"), "remote");
}

// Inside a folder renamed here, edits, renames and moves reach the keys under its new name, and the
// identifier file holds no entry for a path the server no longer has.
TEST_F(EndToEndTest, WorkInsideARenamedFolderReachesItsNewPaths) {
  add();
  ASSERT_EQ(::mkdir((mnt / "projA").c_str(), 0755), 0);
  ASSERT_EQ(spill(mnt / "projA" / "x.txt", "one\n"), 0);
  ASSERT_EQ(spill(mnt / "projA" / "y.txt", "why\n"), 0);
  ASSERT_EQ(names(mnt / "projA"), (std::set<std::string>{"x.txt", "y.txt"}));
  ASSERT_EQ(::rename((mnt / "projA").c_str(), (mnt / "projB").c_str()), 0);
  ASSERT_EQ(spill(mnt / "projB" / "x.txt", "appended\n", O_WRONLY | O_APPEND), 0);
  EXPECT_EQ(get("alice/projB/x.txt"), "one\nappended\n");
  EXPECT_EQ(::rename((mnt / "projB" / "y.txt").c_str(), (mnt / "projB" / "z.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(get("alice/projB/z.txt"), "why\n");

  ASSERT_EQ(::mkdir((mnt / "P1").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((mnt / "P1" / "sub").c_str(), 0755), 0);
  ASSERT_EQ(spill(mnt / "P1" / "sub" / "f.txt", "deep"), 0);
  ASSERT_EQ(::rename((mnt / "P1").c_str(), (mnt / "P2").c_str()), 0);
  ASSERT_EQ(::rename((mnt / "P2" / "sub").c_str(), (mnt / "P2" / "sub2").c_str()), 0);
  EXPECT_EQ(get("alice/P2/sub2/f.txt"), "deep");
  EXPECT_EQ(slurp(mnt / "P2" / "sub2" / "f.txt"), "deep");

  const auto onServer = keys();
  for (const auto& gone : {"alice/projA/x.txt", "alice/projA/y.txt", "alice/projB/y.txt", "alice/P1/sub/f.txt",
                           "alice/P2/sub/f.txt"})
    EXPECT_FALSE(onServer.count(gone)) << gone;
  // The host writes the identifier file behind, and before it answers a control request.
  ASSERT_TRUE(sendControl(domainPaths(kDomain)->socket, "ping", 10));
  auto ids = zembo_kit::decodeItemIds(zembo_kit::testing::readText(home.state() / "fp-ids.json"));
  ASSERT_TRUE(ids);
  for (const auto& [id, entry] : *ids) {
    const bool there = entry.folder ? std::any_of(onServer.begin(), onServer.end(),
                                                  [&](const std::string& k) { return k.starts_with(entry.path + "/"); })
                                    : onServer.count(entry.path) > 0;
    EXPECT_TRUE(there) << "fp-ids.json names " << (entry.folder ? "the folder " : "the file ") << entry.path;
  }
}

// A file open for writing here that another client renames or deletes before the close: the close
// still puts what was written under the name the writer used.
TEST_F(EndToEndTest, AnEditSurvivesItsFileBeingRenamedOrDeletedElsewhereBeforeTheClose) {
  put("alice/docs/renamed.txt", "old r");
  put("alice/docs/deleted.txt", "old d");
  add();
  ASSERT_EQ(names(mnt / "docs"), (std::set<std::string>{"a.txt", "deleted.txt", "renamed.txt"}));
  signal();  // the working set as it stands, against which later changes are told
  struct Case {
    std::string name;
    std::function<void()> elsewhere;
  } cases[] = {
      {"renamed.txt", [&] { syncWait(check->rename("alice/docs/renamed.txt", "alice/docs/moved.txt")); }},
      {"deleted.txt", [&] { syncWait(check->deleteKey("alice/docs/deleted.txt")); }},
  };
  for (const auto& c : cases) {
    int fd = ::open((mnt / "docs" / c.name).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(::write(fd, "edited here", 11), 11);
    c.elsewhere();
    signal();
    EXPECT_EQ(::close(fd), 0) << c.name;
    EXPECT_EQ(get("alice/docs/" + c.name), "edited here") << c.name;
    EXPECT_EQ(slurp(mnt / "docs" / c.name), "edited here") << c.name;
  }
  EXPECT_EQ(get("alice/docs/moved.txt"), "old r");
}

// What the server no longer holds leaves the folder: a file made here and deleted elsewhere before
// any change was told, and a file whose fetch finds no key.
TEST_F(EndToEndTest, WhatIsGoneFromTheServerLeavesTheFolder) {
  put("alice/docs/gone.txt", "soon gone");
  add();
  signal();
  ASSERT_EQ(names(mnt / "docs"), (std::set<std::string>{"a.txt", "gone.txt"}));
  ASSERT_EQ(spill(mnt / "docs" / "new.txt", "made here"), 0);
  ASSERT_EQ(get("alice/docs/new.txt"), "made here");
  syncWait(check->deleteKey("alice/docs/new.txt"));
  signal();
  EXPECT_EQ(names(mnt / "docs"), (std::set<std::string>{"a.txt", "gone.txt"}));
  EXPECT_EQ(slurp(mnt / "docs" / "new.txt"), "errno:" + std::to_string(ENOENT));

  syncWait(check->deleteKey("alice/docs/gone.txt"));  // no change told this time
  EXPECT_EQ(slurp(mnt / "docs" / "gone.txt"), "errno:" + std::to_string(ENOENT));
  EXPECT_EQ(names(mnt / "docs"), (std::set<std::string>{"a.txt"}));
  // The kernel is told to forget the name right after the failed open.
  struct stat st{};
  int statted = 0;
  for (int i = 0; i < 100 && (statted = ::stat((mnt / "docs" / "gone.txt").c_str(), &st)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(statted, -1);
}

// What another client does to entries moved here since the last signal shows at the next one, also
// when the host was restarted in between: the working set that changes are told against still
// names them by their paths from before the move.
TEST_F(EndToEndTest, ChangesElsewhereToWhatWasMovedHereShowAtTheNextSignal) {
  put("alice/P/sub/f.txt", "deep");
  put("alice/P/remote/r.txt", "r");
  put("alice/m.txt", "m");
  add();
  ASSERT_EQ(names(mnt / "P"), (std::set<std::string>{"remote", "sub"}));
  ASSERT_EQ(names(mnt / "P" / "sub"), (std::set<std::string>{"f.txt"}));
  signal();  // the working set with the paths before the moves

  // A folder moved here, a file deep inside it deleted elsewhere.
  ASSERT_EQ(::rename((mnt / "P").c_str(), (mnt / "Q").c_str()), 0);
  ASSERT_EQ(names(mnt / "Q" / "sub"), (std::set<std::string>{"f.txt"}));
  syncWait(check->deleteKey("alice/Q/sub/f.txt"));
  signal();
  EXPECT_EQ(names(mnt / "Q"), (std::set<std::string>{"remote"}));

  // A file moved here, then deleted elsewhere.
  ASSERT_EQ(::rename((mnt / "m.txt").c_str(), (mnt / "Q" / "n.txt").c_str()), 0);
  syncWait(check->deleteKey("alice/Q/n.txt"));
  signal();
  EXPECT_EQ(names(mnt / "Q"), (std::set<std::string>{"remote"}));

  // A folder moved away here, and a new one made elsewhere under its old name.
  ASSERT_EQ(::rename((mnt / "Q" / "remote").c_str(), (mnt / "Q" / "moved").c_str()), 0);
  put("alice/Q/remote/new.txt", "new");
  signal();
  EXPECT_EQ(names(mnt / "Q"), (std::set<std::string>{"moved", "remote"}));
  EXPECT_EQ(slurp(mnt / "Q" / "remote" / "new.txt"), "new");

  // A folder moved here, the host restarted, and the file in it deleted elsewhere.
  ASSERT_EQ(::rename((mnt / "Q" / "moved").c_str(), (mnt / "Q" / "again").c_str()), 0);
  ASSERT_FALSE(await([&](auto done) { manager->removeDomain(kDomain, done); }));
  add();
  ASSERT_EQ(names(mnt / "Q" / "again"), (std::set<std::string>{"r.txt"}));
  syncWait(check->deleteKey("alice/Q/again/r.txt"));
  signal();
  EXPECT_EQ(names(mnt / "Q"), (std::set<std::string>{"remote"}));
}

// An emptied folder stays, as POSIX has it, also one the server held only through the keys under it
// (as the application uploads folders): the host gives it a key of its own when it takes the last
// key that kept it, and the next signal finds it there.
TEST_F(EndToEndTest, AFolderEmptiedHereStaysWhenTheServerHadItOnlyThroughItsFiles) {
  put("alice/U/only.txt", "u");
  put("alice/M/sub/only.txt", "m");
  put("alice/R/x.txt", "r");
  put("alice/S/x.txt", "s");
  add();
  for (const char* dir : {"U", "M/sub", "R", "S"}) ASSERT_FALSE(names(mnt / dir).empty()) << dir;
  signal();
  struct Case {
    const char* what;
    std::function<int()> empty;
    std::string folder;  // what stays, empty
  } cases[] = {
      {"unlink", [&] { return ::unlink((mnt / "U" / "only.txt").c_str()); }, "U"},
      {"move out", [&] { return ::rename((mnt / "M" / "sub" / "only.txt").c_str(), (mnt / "out.txt").c_str()); },
       "M/sub"},
      {"rmdir",
       [&] {
         if (::mkdir((mnt / "R" / "inner").c_str(), 0755) != 0 || ::unlink((mnt / "R" / "x.txt").c_str()) != 0)
           return -1;
         return ::rmdir((mnt / "R" / "inner").c_str());
       },
       "R"},
      {"move a folder out", [&] {
         if (::mkdir((mnt / "S" / "inner").c_str(), 0755) != 0 || ::unlink((mnt / "S" / "x.txt").c_str()) != 0)
           return -1;
         return ::rename((mnt / "S" / "inner").c_str(), (mnt / "inner").c_str());
       },
       "S"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.empty(), 0) << c.what << ": " << std::strerror(errno);
    EXPECT_TRUE(exists("alice/" + c.folder + "/")) << c.what;
    EXPECT_EQ(names(mnt / c.folder), std::set<std::string>{}) << c.what;
  }
  signal();
  for (const auto& c : cases) {
    struct stat st{};
    EXPECT_EQ(::stat((mnt / c.folder).c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
  }
  EXPECT_EQ(names(mnt / "M"), (std::set<std::string>{"sub"}));
}

TEST_F(EndToEndTest, RemovingUnmountsAndAKilledHostIsRecovered) {
  add();
  pid_t pid = hostPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 300 && hostPid() == pid; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  struct stat st{};
  EXPECT_NE(::stat(mnt.c_str(), &st), 0);  // the stale mount a crash leaves
  add();  // adding again recovers it
  EXPECT_NE(hostPid(), pid);
  EXPECT_EQ(slurp(mnt / "readme.txt"), "read me\n");
  ASSERT_FALSE(await([&](auto done) { manager->removeDomain(kDomain, done); }));
  EXPECT_FALSE(isFuseMount(mnt));
  EXPECT_EQ(*readDomainRegistry(), std::vector<Domain>{});
}

TEST_F(EndToEndTest, TheHostConnectsOnceServingSoTheFirstAccessFindsTheConnectionReady) {
  add();
  ASSERT_TRUE(waitForTrace("warm-up of domain " + kDomain.identifier + " done", "host.log")) << hostLog();
  const std::string before = traceLog();
  EXPECT_EQ(count(before, "] connecting to "), 1u) << before;
  EXPECT_EQ(count(before, "] enumerated "), 0u) << "nothing listed before it is visited: " << before;
  EXPECT_EQ(slurp(mnt / "readme.txt"), "read me\n");
  EXPECT_EQ(names(mnt), (std::set<std::string>{"docs", "readme.txt"}));
  EXPECT_EQ(count(traceLog(), "] connecting to "), 1u) << "the first access used it: " << traceLog();
}

TEST_F(EndToEndTest, AWarmUpWithoutSettingsIsHarmlessAndTheFirstAccessConnects) {
  std::error_code ec;
  fs::remove(zembo_kit::DriveConfig::configURL(), ec);
  add();
  ASSERT_TRUE(waitForTrace("NO shared config")) << traceLog();
  EXPECT_NE(hostLog().find("] warm-up of domain " + kDomain.identifier + " failed: "), std::string::npos)
      << hostLog();
  // Published later, as the application does once signed in: the first access connects.
  zembo_kit::DriveConfig config{server->server(), check->grantedToken().value_or("")};
  ASSERT_TRUE(config.save());
  EXPECT_EQ(names(mnt), (std::set<std::string>{"docs", "readme.txt"}));
  EXPECT_EQ(slurp(mnt / "readme.txt"), "read me\n");
  EXPECT_EQ(count(traceLog(), "] connecting to "), 1u) << traceLog();
}

TEST_F(EndToEndTest, WithoutFuseTheAdditionSaysWhatIsMissing) {
  ManagerOptions o;
  o.hostExecutable = ZEMBO_FILE_PROVIDER_EXE;
  o.extraHostArguments = {"--fusermount", "/nonexistent/fusermount3"};
  auto m = HostDomainManager::create(o);
  auto e = await([&](auto done) { m->addDomain(kDomain, done); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->localizedDescription(),
            "FUSE non disponibile: /nonexistent/fusermount3 non trovato (installare il pacchetto fuse3)");
  EXPECT_FALSE(isFuseMount(mnt));
}

}  // namespace
}  // namespace zembo_fp::host
