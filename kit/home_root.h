// The account's home folder (a remote path without the final "/"), persisted in ~/.zembo/home as
// plain UTF-8 text. Read once, when the instance is made; another process's later change is not seen
// until this process starts again.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace zembo_kit {

class HomeRoot {
 public:
  static HomeRoot& shared();
  // The process's instance over stateDirectory()/home, made on first use (thread-safe) and never
  // destroyed.

  explicit HomeRoot(const std::filesystem::path& stateDir);
  // Reads stateDir/home: its text with white space and line breaks trimmed at both ends; "" when the
  // file is missing, unreadable or not UTF-8.

  HomeRoot(const HomeRoot&) = delete;
  HomeRoot& operator=(const HomeRoot&) = delete;

  std::string path() const;  // "" while no home folder has been learnt

  void setPath(const std::string& value);
  // Nothing happens when `value` equals the held text exactly. Otherwise holds `value` and replaces
  // the file atomically (0600) with its bytes, nothing added. A failed write is ignored: memory keeps
  // the new value, the file its old content. The directory is not created here.

  std::string prefix() const;  // path() + "/" when path() is not empty, else ""

 private:
  mutable std::mutex lock_;
  const std::filesystem::path url_;
  std::string value_;
};

std::string trimWhitespace(std::string_view utf8);
// `utf8` (valid UTF-8) without leading and trailing Unicode white space and line breaks (the characters of
// categories Zs, Zl, Zp, and tab, line feed, vertical tab, form feed, carriage return and U+0085).

bool isUtf8(std::string_view bytes);

}  // namespace zembo_kit
