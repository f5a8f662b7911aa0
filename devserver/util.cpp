#include "devserver/util.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/file_io.h"

namespace zembo_devserver {

using zembo_core::Err;
using zembo_core::Result;

std::string sha256_hex(std::string_view data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
  return to_hex(digest);
}

std::string pbkdf2_hex(std::string_view secret, std::span<const uint8_t> salt, uint32_t iterations) {
  uint8_t out[32];
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), sizeof out, out) != 1) {
    std::abort();  // only fails on allocation failure or absurd arguments
  }
  return to_hex(out);
}

bool equal_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

static std::string sys_error(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

Result<void, std::string> fsync_dir(const std::filesystem::path& dir) {
  if (auto r = zembo_core::fsync_dir(dir); !r) return Err{r.error().message()};
  return {};
}

Result<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view data, bool sync,
                                         unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Err{sys_error("creating", path, errno)};
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Err{sys_error("writing", path, err)};
    }
    done += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Err{sys_error("syncing", path, err)};
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Err{sys_error("closing", path, err)};
  }
  return {};
}

Result<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view data, bool sync,
                                       unsigned mode) {
  const auto durability = sync ? zembo_core::Durability::flushed : zembo_core::Durability::cached;
  if (auto r = zembo_core::write_file_atomically(path, data, mode, durability); !r) return Err{r.error().message()};
  return {};
}

Result<std::string, std::string> read_file(const std::filesystem::path& path) {
  auto r = zembo_core::read_file(path);
  if (!r) return Err{r.error().message()};
  return std::move(r).value();
}

Result<int, std::string> lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err{sys_error("opening", path, errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Err{path.parent_path().string() + " is in use by another server or command"};
    return Err{sys_error("locking", path, err)};
  }
  return fd;
}

Result<void, std::string> ensure_dir(const std::filesystem::path& dir) {
  if (auto r = zembo_core::make_private_dirs(dir); !r) return Err{r.error().message()};
  return {};
}

}  // namespace zembo_devserver
