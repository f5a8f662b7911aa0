// Errors that cross the file-provider boundary: a domain, a code and a text for the user, like the
// error values the system hands between extensions and their hosts. One type for every layer that
// talks to the system; a layer maps its own errors into it (see fileprovider/provider_error.h for the
// extension's connection errors).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zembo_fp {

class Error {
 public:
  Error(std::string domain, std::int64_t code, std::string localizedDescription = {});
  // An empty localizedDescription gets a generic one that names the domain and the code.

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const std::string& localizedDescription() const { return localized_; }
  // The text a user is shown for this error.

  std::string printedDescription() const;
  // The full description for logs: Error Domain=<domain> Code=<code> "<localizedDescription>".

  bool operator==(const Error&) const = default;

 private:
  std::string domain_;
  std::int64_t code_;
  std::string localized_;
};

// The domain of the errors that the file-provider framework defines and that extensions raise
// themselves.
inline constexpr std::string_view kFileProviderErrorDomain = "NSFileProviderErrorDomain";

enum FileProviderErrorCode : std::int64_t {
  NSFileProviderErrorNotAuthenticated = -1000,   // no account settings to connect with
  NSFileProviderErrorSyncAnchorExpired = -1002,  // the anchor is unknown: enumerate the set again
  NSFileProviderErrorNoSuchItem = -1005,         // the item does not exist (or cannot be found)
  NSFileProviderErrorProviderNotFound = -2001,   // the extension that served the request is gone
};

Error fileProviderError(FileProviderErrorCode code);
// An error of kFileProviderErrorDomain with the code and the framework's text for it; no other
// information.

bool isFileProviderError(const Error& e, FileProviderErrorCode code);

}  // namespace zembo_fp
