#include "platform/fileprovider/host/control_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "kit/scratch_home_for_tests.h"
#include "platform/fileprovider/host/host_error.h"

namespace zembo_fp::host {
namespace {

using zembo_kit::testing::ScratchHome;

TEST(ControlSocket, AnswersRoundTripWithTheirError) {
  EXPECT_EQ(decodeAnswer(encodeAnswer(std::nullopt)), std::nullopt);
  Error e("NSFileProviderErrorDomain", -1005, "line\none\ttab");
  auto back = decodeAnswer(encodeAnswer(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->domain(), "NSFileProviderErrorDomain");
  EXPECT_EQ(back->code(), -1005);
  EXPECT_EQ(back->localizedDescription(), "line one tab");
  EXPECT_EQ(decodeAnswer("garbage")->code(), static_cast<std::int64_t>(HostErrorCode::hostUnreachable));
}

TEST(ControlSocket, ServesItsOwnUserAndDropsOthers) {
  ScratchHome home;
  auto path = home.home() / "control.sock";
  std::vector<std::string> seen;
  auto server = ControlServer::listen(path, [&](const std::string& cmd) -> std::optional<Error> {
    seen.push_back(cmd);
    return cmd == "ping" ? std::nullopt : std::optional<Error>(Error("d", 7, "no"));
  });
  ASSERT_TRUE(server);
  EXPECT_EQ(zembo_kit::testing::modeOf(path) & 077, 0u);
  auto ok = sendControl(path, "ping", 5);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->error);
  EXPECT_EQ(ok->peer, ::getpid());
  auto bad = sendControl(path, "other", 5);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->error->code(), 7);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Another user that reaches the socket (its mode opened on purpose) gets no answer.
  ::chmod(home.home().c_str(), 0755);
  ::chmod(path.c_str(), 0777);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    auto r = sendControl(path, "ping", 5);
    ::_exit(r ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"ping", "other"}));
}

// A field of /proc/self/status in kB or as a count ("VmSize", "Threads").
long statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

// A connection that has sent its command line (unless the host answered and closed it first) and not
// read its answer yet; -1 when it could not connect.
int sendOnly(const std::filesystem::path& path, const std::string& command) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string line = command + "\n";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  return fd;
}

// The answer line that arrives within timeoutMs, or "" when none does.
std::string answerOf(int fd, int timeoutMs) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, timeoutMs) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(ControlSocket, ManyThousandsOfCommandsKeepTheThreadsAndTheMemoryOfTheHostBounded) {
  ScratchHome home;
  auto path = home.home() / "control.sock";
  std::atomic<int> served{0};
  auto server = ControlServer::listen(path, [&](const std::string&) -> std::optional<Error> {
    ++served;
    return std::nullopt;
  });
  ASSERT_TRUE(server);
  // Once every worker has run (a thread's first allocations reserve an arena of its own).
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(sendControl(path, "ping", 5));
  const long threads = statusField("Threads"), vm = statusField("VmSize");
  for (int i = 0; i < 5000; ++i) {
    auto r = sendControl(path, "ping", 5);
    ASSERT_TRUE(r && !r->error) << "command " << i;
  }
  EXPECT_EQ(served.load(), 5200);
  EXPECT_LE(statusField("Threads"), threads);
  // A thread per command would reserve its 8 MiB stack each time, 40 GB in all; the workers' first
  // allocations may still reserve a malloc arena or two.
  EXPECT_LT(statusField("VmSize") - vm, 512 * 1024) << "kB of address space gained over 5000 commands";
}

TEST(ControlSocket, ABurstOverTheCapIsAnsweredBusyAtOnceAndTheRestIsServedInTurn) {
  ScratchHome home;
  auto path = home.home() / "control.sock";
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> entered{0};
  auto server = ControlServer::listen(path, [&](const std::string& cmd) -> std::optional<Error> {
    if (cmd == "hold") {
      ++entered;
      open.wait();
    }
    return std::nullopt;
  });
  ASSERT_TRUE(server);
  const long threads = statusField("Threads");
  std::vector<int> held;
  // Every worker busy first, so that exactly the waiting room is left.
  for (int i = 0; i < ControlServer::kWorkers; ++i) held.push_back(sendOnly(path, "hold"));
  for (int i = 0; i < 500 && entered < ControlServer::kWorkers; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(entered.load(), ControlServer::kWorkers);
  const int over = 40;
  for (std::size_t i = 0; i < ControlServer::kMaxWaiting + over; ++i) held.push_back(sendOnly(path, "hold"));
  for (int fd : held) ASSERT_GE(fd, 0);

  int busy = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (std::size_t i = ControlServer::kWorkers + ControlServer::kMaxWaiting; i < held.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto e = decodeAnswer(answerOf(held[i], static_cast<int>(std::max<long>(0, left.count()))));
    if (e && e->code() == static_cast<std::int64_t>(HostErrorCode::hostUnreachable) &&
        e->localizedDescription().find("occupato") != std::string::npos)
      ++busy;
  }
  EXPECT_EQ(busy, over) << "the connections beyond the cap are refused at once";
  EXPECT_LE(statusField("Threads"), threads) << "a burst starts no threads";

  gate.set_value();
  int ok = 0;
  for (std::size_t i = 0; i < ControlServer::kWorkers + ControlServer::kMaxWaiting; ++i)
    if (answerOf(held[i], 10000) == "ok") ++ok;
  EXPECT_EQ(ok, ControlServer::kWorkers + static_cast<int>(ControlServer::kMaxWaiting));
  for (int fd : held) ::close(fd);
  auto after = sendControl(path, "ping", 5);
  EXPECT_TRUE(after && !after->error);
}

TEST(ControlSocket, RunningOutOfDescriptorsForAMomentDoesNotEndTheServing) {
  ScratchHome home;
  auto path = home.home() / "control.sock";
  auto server = ControlServer::listen(path, [](const std::string&) -> std::optional<Error> { return std::nullopt; });
  ASSERT_TRUE(server);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Room for the client's socket and none for the host's side of it.
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto starved = sendControl(path, "ping", 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_FALSE(starved && !starved->error) << "no descriptor was left to accept it";
  auto later = sendControl(path, "ping", 5);
  EXPECT_TRUE(later && !later->error) << (later ? "" : later.error().localizedDescription());
}

TEST(ControlSocket, AHostThatAcceptsNothingFailsTheCommandInTimeInsteadOfHanging) {
  ScratchHome home;
  auto path = home.home() / "control.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  int first = sendOnly(path, "ping");  // fills the backlog of a process that never accepts
  ASSERT_GE(first, 0);
  auto r = std::async(std::launch::async, [&] { return sendControl(path, "ping", 1); });
  bool inTime = r.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::close(listener);  // lets a connect that still waits end
  auto reply = r.get();
  EXPECT_TRUE(inTime) << "the connect waited past the command's limit";
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), static_cast<std::int64_t>(HostErrorCode::hostUnreachable));
  ::close(first);
}

}  // namespace
}  // namespace zembo_fp::host
