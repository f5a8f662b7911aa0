// The trace log finder.log that the plug-ins append to: one line per event, no levels, no rotation.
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
// be opened, to traceFallbackFile(); when neither can be, the line is dropped. Never fails, never
// blocks on a lock, and may interleave with lines that other threads or processes write at once.
// A file is only ever appended to: it is opened with O_APPEND|O_NOFOLLOW and created 0600, so a
// symbolic link planted in place of the log is refused rather than followed, and nothing is replaced.

std::filesystem::path traceFallbackFile();
// "finder.log" in a directory of this user alone under the temporary directory ($TMPDIR or /tmp):
// "zembo-trace-<uid>", created 0700. The directory is used only when it is a real directory (not a
// link), owned by this user and closed to others.

}  // namespace zembo_kit
