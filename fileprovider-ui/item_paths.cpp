#include "fileprovider-ui/item_paths.h"

#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "kit/drive_config.h"

namespace zembo_ui {

namespace fs = std::filesystem;

fs::path domainFolder() { return zembo_kit::DriveConfig::realHome() / "Library/CloudStorage/ZemboDrive-ZemboDrive"; }

namespace {

// True when `inner` is `outer` followed by at least one more component (both canonical).
bool strictlyInside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a final "/" of `outer`
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end() && !i->empty();
}

// `path` resolved, when it lies inside `domain`.
std::optional<fs::path> resolvedInside(const fs::path& path, const fs::path& domain) {
  std::error_code ec;
  fs::path target = fs::canonical(fs::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  const fs::path root = fs::canonical(domain, ec);
  if (ec) return std::nullopt;
  if (!strictlyInside(target, root)) return std::nullopt;
  return target;
}

}  // namespace

bool insideDomainFolder(const fs::path& path, const fs::path& domain) {
  return resolvedInside(path, domain).has_value();
}

std::optional<std::string> itemIdentifierAtPath(const fs::path& path, const fs::path& domain) {
  const std::optional<fs::path> resolved = resolvedInside(path, domain);
  if (!resolved) return std::nullopt;
  const fs::path& target = *resolved;

  // An identifier is a 36-character UUID text; the buffer leaves room for anything a host might
  // reasonably write and refuses the rest.
  std::array<char, 256> buffer{};
  ssize_t n;
  do {
    n = ::getxattr(target.c_str(), kItemIdentifierAttribute, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string id(buffer.data(), static_cast<size_t>(n));
  if (id.find('\0') != std::string::npos) return std::nullopt;
  return id;
}

}  // namespace zembo_ui
