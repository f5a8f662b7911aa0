#include "app/store/keychain.h"

#include "kit/config.h"
#include "platform/secret_store.h"

namespace zembo_app {

using zembo_platform::SecretStore;

std::optional<QString> Keychain::loadToken(const QString& server) {
  auto found = SecretStore::find(zembo_kit::config::kBundleIdentifier, server.toStdString());
  if (!found.ok() || !found.value()) return std::nullopt;
  const std::string& bytes = *found.value();
  QString text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
  // Bytes that are not UTF-8 give no token, not a mangled one.
  if (text.toUtf8() != QByteArray(bytes.data(), qsizetype(bytes.size()))) return std::nullopt;
  return text;
}

void Keychain::saveToken(const QString& token, const QString& server) {
  const std::string account = server.toStdString();
  (void)SecretStore::remove(zembo_kit::config::kBundleIdentifier, account);
  if (token.isEmpty()) return;
  (void)SecretStore::add(zembo_kit::config::kBundleIdentifier, account, "Zembo Drive (" + account + ")",
                         token.toStdString());
}

}  // namespace zembo_app
