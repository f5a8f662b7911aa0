// Generic-password items in the user's Secret Service (the freedesktop secret-storage API, served by
// gnome-keyring or KWallet). An item is named by two texts, a service and an account, and holds one
// secret text. This is where every token of the client lives; nothing else on disk ever holds one.
//
// All calls are synchronous D-Bus round trips and may be made from any thread. They block while the
// store asks the user to unlock a collection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zembo_platform {

struct SecretStoreError {
  std::string message;
  // The store's own text (for example "Cannot autolaunch D-Bus without X11 $DISPLAY" or
  // "The name org.freedesktop.secrets was not provided by any .service files"). It never holds a
  // secret.
};

class SecretStore {
 public:
  static zembo_core::Result<std::optional<std::string>, SecretStoreError> find(std::string_view service,
                                                                              std::string_view account);
  // The secret of the item (service, account); nullopt when the store holds no such item. When
  // several match, one of them.

  static zembo_core::Result<void, SecretStoreError> add(std::string_view service, std::string_view account,
                                                       std::string_view label, std::string_view secret);
  // Stores `secret` in the default collection under (service, account), replacing an item with the
  // same attributes in the same call, so there is no moment at which neither the old nor the new
  // secret is stored. `label` is what keyring managers show; it must not contain the secret.
  // The secret must be UTF-8 without NUL bytes (tokens are); anything else is refused.

  static zembo_core::Result<void, SecretStoreError> remove(std::string_view service, std::string_view account);
  // Deletes every item with these attributes. No item is no error.
};

}  // namespace zembo_platform
