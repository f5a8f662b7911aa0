#include "platform/fileprovider/host/domain_manager_impl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include <future>
#include <thread>

#include "kit/scratch_home_for_tests.h"
#include "platform/fileprovider/host/control_socket.h"
#include "platform/fileprovider/host/fuse_host.h"
#include "platform/fileprovider/host/host_error.h"
#include "platform/fileprovider/host/host_paths.h"
#include "platform/fileprovider/host/testing/fuse_fixture.h"

namespace zembo_fp::host {
namespace {

namespace fs = std::filesystem;
using testing::isFuseMount;
using testing::names;
using zembo_kit::testing::ScratchHome;

const Domain kDomain{"ch.zembo.drive", "Zembo Drive"};

// Running and not a zombie (the host is not our child, so nobody here reaps it).
bool alive(pid_t pid) {
  std::string stat = zembo_kit::testing::readText("/proc/" + std::to_string(pid) + "/stat");
  auto p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

std::optional<Error> await(std::function<void(DomainCompletion)> call) {
  std::promise<std::optional<Error>> p;
  call([&](std::optional<Error> e) { p.set_value(std::move(e)); });
  return p.get_future().get();
}

class DomainManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ManagerOptions o;
    o.hostExecutable = MEMORY_HOST;
    manager = HostDomainManager::create(o);
    mountpoint = home.home() / "Library" / "CloudStorage" / "ZemboDrive-ZemboDrive";
  }
  void TearDown() override {
    // No test leaves a host or a mount behind, whatever happened in it.
    auto p = domainPaths(kDomain);
    if (p) {
      if (auto r = sendControl(p->socket, "stop", 10); r && r->peer > 0) {
        for (int i = 0; i < 200 && alive(r->peer); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      recoverStaleMount(p->mountpoint, "fusermount3");
      if (isFuseMount(p->mountpoint)) ::umount2(p->mountpoint.c_str(), MNT_DETACH);
    }
    manager.reset();
  }
  pid_t hostPid() {
    auto r = sendControl(domainPaths(kDomain)->socket, "ping", 5);
    return r ? r->peer : 0;
  }

  ScratchHome home;
  std::shared_ptr<HostDomainManager> manager;
  fs::path mountpoint;
};

TEST_F(DomainManagerTest, AddServesTheFolderAndRemoveUnmountsIt) {
  if (auto why = testing::fuseMissingReason(); !why.empty()) GTEST_SKIP() << why;
  auto e = await([&](auto done) { manager->addDomain(kDomain, done); });
  ASSERT_FALSE(e) << e->printedDescription();
  EXPECT_TRUE(isFuseMount(mountpoint));
  EXPECT_EQ(names(mountpoint), (std::set<std::string>{"docs", "hello.txt"}));
  EXPECT_EQ(testing::slurp(mountpoint / "hello.txt"), "hello\n");
  EXPECT_EQ(zembo_kit::testing::modeOf(domainRegistryFile()), 0600u);
  EXPECT_EQ(zembo_kit::testing::modeOf(domainPaths(kDomain)->stateDir), 0700u);
  pid_t pid = hostPid();
  ASSERT_GT(pid, 0);
  EXPECT_NE(::getsid(pid), ::getsid(0));  // detached: a session of its own

  // Adding again is harmless: the same host keeps serving.
  ASSERT_FALSE(await([&](auto done) { manager->addDomain(kDomain, done); }));
  EXPECT_EQ(hostPid(), pid);
  std::promise<std::vector<Domain>> listed;
  std::thread::id caller = std::this_thread::get_id(), completion;
  manager->getDomains([&](std::vector<Domain> d, std::optional<Error>) {
    completion = std::this_thread::get_id();
    listed.set_value(d);
  });
  EXPECT_EQ(listed.get_future().get(), std::vector<Domain>{kDomain});
  EXPECT_NE(completion, caller);

  auto controller = manager->controllerFor(kDomain);
  ASSERT_TRUE(controller);
  EXPECT_FALSE(await([&](auto done) { controller->signalWorkingSetEnumerator(done); }));
  EXPECT_FALSE(await([&](auto done) { controller->reimportItemsBelowRoot(done); }));

  ASSERT_FALSE(await([&](auto done) { manager->removeDomain(kDomain, done); }));
  EXPECT_FALSE(isFuseMount(mountpoint));
  for (int i = 0; i < 250 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(pid));  // it released the domain's lock and is ending
  EXPECT_EQ(*readDomainRegistry(), std::vector<Domain>{});
  auto again = await([&](auto done) { manager->removeDomain(kDomain, done); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code(), static_cast<std::int64_t>(HostErrorCode::domainNotRegistered));
  auto signal = await([&](auto done) { controller->signalWorkingSetEnumerator(done); });
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->code(), static_cast<std::int64_t>(HostErrorCode::domainNotRegistered));
}

TEST_F(DomainManagerTest, AKilledHostIsRestartedOverItsStaleMount) {
  if (auto why = testing::fuseMissingReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(await([&](auto done) { manager->addDomain(kDomain, done); }));
  pid_t pid = hostPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  struct stat st{};
  EXPECT_EQ(::stat(mountpoint.c_str(), &st), -1);
  EXPECT_TRUE(errno == ENOTCONN || errno == ECONNABORTED) << errno;  // what a crash leaves
  // Any manager call brings the registered domain back.
  std::promise<std::optional<Error>> listed;
  manager->getDomains([&](std::vector<Domain>, std::optional<Error> e) { listed.set_value(e); });
  EXPECT_FALSE(listed.get_future().get());
  EXPECT_GT(hostPid(), 0);
  EXPECT_NE(hostPid(), pid);
  EXPECT_EQ(names(mountpoint), (std::set<std::string>{"docs", "hello.txt"}));
  // And so does adding it again after another crash.
  ::kill(hostPid(), SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(await([&](auto done) { manager->addDomain(kDomain, done); }));
  EXPECT_EQ(testing::slurp(mountpoint / "hello.txt"), "hello\n");
}

// A field of a process's status in kB or as a count ("VmSize", "Threads").
long statusOf(pid_t pid, const std::string& name) {
  std::string status = zembo_kit::testing::readText("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\n" + name + ":");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + name.size() + 2));
}

// Every signal of the application costs the host two control connections; a host lives as long as
// the session.
TEST_F(DomainManagerTest, AHostKeepsItsSizeOverThousandsOfSignals) {
  if (auto why = testing::fuseMissingReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(await([&](auto done) { manager->addDomain(kDomain, done); }));
  pid_t pid = hostPid();
  ASSERT_GT(pid, 0);
  auto controller = manager->controllerFor(kDomain);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(await([&](auto done) { controller->signalWorkingSetEnumerator(done); }));
  const long vm = statusOf(pid, "VmSize"), threads = statusOf(pid, "Threads");
  for (int i = 0; i < 3000; ++i) {
    auto e = await([&](auto done) { controller->signalWorkingSetEnumerator(done); });
    ASSERT_FALSE(e) << "signal " << i << ": " << e->printedDescription();
  }
  EXPECT_EQ(hostPid(), pid);
  EXPECT_LE(statusOf(pid, "Threads"), threads + 4);
  EXPECT_LT(statusOf(pid, "VmSize") - vm, 512 * 1024) << "kB of address space the host gained";
}

TEST_F(DomainManagerTest, WithoutFuseAddingFailsNamingTheCauseAndTheFix) {
  struct Case {
    std::vector<std::string> args;
    std::string mentions;
  } cases[] = {
      {{"--fuse-device", "/nonexistent/fuse"}, "modprobe fuse"},
      {{"--fusermount", "/nonexistent/fusermount3"}, "installare il pacchetto fuse3"},
  };
  for (const auto& c : cases) {
    ManagerOptions o;
    o.hostExecutable = MEMORY_HOST;
    o.extraHostArguments = c.args;
    auto m = HostDomainManager::create(o);
    auto e = await([&](auto done) { m->addDomain(kDomain, done); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), static_cast<std::int64_t>(HostErrorCode::fuseUnavailable));
    EXPECT_NE(e->localizedDescription().find(c.mentions), std::string::npos) << e->localizedDescription();
    EXPECT_EQ(*readDomainRegistry(), std::vector<Domain>{});  // nothing registered
    // The failed host let go of the domain before it answered, so the next start is not refused
    // (or told "already served") by a process that is still ending.
    int fd = ::open(domainPaths(kDomain)->lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    ::close(fd);
  }
  ManagerOptions o;
  o.hostExecutable = home.home() / "missing-host";
  auto m = HostDomainManager::create(o);
  auto e = await([&](auto done) { m->addDomain(kDomain, done); });
  ASSERT_TRUE(e);
  EXPECT_NE(e->localizedDescription().find("ZemboFileProvider"), std::string::npos);
  EXPECT_EQ(m->controllerFor({"../evil", "x"}), nullptr);
}

// zembo-domains, run as a script runs it: its exit status and its standard output.
struct ToolRun {
  int status = -1;
  std::string out;
};
ToolRun runDomainsTool(const std::string& arguments) {
  ToolRun r;
  FILE* p = ::popen((std::string(DOMAINS_TOOL) + " " + arguments + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int w = ::pclose(p);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return r;
}

TEST_F(DomainManagerTest, TheDomainsToolRemovesOnlyAFolderThatServesTheNamedServer) {
  if (auto why = testing::fuseMissingReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(await([&](auto done) { manager->addDomain(kDomain, done); }));
  pid_t pid = hostPid();
  ASSERT_GT(pid, 0);

  // The application published another server: the folder is the user's and stays served.
  zembo_kit::testing::writeText(home.state() / "connection.json", R"({"server":"drive.example.ch:7443"})");
  auto kept = runDomainsTool("remove ch.zembo.drive --server localhost:7443");
  EXPECT_EQ(kept.status, 0) << kept.out;
  EXPECT_NE(kept.out.find("kept"), std::string::npos) << kept.out;
  EXPECT_TRUE(isFuseMount(mountpoint));
  EXPECT_EQ(*readDomainRegistry(), std::vector<Domain>{kDomain});
  EXPECT_EQ(hostPid(), pid);

  zembo_kit::testing::writeText(home.state() / "connection.json", R"({"server":"localhost:7443"})");
  auto removed = runDomainsTool("remove ch.zembo.drive --server localhost:7443");
  EXPECT_EQ(removed.status, 0) << removed.out;
  EXPECT_NE(removed.out.find("removed"), std::string::npos) << removed.out;
  EXPECT_FALSE(isFuseMount(mountpoint));
  EXPECT_EQ(*readDomainRegistry(), std::vector<Domain>{});
  for (int i = 0; i < 250 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(pid));
  // Nothing brings the host back: the next start of the application finds no domain to serve.
  std::promise<std::optional<Error>> started;
  manager->startRegisteredHosts([&](std::optional<Error> e) { started.set_value(e); });
  EXPECT_FALSE(started.get_future().get());
  EXPECT_EQ(hostPid(), 0);

  auto again = runDomainsTool("remove ch.zembo.drive --server localhost:7443");
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("not registered"), std::string::npos) << again.out;
}

TEST_F(DomainManagerTest, TheDomainsToolRemovesAFolderWithoutPublishedSettings) {
  if (auto why = testing::fuseMissingReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(await([&](auto done) { manager->addDomain(kDomain, done); }));
  ASSERT_FALSE(fs::exists(home.state() / "connection.json"));
  auto removed = runDomainsTool("remove ch.zembo.drive --server localhost:7443");
  EXPECT_EQ(removed.status, 0) << removed.out;
  EXPECT_FALSE(isFuseMount(mountpoint));
  EXPECT_EQ(*readDomainRegistry(), std::vector<Domain>{});

  // Settings it cannot read say nothing about the folder's server: it is kept, and the call fails.
  ASSERT_FALSE(await([&](auto done) { manager->addDomain(kDomain, done); }));
  zembo_kit::testing::writeText(home.state() / "connection.json", "not json");
  auto unreadable = runDomainsTool("remove ch.zembo.drive --server localhost:7443");
  EXPECT_EQ(unreadable.status, 1) << unreadable.out;
  EXPECT_TRUE(isFuseMount(mountpoint));
  EXPECT_EQ(runDomainsTool("remove ../x").status, 2);
  EXPECT_EQ(runDomainsTool("list").status, 2);
}

}  // namespace
}  // namespace zembo_fp::host
