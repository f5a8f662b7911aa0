// Throwaway certificates for tests: a fresh CA and a server certificate signed by it, made with
// devserver/make-test-ca in a temporary directory that is removed again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zembo_proto::testing {

class TestPki {
 public:
  // Names default to localhost, 127.0.0.1 and ::1. Aborts the test program when the script fails.
  explicit TestPki(const std::vector<std::string>& names = {});
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "server.pem").string(); }
  std::string key_file() const { return (dir_ / "server-key.pem").string(); }
  // Makes the client trust this CA (and the compiled-in roots), through ZEMBO_EXTRA_CA_FILE.
  void trust() const;

 private:
  std::filesystem::path dir_;
};

// The source tree, from ZEMBO_SOURCE_DIR (set by the test registration).
std::filesystem::path source_dir();

}  // namespace zembo_proto::testing
