#include "kit/trace_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "kit/config.h"
#include "kit/local_files.h"

namespace zembo_kit {
namespace {

std::filesystem::path temporaryDirectory() {
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') return t;
  return "/tmp";
}

std::string fallbackDirectoryName() { return "zembo-trace-" + std::to_string(::getuid()); }

// O_NONBLOCK: a FIFO planted in place of a log would otherwise hold the open until a reader comes.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

bool appendAt(int dirFd, const char* name, std::string_view line) {
  const int fd = ::openat(dirFd, name, kAppendFlags, 0600);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return false;
  }
  // One write call: O_APPEND places it at the end even when another process appends at once.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(line.size());
}

bool appendToStateDirectory(const char* name, std::string_view line) {
  const std::filesystem::path dir = stateDirectory();
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;
  const bool ok = appendAt(dirFd, name, line);
  ::close(dirFd);
  return ok;
}

// Opens the per-user fallback directory, creating it 0700 when missing. Another user can create the
// name first in a shared /tmp, so what is found there is checked through the opened descriptor.
int openFallbackDirectory() {
  const std::filesystem::path dir = temporaryDirectory() / fallbackDirectoryName();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool appendToFallback(const char* name, std::string_view line) {
  const int dirFd = openFallbackDirectory();
  if (dirFd < 0) return false;
  const bool ok = appendAt(dirFd, name, line);
  ::close(dirFd);
  return ok;
}

}  // namespace

std::string traceLine(std::time_t when, std::string_view processName, std::string_view message) {
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char date[64];
  const size_t n = std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S +0000", &utc);
  std::string line(date, n);
  line += " [";
  line += processName;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

namespace {

void appendTo(const char* name, std::string_view message) {
  const std::string line = traceLine(std::time(nullptr), program_invocation_short_name, message);
  if (appendToStateDirectory(name, line)) return;
  appendToFallback(name, line);
}

}  // namespace

void appendTrace(std::string_view message) { appendTo(config::kTraceFileName, message); }

void appendHostTrace(std::string_view message) { appendTo(config::kHostTraceFileName, message); }

std::filesystem::path traceFallbackFile() {
  return temporaryDirectory() / fallbackDirectoryName() / config::kTraceFileName;
}

std::filesystem::path hostTraceFallbackFile() {
  return temporaryDirectory() / fallbackDirectoryName() / config::kHostTraceFileName;
}

}  // namespace zembo_kit
