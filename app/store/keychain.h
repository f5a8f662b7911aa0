// The application's own token item in the secret store: service = the bundle identifier, account =
// the server text ("host:port"), the token's UTF-8 bytes as the secret. Private to the application
// and distinct from the shared token item that DriveConfig publishes for the plug-ins. Calls are
// synchronous; every failure of the store is silent (nullopt, or nothing done).
#pragma once

#include <QString>

#include <optional>

namespace zembo_app {

class Keychain {
 public:
  static std::optional<QString> loadToken(const QString& server);
  // The stored token for server, or nullopt (no item, store unreachable, bytes not UTF-8).

  static void saveToken(const QString& token, const QString& server);
  // Deletes every item for server; then, when token is not empty, stores it. An empty token
  // therefore removes the token. A failed store leaves no item.
};

}  // namespace zembo_app
