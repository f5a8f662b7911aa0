#include "devserver/flood_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace zembo_devserver {

FloodPeer::FloodPeer(const std::string& exe, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    finish();
    throw std::runtime_error("cannot start " + exe);
  }
  // Under way once it says so (or gone).
  std::string line;
  for (char c; read(from_, &c, 1) == 1;) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line == "ready") break;
    line.clear();
  }
}

FloodPeer::~FloodPeer() { (void)finish(); }

FloodCounts FloodPeer::finish() {
  FloodCounts counts;
  if (to_ >= 0) close(to_);
  to_ = -1;
  if (from_ < 0) return counts;
  // The peer never writes more than its few count lines, and only after its input closed.
  signal(SIGPIPE, SIG_IGN);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(from_, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(from_);
  from_ = -1;
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  pid_ = -1;
  char name[32];
  unsigned long long v;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (std::sscanf(line.c_str(), "%31s %llu", name, &v) != 2) continue;
    std::string n = name;
    if (n == "attempts") counts.attempts = v;
    if (n == "checks") counts.checks = v;
    if (n == "waits") counts.waits = v;
    if (n == "turned_away") counts.turned_away = v;
  }
  return counts;
}

}  // namespace zembo_devserver
