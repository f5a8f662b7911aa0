// The connection settings the application publishes after every sign-in and the plug-ins read before
// they connect: the server in ~/.zembo/connection.json, the access token in the shared token item of
// the secret store (service config::kSharedTokenService, account = the server). The token is never
// written to a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "kit/local_files.h"

namespace zembo_kit {

struct DriveConfig {
  std::string server;  // "host:port"
  std::string token;   // the access token; never logged

  static std::filesystem::path realHome();    // see kit/local_files.h
  static std::filesystem::path configURL();  // realHome() / ".zembo/connection.json"

  static std::optional<DriveConfig> load();
  // Reads connection.json and the shared token item afresh on every call (nothing is cached). The
  // token comes from the shared item for the file's server, else from a "token" key that an older
  // file may hold. On any failure (file missing or unreadable, not JSON, "server" missing or not a
  // string, no token anywhere) appends the trace line "read <path> failed: <error>" and returns
  // nullopt.

  zembo_core::Result<void, LocalStateError> save() const;
  // Publishes this value, each step only after the previous one succeeded: creates ~/.zembo (0700),
  // stores the token in the shared token item (replacing the old one in one step), then replaces
  // connection.json atomically with {"server":...}, created 0600. An error names the failed step and
  // carries the cause (for the secret store, the store's own message); what earlier steps did stays.

  static void debugTrace(std::string_view message);  // see appendTrace in kit/trace_log.h

  bool operator==(const DriveConfig&) const = default;
};

std::string encodeConnectionFile(std::string_view server);
// The bytes of connection.json: {"server":"<server>"}, compact, "/" written as "\/".

}  // namespace zembo_kit
