#include "platform/fileprovider/host/control_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace zembo_fp::host
