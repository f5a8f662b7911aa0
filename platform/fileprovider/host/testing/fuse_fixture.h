// Test support for the FUSE host: whether FUSE can be used here, and small file helpers that report
// errno instead of throwing.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

namespace zembo_fp::host::testing {

inline std::string fuseMissingReason() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not usable here: FUSE tests need it";
  return {};
}

inline bool isFuseMount(const std::filesystem::path& p) {
  struct statfs s{};
  return ::statfs(p.c_str(), &s) == 0 && s.f_type == 0x65735546;
}

// The file's bytes, or "errno:<n>".
inline std::string slurp(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "errno:" + std::to_string(errno);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int e = n < 0 ? errno : 0;
  ::close(fd);
  if (e) return "errno:" + std::to_string(e);
  return out;
}

// Writes the whole file as a shell redirection does (O_TRUNC); 0 or the errno of the failed call
// (close included: that is where an upload's failure shows).
inline int spill(const std::filesystem::path& p, const std::string& bytes, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    int e = errno;
    ::close(fd);
    return e;
  }
  return ::close(fd) == 0 ? 0 : errno;
}

inline std::set<std::string> names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace zembo_fp::host::testing
