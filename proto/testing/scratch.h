// Scratch space for tests: throwaway directories, whole-file reads and writes, and deterministic
// bytes to fill files with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zembo_proto::testing {

// Deterministic bytes whose 4 MiB chunks all differ for different seeds and positions.
std::vector<uint8_t> pattern_bytes(std::size_t n, uint32_t seed);

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction; throws
// std::runtime_error when it cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::vector<std::string> entries() const;  // names in the directory, sorted

 private:
  std::filesystem::path path_;
};

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);  // throws when it cannot
std::optional<std::vector<uint8_t>> read_file(const std::string& path);       // nullopt: cannot be opened

}  // namespace zembo_proto::testing
