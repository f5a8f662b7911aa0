// Fixed values of the client that more than one deliverable must agree on. Changing one of them
// after a release strands what installed copies have stored under the old value.
#pragma once

#include <string>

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
inline constexpr const char* kHostTraceFileName = "host.log";

// Environment variable that replaces the real home from the user database (tests, portable setups).
inline constexpr const char* kHomeOverrideVariable = "ZEMBO_HOME";

// Host suffixes of the addresses the client builds for the user: an S3 endpoint is "https://" + the
// bucket name + kS3EndpointSuffix, a transfer page's host ends in kPageHostSuffix. Each begins with
// "." and can be replaced through its environment variable (see hostSuffix).
inline constexpr const char* kS3EndpointSuffix = ".s3.localhost";
inline constexpr const char* kS3SuffixVariable = "ZEMBO_S3_SUFFIX";
inline constexpr const char* kPageHostSuffix = ".transfer.localhost";
inline constexpr const char* kPageSuffixVariable = "ZEMBO_PAGE_SUFFIX";

std::string hostSuffix(const char* variable, const char* fallback);
// The value of the environment variable when it can end a host name that follows "https://" and a
// name: it begins with "." and holds no "/". Otherwise `fallback`; a value that is set but refused
// also leaves one trace line per variable and process (appendTrace), naming the value and the
// fallback, so that a mistyped setting is found rather than glued onto the bucket's name.

}  // namespace zembo_kit::config
