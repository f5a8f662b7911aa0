/*
 * Test scratch helpers. pattern_bytes gives the same bytes for the same length and seed. TempDir
 * makes a unique directory with mkdtemp and removes its whole tree when destroyed. write_file and
 * read_file move whole files as raw bytes.
 */
#include "proto/testing/scratch.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zembo_proto::testing {

std::vector<uint8_t> pattern_bytes(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  // The seed only touches the low 32 bits of a start value whose high bits are set, so the state
  // is never zero. Each step shifts and xors the state, and only its low byte is kept.
  uint64_t x = 0x9e3779b97f4a7c15ull ^ seed;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zembo-test-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX inside tmpl's own buffer, so tmpl then holds the new
  // name.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a directory from " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
  // Directory iteration order is unspecified; sorting lets tests compare against fixed lists.
  std::sort(names.begin(), names.end());
  return names;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace zembo_proto::testing
