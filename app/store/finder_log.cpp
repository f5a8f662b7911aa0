#include "app/store/finder_log.h"

#include <fcntl.h>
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
  int fd = ::open(p.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line, so that lines of concurrent writers never interleave within a line.
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

}  // namespace zembo_app
