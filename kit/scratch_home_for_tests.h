// Test support: a scratch directory that stands in for the real home ($ZEMBO_HOME) and for the
// temporary directory ($TMPDIR) while a test runs, so that no test touches the home or /tmp of the
// person running it. Removed with everything in it at the end.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace zembo_kit::testing {

class ScratchHome {
 public:
  ScratchHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zembo-kit-test.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(tmp());
    save("ZEMBO_HOME", oldHome_);
    save("TMPDIR", oldTmp_);
    ::setenv("ZEMBO_HOME", home().c_str(), 1);
    ::setenv("TMPDIR", tmp().c_str(), 1);
  }
  ~ScratchHome() {
    restore("ZEMBO_HOME", oldHome_);
    restore("TMPDIR", oldTmp_);
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path state() const { return home() / ".zembo"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }

  static void makeDir(const std::filesystem::path& p) { std::filesystem::create_directories(p); }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) ::setenv(name, slot->c_str(), 1);
    else ::unsetenv(name);
  }
  std::filesystem::path root_;
  std::optional<std::string> oldHome_, oldTmp_;
};

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline unsigned modeOf(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

inline ino_t inodeOf(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

}  // namespace zembo_kit::testing
