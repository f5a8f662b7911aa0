#include "platform/fileprovider/host/host_paths.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/local_files.h"
#include "platform/fileprovider/host/host_error.h"
#include "platform/fileprovider/host/local_names.h"

namespace zembo_fp::host {

namespace fs = std::filesystem;

bool isValidDomainIdentifier(std::string_view id) {
  if (id.empty() || id.size() > 100 || id[0] == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string folderName(const Domain& domain) {
  std::string name = "ZemboDrive-";
  for (char c : domain.displayName)
    if (c != ' ' && c != '\t') name += c;
  return name;
}

zembo_core::Result<DomainPaths, Error> domainPaths(const Domain& domain) {
  if (!isValidDomainIdentifier(domain.identifier))
    return zembo_core::Err{hostError(HostErrorCode::invalidDomain,
                                     "identificatore di dominio non valido: \"" + domain.identifier + "\"")};
  std::string folder = folderName(domain);
  if (!isUsableLocalName(folder))
    return zembo_core::Err{hostError(HostErrorCode::invalidDomain,
                                     "nome del dominio non valido: \"" + domain.displayName + "\"")};
  DomainPaths p;
  fs::path home = zembo_kit::realHome();
  p.stateDir = home / ".zembo" / "fileprovider" / domain.identifier;
  p.socket = p.stateDir / "control.sock";
  p.lock = p.stateDir / "host.lock";
  p.cache = p.stateDir / "cache";
  p.tmp = p.stateDir / "tmp";
  p.mountpoint = home / "Library" / "CloudStorage" / folder;
  if (p.socket.string().size() >= sizeof(sockaddr_un{}.sun_path))
    return zembo_core::Err{hostError(HostErrorCode::invalidDomain,
                                     "percorso del socket di controllo troppo lungo: " + p.socket.string())};
  return p;
}

zembo_core::Result<void, Error> makePrivateDirectory(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return zembo_core::Err{hostError(HostErrorCode::localFailure,
                                     "impossibile creare " + dir.string() + ": " + std::strerror(errno))};
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return zembo_core::Err{hostError(HostErrorCode::localFailure,
                                     dir.string() + " non è una cartella di questo utente")};
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return zembo_core::Err{hostError(HostErrorCode::localFailure,
                                     "impossibile chiudere " + dir.string() + " agli altri utenti")};
  return {};
}

zembo_core::Result<void, Error> prepareStateDirectory(const DomainPaths& paths) {
  if (auto r = zembo_kit::createStateDirectory(zembo_kit::stateDirectory()); !r)
    return zembo_core::Err{hostError(HostErrorCode::localFailure, r.error().message)};
  if (auto r = makePrivateDirectory(paths.stateDir.parent_path()); !r) return r;
  return makePrivateDirectory(paths.stateDir);
}

}  // namespace zembo_fp::host
