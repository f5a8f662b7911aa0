#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/random.h"

namespace zembo_core {

std::string FileError::message() const { return action + " " + path + ": " + std::strerror(code); }

FileResult<TempFile> TempFile::create(const std::filesystem::path& dest, std::string_view prefix,
                                      std::string_view suffix, mode_t mode) {
  const std::filesystem::path dir = dest.has_parent_path() ? dest.parent_path() : std::filesystem::path(".");
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::filesystem::path path = dir / (std::string(prefix) + random_hex(6) + std::string(suffix));
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd) return TempFile(std::move(fd), std::move(path), dest);
    if (errno != EEXIST) return Err{FileError{"create a temporary file for", dest.string(), errno}};
  }
  return Err{FileError{"create a temporary file for", dest.string(), EEXIST}};
}

TempFile::TempFile(TempFile&& o) noexcept
    : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})), dest_(std::move(o.dest_)) {}

TempFile::~TempFile() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

FileResult<void> TempFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{error("write", errno)};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

FileResult<void> TempFile::write_at(std::span<const uint8_t> data, uint64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd_.get(), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{error("write", errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

FileResult<void> TempFile::commit(const std::filesystem::path& dest, Durability durability) {
  if (durability != Durability::cached && ::fdatasync(fd_.get()) != 0) return Err{error("flush", errno)};
  if (fd_.close() != 0) return Err{error("close", errno)};
  if (::rename(path_.c_str(), dest.c_str()) != 0) return Err{error("replace", errno)};
  path_.clear();
  if (durability != Durability::flushed) return {};
  return fsync_dir(dest.has_parent_path() ? dest.parent_path() : std::filesystem::path("."));
}

FileResult<void> write_file_atomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                                       Durability durability) {
  auto tmp = TempFile::create(file, "." + file.filename().string() + ".", "", mode);
  if (!tmp) return Err{std::move(tmp).error()};
  if (auto r = tmp->write_all(bytes); !r) return r;
  return tmp->commit(file, durability);
}

FileResult<std::string> read_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Err{FileError{"open", file.string(), errno}};
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{FileError{"read", file.string(), errno}};
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

FileResult<void> fsync_dir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Err{FileError{"open", dir.string(), errno}};
  if (::fsync(fd.get()) != 0) return Err{FileError{"flush", dir.string(), errno}};
  return {};
}

FileResult<void> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path sofar;
  for (const auto& part : dir) {
    sofar /= part;
    if (::mkdir(sofar.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Err{FileError{"create directory", sofar.string(), err == EEXIST ? ENOTDIR : err}};
  }
  return {};
}

}  // namespace zembo_core
