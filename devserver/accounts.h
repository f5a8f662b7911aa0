// The devserver's accounts: who may connect and what each one may do.
//
// An account has a name (also its home prefix: its keys look like "alice/docs/a.txt"), an identity that
// is never given to another account (a name is: an account deleted and made again under its name is
// another account), an e-mail address, a password, an optional recovery-photo hash, an administrator
// flag and an S3 key pair. Secrets are never
// kept in the clear: passwords and photo hashes as salted PBKDF2-HMAC-SHA256 digests, access tokens and S3
// secret keys as SHA-256 digests (both are 256-bit random values, so a fast digest is enough). The whole
// table lives in <data_dir>/accounts.json (mode 0600), rewritten atomically (temporary file, fsync,
// rename, fsync of the directory) on every change, so a crash leaves either the old or the new table.
// Identities are numbers counted up from 1 ("id" of each account, "next_id" of the table); a table
// written before identities existed gets them on open, in the order of the accounts' names, and is
// saved with them at once.
//
// Thread-safe: every member may be called from any thread. Key derivations run outside the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace zembo_devserver {

struct Principal {
  std::string name, email;
  bool admin = false;
  std::string home;  // = the account name, no final "/"
  uint64_t id = 0;   // the account's identity, never reused
};

struct Granted {
  Principal who;
  std::string token;  // plain token, announced to the client as "token="
};

// A request the devserver turns down: the code and text of the protocol's Error answer. Shared by the
// accounts, the storage and the sessions (the devserver's one error type).
struct Refusal {
  uint16_t code = 400;  // 400 bad request, 401, 403 forbidden, 404 not found, 409 conflict, 500 internal
  std::string message;
};

// What an administrator sees of an account (no secret in it).
struct UserInfo {
  std::string name, email;
  bool admin = false;
  std::string s3_access_key;
  uint64_t id = 0;  // not shown to clients; what ends the account's connections
};

// An account held for the length of one request: it is not deleted, nor its home emptied, while this
// lives, so that nothing a request of a deleted account does lands in a later account of its name.
struct Held {
  Principal who;
  std::shared_ptr<const void> gate;          // keeps the mutex below alive
  std::shared_lock<std::shared_mutex> lock;  // on the account's gate; released first
};

// How the table knows a token (its SHA-256 digest), and how a connection remembers the token it
// signed in with without keeping the token itself.
std::string token_digest(std::string_view token);

// A fresh S3 key pair; the secret is shown once, when made, and kept only as a digest.
struct S3Keys {
  std::string access_key, secret_key;
};

struct AccountsOptions {
  uint32_t kdf_iterations = 600'000;  // PBKDF2-HMAC-SHA256 rounds for new password/photo digests
  size_t max_tokens_per_account = 64;  // the oldest token is forgotten beyond this
};

// The account that a password or recovery-photo sign-in names, as its e-mail address lower-cased:
// the sign-ins whose secret can be guessed and whose check costs a key derivation. nullopt for a
// token (or anything else), which is neither.
std::optional<std::string> guessable_account(std::span<const uint8_t> auth);

class Accounts {
 public:
  // Loads <data_dir>/accounts.json, or starts empty when it does not exist (creating data_dir 0700).
  // Fails on an unreadable or malformed table: an account is never silently dropped.
  static zembo_core::Result<std::unique_ptr<Accounts>, std::string> open(const std::filesystem::path& data_dir);
  static zembo_core::Result<std::unique_ptr<Accounts>, std::string> open(const std::filesystem::path& data_dir,
                                                                          AccountsOptions options);

  // Hello's auth bytes: a token as-is | "login" 0x00 email 0x00 password | "photo" 0x00 email 0x00
  // photo-hash-hex. nullopt on any failure; the caller answers Error 401 "invalid credentials" without
  // telling which part was wrong. A password or photo sign-in mints a new token; a token sign-in
  // announces the same token again. E-mail addresses compare without regard to ASCII case, photo hashes
  // too (hexadecimal digits).
  std::optional<Granted> authenticate(std::span<const uint8_t> auth);
  // The same, where admit, called once the credentials are found good and before anything is
  // minted, decides whether the sign-in may go on; a sign-in it turns down changes nothing.
  enum class Refused { Invalid, NotAdmitted };
  zembo_core::Result<Granted, Refused> authenticate(std::span<const uint8_t> auth,
                                                    const std::function<bool(const Principal&)>& admit);

  // Creates an account (for the command line and tests). Refused for a malformed name (lower-case
  // letters, digits, '.', '_' and '-', at most 63, not "." or ".."), a malformed e-mail, an empty
  // password, or a name or e-mail already in use.
  zembo_core::Result<void, std::string> create_user(const std::string& name, const std::string& email,
                                                    const std::string& password, bool admin);

  // The account as it stands now.
  std::optional<Principal> lookup(const std::string& name) const;
  // The account named `name` whose identity is `id`, as it stands now, held against its deletion
  // (sessions hold it for every request, so a deleted account or a withdrawn administrator role
  // takes effect at once); nullopt when there is none, or when it is being deleted.
  std::optional<Held> hold(const std::string& name, uint64_t id) const;
  // The same without waiting: false, with `out` untouched, while a change of the accounts or the
  // account's deletion holds them.
  bool try_hold(const std::string& name, uint64_t id, std::optional<Held>& out) const;
  // True while the account `id` exists and, when `digest` is not empty, still accepts the token of
  // that digest.
  bool accepts(uint64_t id, const std::string& digest) const;

  // --- operations of the account itself ---
  // A new password revokes every token of the account except the one whose digest is `keep`, the
  // token of the connection that changes it (which goes on using it).
  zembo_core::Result<void, Refusal> set_password(const std::string& name, const std::string& password,
                                                 const std::string& keep = {});
  zembo_core::Result<void, Refusal> set_photo(const std::string& name, const std::string& photo_hash_hex);

  // --- administration (the caller checks the administrator role) ---
  std::vector<UserInfo> list_users() const;  // sorted by name
  zembo_core::Result<S3Keys, Refusal> create(const std::string& name, const std::string& email,
                                             const std::string& password, bool admin);
  // Refuses (409) to remove or demote the last administrator. `acting` is the administrator doing it:
  // deleting oneself is refused (409) too. Once the account's requests under way have ended (and no
  // new one begins), empty_home, when given, removes what the account stored; the account is
  // removed only when it succeeds, so that an account whose deletion fails or is cut short keeps its
  // identity and whatever is left of its home, and a later account of its name never finds any of
  // it. Deletions (and changes of the administrator role) run one at a time. Returns the identity of
  // the deleted account.
  zembo_core::Result<uint64_t, Refusal> delete_user(
      const std::string& name, const std::string& acting,
      const std::function<zembo_core::Result<void, Refusal>()>& empty_home = {});
  zembo_core::Result<UserInfo, Refusal> set_admin(const std::string& name, bool admin);
  zembo_core::Result<S3Keys, Refusal> regenerate_s3(const std::string& name);
  // Empty email or password: left as they are. A new password revokes the account's tokens except
  // the one whose digest is `keep` (the administrator's own, when resetting their own password).
  zembo_core::Result<UserInfo, Refusal> set_credentials(const std::string& name, const std::string& email,
                                                        const std::string& password, const std::string& keep = {});

  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

 private:
  struct Impl;
  explicit Accounts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zembo_devserver
