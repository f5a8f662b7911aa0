// A file-provider domain: one place in the file system that one extension serves.
#pragma once

#include <string>

namespace zembo_fp {

struct Domain {
  std::string identifier;   // unique among the application's domains
  std::string displayName;  // what the file manager shows
  bool operator==(const Domain&) const = default;
};

}  // namespace zembo_fp
