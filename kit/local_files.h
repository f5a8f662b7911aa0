// The files under ~/.zembo that the deliverables share: where they are and how they are read and
// written. Every writer replaces a file whole and atomically, so a reader in another process sees the
// old or the new content and never a mixture; nothing here is ever readable by other users.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/file_io.h"
#include "core/result.h"

namespace zembo_kit {

struct LocalStateError {
  std::string message;
  // What failed and why, for example "write /home/a/.zembo/home failed: No space left on device".
  // It never holds a token or any other file content.
  int code = 0;  // the errno of a failed system call, 0 for other failures
};

std::filesystem::path realHome();
// The real home directory of the process's user: $ZEMBO_HOME when set and not empty (tests point it
// at a scratch directory), else the home field of the user database entry of getuid(), else $HOME,
// else "/". Sandboxes that rewrite $HOME therefore do not move it.

std::filesystem::path stateDirectory();
// realHome() / ".zembo".

zembo_core::Result<void, LocalStateError> createStateDirectory(const std::filesystem::path& dir);
// Creates `dir` and every missing parent with mode 0700. An existing directory is no error and is
// left as it is.

zembo_core::Result<std::string, LocalStateError> readWholeFile(const std::filesystem::path& file);
// The file's bytes. A missing file is an error like any other.

// flushed: the new content and the rename reach the disk before the call returns; cached: left to
// the page cache, for files rewritten at a high rate whose loss is recoverable (see core/file_io.h).
using Durability = zembo_core::Durability;

zembo_core::Result<void, LocalStateError> writeFileAtomically(const std::filesystem::path& file,
                                                              std::string_view bytes,
                                                              Durability durability = Durability::flushed);
// Replaces `file` with `bytes`: a new file in the same directory, created exclusively with mode 0600
// (so the content is never readable by others, whatever the umask or the old file's mode), written,
// then renamed over `file`. A symbolic link at `file` is replaced, not followed.
// On failure `file` keeps its old content and no temporary file is left behind. The directory is not
// created.

}  // namespace zembo_kit
