#include "kit/testing/devserver_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zembo_kit::testing {
namespace {

// The argument vector of argv for exec, ending with nullptr; argv must outlive it. Children are given
// only what was made before fork: in a process with threads, a child that allocates before exec may
// wait forever for a lock another thread held at the fork.
std::vector<char*> exec_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args = exec_args(argv);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

DevServerProcess::DevServerProcess(const std::string& exe, const std::string& make_ca,
                                   const std::vector<TestAccount>& accounts, const std::vector<std::string>& extra) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zembo-kit-server-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  if (run({"/bin/bash", make_ca, dir_ + "/tls"}) != 0) throw std::runtime_error("make-test-ca failed");
  setenv("ZEMBO_EXTRA_CA_FILE", (dir_ + "/tls/ca.pem").c_str(), 1);
  for (const auto& a : accounts) {
    std::string pw = dir_ + "/pw-" + a.name;
    std::ofstream(pw) << a.password;
    std::vector<std::string> argv = {exe, "add-user", "--data-dir", dir_ + "/store", "--name", a.name,
                                     "--email", a.email, "--password-file", pw};
    if (a.admin) argv.push_back("--admin");
    if (run(argv) != 0) throw std::runtime_error("add-user failed for " + a.name);
  }

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {exe, "serve", "--data-dir", dir_ + "/store", "--cert", dir_ + "/tls/server.pem",
                                   "--key", dir_ + "/tls/server-key.pem", "--port", "0", "--no-sync"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<char*> args = exec_args(argv);
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test, however it ends
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  // "zembo-devserver listening on :: port N"
  FILE* f = fdopen(out[0], "r");
  char line[256];
  while (fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "zembo-devserver listening on %*s port %d", &port_) == 1) break;
  }
  // The rest of its output is not read; closing our end is harmless for the few lines it prints.
  fclose(f);
  if (port_ == 0) throw std::runtime_error("zembo-devserver did not start");
}

DevServerProcess::~DevServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace zembo_kit::testing
