#include "platform/fileprovider/host/host_error.h"

#include <cerrno>
#include <cstring>

namespace zembo_fp::host {

Error hostError(HostErrorCode code, std::string localizedDescription) {
  return Error(std::string(kHostErrorDomain), static_cast<std::int64_t>(code), std::move(localizedDescription));
}

int errnoForError(const Error& e) {
  if (isFileProviderError(e, NSFileProviderErrorNoSuchItem)) return ENOENT;
  if (isFileProviderError(e, NSFileProviderErrorNotAuthenticated)) return EACCES;
  if (e.localizedDescription().find("no such key") != std::string::npos) return ENOENT;
  if (e.localizedDescription().find(std::strerror(ENOSPC)) != std::string::npos) return ENOSPC;
  return EIO;
}

}  // namespace zembo_fp::host
