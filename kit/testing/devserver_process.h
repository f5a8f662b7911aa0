// A zembo-devserver in a child process for end-to-end tests of code that reaches the core only
// through its exported interface: a throwaway CA (trusted through ZEMBO_EXTRA_CA_FILE), a fresh data
// directory, accounts created before it starts, any free port. Stopped (SIGTERM, then reaped) and
// its files removed when destroyed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zembo_kit::testing {

struct TestAccount {
  std::string name, email, password;
  bool admin = false;
};

class DevServerProcess {
 public:
  // exe: the zembo-devserver binary; make_ca: devserver/make-test-ca. Throws std::runtime_error
  // when the server cannot be started.
  DevServerProcess(const std::string& exe, const std::string& make_ca, const std::vector<TestAccount>& accounts,
                   const std::vector<std::string>& extra_args = {});
  ~DevServerProcess();
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  int port() const { return port_; }
  std::string server(const std::string& host = "127.0.0.1") const { return host + ":" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zembo_kit::testing
