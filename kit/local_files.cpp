#include "kit/local_files.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/file_io.h"
#include "kit/config.h"

namespace zembo_kit {
namespace {

using zembo_core::Err;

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

LocalStateError fromFileError(const zembo_core::FileError& e) {
  return LocalStateError{e.action + " " + e.path + " failed: " + std::strerror(e.code), e.code};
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
  if (auto r = zembo_core::make_private_dirs(dir); !r) return Err{fromFileError(r.error())};
  return {};
}

zembo_core::Result<std::string, LocalStateError> readWholeFile(const std::filesystem::path& file) {
  auto r = zembo_core::read_file(file);
  if (!r) return Err{fromFileError(r.error())};
  return std::move(r).value();
}

zembo_core::Result<void, LocalStateError> writeFileAtomically(const std::filesystem::path& file,
                                                              std::string_view bytes, Durability durability) {
  // Created 0600 whatever the umask or the old file's mode, so the content is never readable by others.
  if (auto r = zembo_core::write_file_atomically(file, bytes, 0600, durability); !r) {
    return Err{fromFileError(r.error())};
  }
  return {};
}

}  // namespace zembo_kit
