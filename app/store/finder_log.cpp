#include "app/store/finder_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace zembo_app {

std::string finderLogLine(std::time_t when, const QString& message) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return std::string(date) + " " + message.toStdString() + "\n";
}

void appendFinderLog(const QString& path, const QString& message) {
  const std::string line = finderLogLine(std::time(nullptr), message);
  const QByteArray p = path.toLocal8Bit();
  // Non-blocking: a FIFO planted in the shared directory must not hold the caller (the main thread)
  // in open() or write() for good.
  int fd = ::open(p.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    // One write per line, so that lines of concurrent writers never interleave within a line.
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
  }
  ::close(fd);
}

}  // namespace zembo_app
