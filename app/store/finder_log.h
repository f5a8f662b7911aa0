// The launch-flag log ("/tmp/zembo-finder.log" in the application): one line per event,
// "<date> <message>\n" with the date in UTC as "2026-01-31 08:05:09 +0000". No levels, no rotation.
#pragma once

#include <QString>

#include <ctime>
#include <string>

namespace zembo_app {

std::string finderLogLine(std::time_t when, const QString& message);

void appendFinderLog(const QString& path, const QString& message);
// Appends finderLogLine(now, message) to path, creating it 0600 when missing. The file is opened
// with O_APPEND|O_NOFOLLOW: a symbolic link planted in its place (the directory is shared by every
// user) is refused rather than followed, and the file is never replaced. Safe from any thread; every
// failure drops the line.

}  // namespace zembo_app
