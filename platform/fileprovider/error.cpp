#include "platform/fileprovider/error.h"

namespace zembo_fp {

Error::Error(std::string domain, std::int64_t code, std::string localizedDescription)
    : domain_(std::move(domain)), code_(code), localized_(std::move(localizedDescription)) {
  if (localized_.empty()) {
    localized_ = "The operation could not be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
  }
}

std::string Error::printedDescription() const {
  std::string out = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"";
  for (char c : localized_) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Error fileProviderError(FileProviderErrorCode code) {
  const char* text = nullptr;
  switch (code) {
    case NSFileProviderErrorNotAuthenticated:
      text = "The account is not signed in.";
      break;
    case NSFileProviderErrorSyncAnchorExpired:
      text = "The sync anchor is no longer valid.";
      break;
    case NSFileProviderErrorNoSuchItem:
      text = "The item does not exist.";
      break;
    case NSFileProviderErrorProviderNotFound:
      text = "The file provider could not be found.";
      break;
  }
  return Error(std::string(kFileProviderErrorDomain), code, text ? text : "");
}

bool isFileProviderError(const Error& e, FileProviderErrorCode code) {
  return e.domain() == kFileProviderErrorDomain && e.code() == code;
}

}  // namespace zembo_fp
