// Fixed values of the client that more than one deliverable must agree on. Changing one of them
// after a release strands what installed copies have stored under the old value.
#pragma once

namespace zembo_kit::config {

// The bundle identifier: it names the File Provider domain, the secret-store services, the prefixes
// of the file-manager actions and our error domain.
inline constexpr const char* kBundleIdentifier = "ch.zembo.drive";

// Service of the shared token item: the bundle identifier + ".shared". The item's account is the
// server text; the application's own token item (service = the bundle identifier) stays distinct.
inline constexpr const char* kSharedTokenService = "ch.zembo.drive.shared";

// The hidden directory under the real home where the deliverables meet, and its files.
inline constexpr const char* kStateDirectoryName = ".zembo";
inline constexpr const char* kConnectionFileName = "connection.json";
inline constexpr const char* kHomeFileName = "home";
inline constexpr const char* kItemIdsFileName = "fp-ids.json";
inline constexpr const char* kTraceFileName = "finder.log";

// Environment variable that replaces the real home from the user database (tests, portable setups).
inline constexpr const char* kHomeOverrideVariable = "ZEMBO_HOME";

}  // namespace zembo_kit::config
