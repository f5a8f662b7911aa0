#include "proto/testing/pki.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zembo_proto::testing {

std::filesystem::path source_dir() {
  const char* s = std::getenv("ZEMBO_SOURCE_DIR");
  if (!s || !*s) {
    std::fprintf(stderr, "ZEMBO_SOURCE_DIR is not set\n");
    std::abort();
  }
  return s;
}

TestPki::TestPki(const std::vector<std::string>& names) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zembo-pki-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  dir_ = tmpl;
  std::vector<std::string> args = {(source_dir() / "devserver" / "make-test-ca").string(), dir_.string()};
  args.insert(args.end(), names.begin(), names.end());
  // Made before fork: the child of a process with threads may not allocate before exec (another
  // thread may hold the allocator's lock, which the child would wait for forever).
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "make-test-ca failed (status %d)\n", status);
    std::abort();
  }
}

TestPki::~TestPki() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void TestPki::trust() const { setenv("ZEMBO_EXTRA_CA_FILE", ca_file().c_str(), 1); }

}  // namespace zembo_proto::testing
