#include "kit/local_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "kit/config.h"

namespace zembo_kit {
namespace {

using zembo_core::Err;

LocalStateError systemError(const char* action, const std::filesystem::path& p, int err) {
  return LocalStateError{std::string(action) + " " + p.string() + " failed: " + std::strerror(err), err};
}

std::string homeFromUserDatabase() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return {};
    return found->pw_dir;
  }
}

class Fd {  // closes on every path out
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path realHome() {
  if (const char* o = std::getenv(config::kHomeOverrideVariable); o && *o) return o;
  if (std::string home = homeFromUserDatabase(); !home.empty()) return home;
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return "/";
}

std::filesystem::path stateDirectory() { return realHome() / config::kStateDirectoryName; }

zembo_core::Result<void, LocalStateError> createStateDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return Err{LocalStateError{"create directory " + dir.parent_path().string() + " failed: " + ec.message()}};
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Err{systemError("create directory", dir, err == EEXIST ? ENOTDIR : err)};
  }
  return {};
}

zembo_core::Result<std::string, LocalStateError> readWholeFile(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err{systemError("open", file, errno)};
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{systemError("read", file, errno)};
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

zembo_core::Result<void, LocalStateError> writeFileAtomically(const std::filesystem::path& file,
                                                              std::string_view bytes, Durability durability) {
  const std::filesystem::path dir = file.parent_path();
  std::string tmpl = (dir / ("." + file.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file with O_CREAT|O_EXCL and mode 0600.
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return Err{systemError("create a temporary file for", file, errno)};
  auto fail = [&](const char* action, int err) {
    ::unlink(tmpl.c_str());
    return Err{systemError(action, file, err)};
  };
  if (!writeAll(fd.get(), bytes)) return fail("write", errno);
  if (durability == Durability::flushed && ::fsync(fd.get()) != 0) return fail("flush", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmpl.c_str(), file.c_str()) != 0) return fail("replace", errno);
  if (durability == Durability::cached) return {};
  // The rename itself reaches the disk with the directory; a failure here leaves a complete file.
  Fd dirFd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return {};
}

}  // namespace zembo_kit
