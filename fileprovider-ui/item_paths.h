// The file managers hand the actions local paths; the file-provider host marks every entry of the
// domain folder with its item identifier in the extended attribute "user.zembo.id".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zembo_ui {

inline constexpr const char* kItemIdentifierAttribute = "user.zembo.id";

std::filesystem::path domainFolder();
// Where the host mounts the account: realHome() / "Library/CloudStorage/ZemboDrive-ZemboDrive".

bool insideDomainFolder(const std::filesystem::path& path, const std::filesystem::path& domain = domainFolder());
// True when `path` exists and lies inside `domain` (after symbolic links and "." / ".." in either are
// resolved; a relative path is taken from the working directory), and is not the domain folder
// itself. It resolves names only: it opens and writes nothing.

std::optional<std::string> itemIdentifierAtPath(const std::filesystem::path& path,
                                                const std::filesystem::path& domain = domainFolder());
// The identifier that the host gave the entry at `path`, or nullopt when the path does not lie
// inside `domain` (after symbolic links and "." / ".." in either are resolved), names the domain
// folder itself, or has no such attribute (or one that is empty, too long or holds a NUL). A
// symbolic link inside the domain is judged by its target. Never follows the attribute anywhere.

}  // namespace zembo_ui
