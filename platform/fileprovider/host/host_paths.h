// Where the host of a domain keeps its things, shared by the host and the domain manager.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/error.h"

namespace zembo_fp::host {

struct DomainPaths {
  std::filesystem::path stateDir;    // <real home>/.zembo/fileprovider/<identifier>, 0700
  std::filesystem::path socket;      // stateDir/control.sock: the host's control socket
  std::filesystem::path lock;        // stateDir/host.lock: held by the one host serving the domain
  std::filesystem::path cache;       // stateDir/cache: fetched and written contents, 0700
  std::filesystem::path tmp;         // stateDir/tmp: the extension's temporary directory, 0700
  std::filesystem::path mountpoint;  // <real home>/Library/CloudStorage/ZemboDrive-<display name without blanks>
};

bool isValidDomainIdentifier(std::string_view identifier);
// 1 to 100 characters of letters, digits, ".", "_" and "-", not starting with "." (it names a
// directory).

zembo_core::Result<DomainPaths, Error> domainPaths(const Domain& domain);
// Fails for an identifier that cannot name a directory, a display name that cannot be a folder
// name, or a socket path too long for a Unix socket.

std::string folderName(const Domain& domain);
// "ZemboDrive-" + the display name without blanks: "ZemboDrive-ZemboDrive" for "Zembo Drive".

zembo_core::Result<void, Error> makePrivateDirectory(const std::filesystem::path& dir);
// Creates dir (and missing parents) and makes sure it is a directory of this user alone (0700).

zembo_core::Result<void, Error> prepareStateDirectory(const DomainPaths& paths);
// Creates .zembo, .zembo/fileprovider and the domain's directory, each 0700.

}  // namespace zembo_fp::host
