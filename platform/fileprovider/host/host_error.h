// Errors of the file-provider host and the domain manager, in the file-provider error type, and how
// an extension's errors become errno values for the programs that use the domain's folder.
#pragma once

#include <string>
#include <string_view>

#include "platform/fileprovider/error.h"

namespace zembo_fp::host {

inline constexpr std::string_view kHostErrorDomain = "ch.zembo.drive.FileProviderHost";

enum class HostErrorCode : std::int64_t {
  fuseUnavailable = 1,     // /dev/fuse or fusermount3 missing
  mountRefused = 2,        // the kernel or fusermount3 refused the mount
  hostNotStarted = 3,      // the host process could not be started or ended before serving
  hostUnreachable = 4,     // the host's control socket did not answer
  registryUnreadable = 5,  // the domain registry cannot be read or written
  invalidDomain = 6,       // an identifier that cannot name a domain
  domainNotRegistered = 7,
  alreadyServed = 8,       // another host serves the domain
  localFailure = 9,        // a local file-system call of the host failed
};

Error hostError(HostErrorCode code, std::string localizedDescription);

int errnoForError(const Error& e);
// ENOENT for a missing item (-1005, or a server's "no such key"), EACCES for -1000 (not signed in),
// ENOSPC for a local write that found the disk full (the description holds strerror(ENOSPC)), EIO
// for every other failure (connection failures among them).

}  // namespace zembo_fp::host
