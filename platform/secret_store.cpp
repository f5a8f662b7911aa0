#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>

namespace zembo_platform {
namespace {

using zembo_core::Err;

// One schema for every item of the client. Lookups match the schema name too, so items that other
// programs file under the same attribute names are never read or replaced.
const SecretSchema* passwordSchema() {
  static const SecretSchema schema = {
      "ch.zembo.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

struct PasswordFree {  // wipes the secret's memory before freeing it
  void operator()(gchar* p) const { secret_password_free(p); }
};

// D-Bus carries only valid UTF-8 without NUL; anything else would abort inside GLib, so it is
// refused here as an error value.
bool isDbusText(std::string_view s) {
  return s.find('\0') == std::string_view::npos && g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// The texts stay alive in the caller's std::strings for as long as the table is used.
Attributes attributesFor(const std::string& service, const std::string& account) {
  Attributes t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(t.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return t;
}

SecretStoreError fromGError(GError* raw, const char* fallback) {
  std::unique_ptr<GError, ErrorFree> e(raw);
  if (e && e->message && *e->message) return SecretStoreError{e->message};
  return SecretStoreError{fallback};
}

SecretStoreError notText(const char* what) {
  return SecretStoreError{std::string(what) + " is not valid UTF-8 text without NUL characters"};
}

}  // namespace

zembo_core::Result<std::optional<std::string>, SecretStoreError> SecretStore::find(std::string_view service,
                                                                                   std::string_view account) {
  if (!isDbusText(service)) return Err{notText("service")};
  if (!isDbusText(account)) return Err{notText("account")};
  const std::string s(service), a(account);
  Attributes attrs = attributesFor(s, a);
  GError* error = nullptr;
  std::unique_ptr<gchar, PasswordFree> secret(
      secret_password_lookupv_sync(passwordSchema(), attrs.get(), nullptr, &error));
  if (error) return Err{fromGError(error, "secret lookup failed")};
  if (!secret) return std::optional<std::string>();
  return std::optional<std::string>(std::string(secret.get()));
}

zembo_core::Result<void, SecretStoreError> SecretStore::add(std::string_view service, std::string_view account,
                                                           std::string_view label, std::string_view secret) {
  if (!isDbusText(service)) return Err{notText("service")};
  if (!isDbusText(account)) return Err{notText("account")};
  if (!isDbusText(label)) return Err{notText("label")};
  if (!isDbusText(secret)) return Err{notText("secret")};
  const std::string s(service), a(account), l(label);
  std::string value(secret);
  Attributes attrs = attributesFor(s, a);
  GError* error = nullptr;
  // libsecret creates the item with "replace" set: the service swaps an item with equal attributes
  // for the new one inside a single CreateItem call.
  const gboolean stored = secret_password_storev_sync(passwordSchema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                      l.c_str(), value.c_str(), nullptr, &error);
  std::fill(value.begin(), value.end(), '\0');
  if (error || !stored) return Err{fromGError(error, "secret store refused the item")};
  return {};
}

zembo_core::Result<void, SecretStoreError> SecretStore::remove(std::string_view service, std::string_view account) {
  if (!isDbusText(service)) return Err{notText("service")};
  if (!isDbusText(account)) return Err{notText("account")};
  const std::string s(service), a(account);
  Attributes attrs = attributesFor(s, a);
  // One call removes one matching item; repeat until none is left so that no stale copy survives.
  for (;;) {
    GError* error = nullptr;
    const gboolean removed = secret_password_clearv_sync(passwordSchema(), attrs.get(), nullptr, &error);
    if (error) return Err{fromGError(error, "secret removal failed")};
    if (!removed) return {};
  }
}

}  // namespace zembo_platform
