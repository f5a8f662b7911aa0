// Whole files on the local disk: read at once, replaced atomically, and the temporary file a
// replacement is written through. Nothing here follows a symbolic link at a name it creates.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace zembo_core {

struct FileError {
  std::string action;  // what failed, e.g. "write", "replace", "create a temporary file for"
  std::string path;    // the file the caller named (not the temporary one)
  int code = 0;        // errno
  std::string message() const;  // "<action> <path>: <strerror(code)>"
};

template <class T>
using FileResult = Result<T, FileError>;

enum class Durability {
  flushed,   // the new content and the rename are on disk before the call returns
  contents,  // the new content is on disk before it replaces the old; after a power cut the name may
             // still show the old file, never an empty or partial one
  cached,    // left to the page cache: a reader still sees a whole file, but after a power cut the
             // file may be the old one or, on file systems that do not order the rename after the
             // data, empty. For files rewritten at a high rate whose loss is recoverable.
};

// A file created exclusively beside `dest` under a random name (prefix + 12 hex digits + suffix),
// written through its descriptor, and either renamed over `dest` (commit) or removed when the
// object goes. The mode is given at creation (less the umask); the content is never readable under
// a wider mode.
class TempFile {
 public:
  static FileResult<TempFile> create(const std::filesystem::path& dest, std::string_view prefix,
                                     std::string_view suffix, mode_t mode);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  FileResult<void> write_all(std::string_view bytes);  // at the current offset
  FileResult<void> write_at(std::span<const uint8_t> bytes, uint64_t offset);
  // Puts the file in place of `dest`. After a failure the temporary file is still removed at the end.
  FileResult<void> commit(const std::filesystem::path& dest, Durability durability);

 private:
  TempFile(UniqueFd fd, std::filesystem::path path, std::filesystem::path dest)
      : fd_(std::move(fd)), path_(std::move(path)), dest_(std::move(dest)) {}
  FileError error(const char* action, int code) const { return FileError{action, dest_.string(), code}; }
  UniqueFd fd_;
  std::filesystem::path path_;  // non-empty while the temporary file exists under it
  std::filesystem::path dest_;
};

FileResult<void> write_file_atomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                                       Durability durability = Durability::flushed);
// Replaces `file` with `bytes` through a TempFile named "." + file name + "." + random digits in
// the same directory (which is not created). A symbolic link at `file` is replaced, not followed. On
// failure `file` keeps its old content and no temporary file is left behind.

FileResult<std::string> read_file(const std::filesystem::path& file);
// The file's bytes. A missing file is an error like any other.

FileResult<void> fsync_dir(const std::filesystem::path& dir);
// Flushes the directory itself, so that names created or renamed in it survive a power cut.

FileResult<void> make_private_dirs(const std::filesystem::path& dir);
// Creates every missing level of `dir` with mode 0700 from its creation on (never widened and then
// narrowed). Levels that exist are left as they are; one that is not a directory fails with ENOTDIR.

}  // namespace zembo_core
