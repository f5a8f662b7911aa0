#include "kit/config.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include "kit/trace_log.h"

namespace zembo_kit::config {
namespace {

// A suffix without the leading "." would make another host of the name ("mare" + "s3.example.com"),
// and a "/" would turn the rest into a path of the address.
bool usableHostSuffix(std::string_view value) {
  return value.starts_with('.') && value.find('/') == std::string_view::npos;
}

// Settings are read each time an address is made; one line per variable is enough to find it.
void traceRefusedOnce(const char* variable, std::string_view value, const char* fallback) {
  static std::mutex mu;
  static std::set<std::string> traced;
  {
    std::lock_guard lock(mu);
    if (!traced.insert(variable).second) return;
  }
  appendTrace(std::string(variable) + " \"" + std::string(value) +
              "\" is not a host suffix (it must begin with \".\" and hold no \"/\"); using \"" + fallback + "\"");
}

}  // namespace

std::string hostSuffix(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || value[0] == '\0') return fallback;
  if (!usableHostSuffix(value)) {
    traceRefusedOnce(variable, value, fallback);
    return fallback;
  }
  return value;
}

}  // namespace zembo_kit::config
