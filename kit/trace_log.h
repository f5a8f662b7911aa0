// The trace logs under ~/.zembo: one line per event, no levels, no rotation.
//   - finder.log: the plug-ins' lines (the extensions' own traces).
//   - host.log: the lines of what stands in for the system around them: the file-provider host
//     that serves the domain as a folder, the domain manager, and the application's one line about
//     the desktop's tray.
// Callers must never pass a token, password or photo hash in a message.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace zembo_kit {

std::string traceLine(std::time_t when, std::string_view processName, std::string_view message);
// "<date> [<process>] <message>\n" with the date in UTC as "2026-01-31 08:05:09 +0000".

void appendTrace(std::string_view message);
// Appends traceLine(now, the executable's name, message) to ~/.zembo/finder.log, or, when that cannot
// be used, to traceFallbackFile(); when neither can be, the line is dropped. Never fails, never
// blocks (on a lock or on the file), and may interleave with lines that other threads or processes
// write at once. A file is only ever appended to, and only when it is a regular file of this user:
// it is opened with O_APPEND|O_NOFOLLOW|O_NONBLOCK and created 0600, so a symbolic link, a FIFO or
// another user's file planted in place of the log gets nothing, and nothing is replaced.

void appendHostTrace(std::string_view message);
// The same, to ~/.zembo/host.log, else hostTraceFallbackFile().

std::filesystem::path traceFallbackFile();
// "finder.log" in a directory of this user alone under the temporary directory ($TMPDIR or /tmp):
// "zembo-trace-<uid>", created 0700. The directory is used only when it is a real directory (not a
// link), owned by this user and closed to others.

std::filesystem::path hostTraceFallbackFile();  // "host.log" in the same directory

}  // namespace zembo_kit
