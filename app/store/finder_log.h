// The launch-flag log ("/tmp/zembo-finder.log" in the application): one line per event,
// "<date> <message>\n" with the date in UTC as "2026-01-31 08:05:09 +0000". No levels, no rotation.
#pragma once

#include <QString>

#include <ctime>
#include <string>

namespace zembo_app {

std::string finderLogLine(std::time_t when, const QString& message);

void appendFinderLog(const QString& path, const QString& message);
// Appends finderLogLine(now, message) to path, creating it 0600 when missing. The directory is shared
// by every user, so whatever is found at path is distrusted: it is opened with
// O_APPEND|O_NOFOLLOW|O_NONBLOCK (a symbolic link is refused rather than followed, a FIFO never
// blocks), and the line is written only when it turns out to be a regular file owned by this user;
// anything else (a FIFO, a device, another user's file) gets nothing. The file is never replaced.
// Safe from any thread; every failure drops the line.

}  // namespace zembo_app
