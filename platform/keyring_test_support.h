// Test support for code that uses the Secret Service: tests run only inside scripts/with-keyring (a
// private D-Bus session with a throwaway keyring), never against the keyring of the person running
// them, and a helper can run a child process that sees no Secret Service at all.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace zembo_platform::testing {

inline bool inPrivateKeyring() {
  const char* v = std::getenv("ZEMBO_IN_KEYRING");
  return v && std::string(v) == "1";
}

#define ZEMBO_REQUIRE_PRIVATE_KEYRING()                                                         \
  do {                                                                                          \
    if (!::zembo_platform::testing::inPrivateKeyring())                                         \
      GTEST_SKIP() << "needs the throwaway keyring: run under scripts/with-keyring (ctest does)"; \
  } while (0)

// A session bus address that cannot be reached: a process started with it finds no Secret Service.
inline const char* unreachableBus() { return "unix:path=/nonexistent/zembo-no-bus"; }

struct ChildResult {
  int exitCode = -1;  // -1 when the child did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs argv with the current environment plus `extraEnv` (NAME=value entries, which override) and
// returns its exit status and output.
inline ChildResult runChild(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env(extraEnv);
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& x : extraEnv) overridden |= x.substr(0, x.find('=')) == name;
    if (!overridden) env.push_back(entry);
  }
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  ChildResult result;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  }
  close(fds[0]);
  return result;
}

}  // namespace zembo_platform::testing
