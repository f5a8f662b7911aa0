#include "devserver/accounts.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <atomic>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <mutex>
#include <nlohmann/json.hpp>

#include "devserver/util.h"

namespace zembo_devserver {

using zembo_core::Err;
using zembo_core::Result;
using json = nlohmann::json;

namespace {

constexpr const char* kFileName = "accounts.json";
constexpr size_t kSaltBytes = 16;
constexpr size_t kTokenBytes = 32;

// A salted slow digest of a secret.
struct Derived {
  std::string salt_hex, hash_hex;
  uint32_t iterations = 0;

  static Derived make(std::string_view secret, uint32_t iterations) {
    std::vector<uint8_t> salt = random_bytes(kSaltBytes);
    return Derived{to_hex(salt), pbkdf2_hex(secret, salt, iterations), iterations};
  }
  bool matches(std::string_view secret) const {
    std::vector<uint8_t> salt;
    if (!from_hex(salt_hex, salt) || iterations == 0) return false;
    return equal_secret(pbkdf2_hex(secret, salt, iterations), hash_hex);
  }
};

// What requests of an account hold shared and its deletion exclusively. `gone` is set before the
// deletion waits, so that no new request begins meanwhile (nor waits behind it).
struct AccountGate {
  std::shared_mutex mu;
  std::atomic<bool> gone{false};
};

struct Token {
  std::string digest;  // SHA-256 of the token text, hexadecimal
  int64_t created = 0;
};

struct Account {
  uint64_t id = 0;
  std::shared_ptr<AccountGate> gate = std::make_shared<AccountGate>();
  std::string name, email;
  bool admin = false;
  Derived password;
  std::optional<Derived> photo;
  std::vector<Token> tokens;  // oldest first
  std::string s3_access_key, s3_secret_digest;
};

json derived_to_json(const Derived& d) {
  return json{{"kdf", "pbkdf2-sha256"}, {"iterations", d.iterations}, {"salt", d.salt_hex}, {"hash", d.hash_hex}};
}

Derived derived_from_json(const json& j) {
  if (j.at("kdf").get<std::string>() != "pbkdf2-sha256") throw std::runtime_error("unknown key derivation");
  return Derived{j.at("salt").get<std::string>(), j.at("hash").get<std::string>(), j.at("iterations").get<uint32_t>()};
}

UserInfo info_of(const Account& a) { return UserInfo{a.name, a.email, a.admin, a.s3_access_key, a.id}; }
Principal principal_of(const Account& a) { return Principal{a.name, a.email, a.admin, a.name, a.id}; }

// Forgets every token but the one whose digest is `keep`.
void revoke_tokens(Account& a, const std::string& keep) {
  std::erase_if(a.tokens, [&](const Token& t) { return keep.empty() || t.digest != keep; });
}

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 63 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

bool valid_email(const std::string& email) {
  if (email.empty() || email.size() > 254) return false;
  size_t at = email.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == email.size()) return false;
  return std::none_of(email.begin(), email.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

int64_t now_secs() { return std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count(); }

// Splits "tag" 0 a 0 b; false when the bytes are not of that form.
bool split_form(std::string_view auth, std::string_view tag, std::string& a, std::string& b) {
  if (auth.size() < tag.size() + 1 || auth.substr(0, tag.size()) != tag || auth[tag.size()] != '\0') return false;
  std::string_view rest = auth.substr(tag.size() + 1);
  size_t zero = rest.find('\0');
  if (zero == std::string_view::npos) return false;
  a = std::string(rest.substr(0, zero));
  b = std::string(rest.substr(zero + 1));
  return true;
}

}  // namespace

struct Accounts::Impl {
  std::filesystem::path dir;
  AccountsOptions options;
  int lock_fd = -1;  // held for the table's whole life
  mutable std::mutex mu;
  std::map<std::string, Account> by_name;  // guarded by mu
  uint64_t next_id = 1;                    // the next account's identity; guarded by mu
  // Held by deletions and changes of the administrator role for their whole course (taken before mu).
  std::mutex admin_changes;
  std::unordered_map<std::string, std::string> token_owner;  // token digest -> account name; guarded by mu
  // A digest nobody can match, computed once: sign-ins for unknown addresses cost the same derivation.
  Derived decoy = Derived::make(random_hex(16), 1);

  ~Impl() {
    if (lock_fd >= 0) ::close(lock_fd);
  }

  Account* find_email(const std::string& email) {
    std::string want = ascii_lower(email);
    for (auto& [_, a] : by_name) {
      if (ascii_lower(a.email) == want) return &a;
    }
    return nullptr;
  }
  // The index is keyed by the digest of the presented token, so a lookup's timing tells nothing about
  // any stored token.
  Account* find_token_digest(const std::string& digest) {
    auto it = token_owner.find(digest);
    if (it == token_owner.end()) return nullptr;
    auto a = by_name.find(it->second);
    return a == by_name.end() ? nullptr : &a->second;
  }
  void reindex_tokens() {
    token_owner.clear();
    for (const auto& [name, a] : by_name) {
      for (const Token& t : a.tokens) token_owner.emplace(t.digest, name);
    }
  }
  size_t admin_count() const {
    return static_cast<size_t>(std::count_if(by_name.begin(), by_name.end(), [](auto& kv) { return kv.second.admin; }));
  }

  Account* find_id(const std::string& name, uint64_t id) {
    auto it = by_name.find(name);
    return it == by_name.end() || it->second.id != id ? nullptr : &it->second;
  }

  std::string serialize() const {
    json users = json::array();
    for (const auto& [_, a] : by_name) {
      json tokens = json::array();
      for (const Token& t : a.tokens) tokens.push_back(json{{"digest", t.digest}, {"created", t.created}});
      users.push_back(json{{"id", a.id},
                           {"name", a.name},
                           {"email", a.email},
                           {"admin", a.admin},
                           {"password", derived_to_json(a.password)},
                           {"photo", a.photo ? derived_to_json(*a.photo) : json(nullptr)},
                           {"tokens", tokens},
                           {"s3_access_key", a.s3_access_key},
                           {"s3_secret_digest", a.s3_secret_digest}});
    }
    return json{{"version", 1}, {"next_id", next_id}, {"users", users}}.dump(1) + "\n";
  }

  // Persists the table; the caller holds mu. On failure the in-memory change must be undone by the caller.
  Result<void, Refusal> save() {
    auto r = atomic_write(dir / kFileName, serialize());
    if (!r) {
      // The path and reason go to the operator's log only; the table holds no secret in the clear.
      std::fprintf(stderr, "zembo-devserver: saving accounts: %s\n", r.error().c_str());
      return Err{Refusal{500, "storage failure"}};
    }
    return {};
  }

  // Runs `change` on the table and persists it; restores the previous table when saving fails.
  template <class F>
  auto mutate(F&& change) -> decltype(change()) {
    std::map<std::string, Account> before = by_name;
    const uint64_t next_before = next_id;
    auto result = change();
    if (!result) return result;
    if (auto s = save(); !s) {
      by_name = std::move(before);
      next_id = next_before;
      reindex_tokens();
      return Err{s.error()};
    }
    reindex_tokens();
    return result;
  }

  S3Keys new_s3_keys(Account& a) {
    S3Keys keys{"ZK" + random_hex(9), random_hex(20)};
    for (char& c : keys.access_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    a.s3_access_key = keys.access_key;
    a.s3_secret_digest = sha256_hex(keys.secret_key);
    return keys;
  }

  std::string mint_token(Account& a) {
    std::string token = random_hex(kTokenBytes);
    a.tokens.push_back(Token{token_digest(token), now_secs()});
    while (a.tokens.size() > options.max_tokens_per_account) a.tokens.erase(a.tokens.begin());
    return token;
  }
};

Accounts::Accounts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Accounts::~Accounts() = default;

Result<std::unique_ptr<Accounts>, std::string> Accounts::open(const std::filesystem::path& data_dir) {
  return open(data_dir, AccountsOptions{});
}

Result<std::unique_ptr<Accounts>, std::string> Accounts::open(const std::filesystem::path& data_dir,
                                                             AccountsOptions options) {
  if (auto r = ensure_dir(data_dir); !r) return Err{r.error()};
  auto impl = std::make_unique<Impl>();
  auto lock = lock_file(data_dir / "accounts.lock");
  if (!lock) return Err{lock.error()};
  impl->lock_fd = *lock;
  impl->dir = data_dir;
  impl->options = options;
  std::error_code ec;
  std::filesystem::path file = data_dir / kFileName;
  if (std::filesystem::exists(file, ec)) {
    auto text = read_file(file);
    if (!text) return Err{text.error()};
    try {
      json doc = json::parse(*text);
      if (doc.at("version").get<int>() != 1) return Err{file.string() + ": unknown version"};
      // Tables written before accounts had identities have neither "next_id" nor "id"s.
      impl->next_id = doc.value("next_id", uint64_t{1});
      bool numbered = true;
      for (const json& u : doc.at("users")) {
        Account a;
        a.id = u.value("id", uint64_t{0});
        numbered = numbered && a.id != 0;
        impl->next_id = std::max(impl->next_id, a.id + 1);
        a.name = u.at("name").get<std::string>();
        a.email = u.at("email").get<std::string>();
        a.admin = u.at("admin").get<bool>();
        a.password = derived_from_json(u.at("password"));
        if (!u.at("photo").is_null()) a.photo = derived_from_json(u.at("photo"));
        for (const json& t : u.at("tokens")) {
          a.tokens.push_back(Token{t.at("digest").get<std::string>(), t.at("created").get<int64_t>()});
        }
        a.s3_access_key = u.at("s3_access_key").get<std::string>();
        a.s3_secret_digest = u.at("s3_secret_digest").get<std::string>();
        std::string name = a.name;
        if (!impl->by_name.emplace(name, std::move(a)).second) return Err{file.string() + ": duplicate account " + name};
      }
      std::unordered_set<uint64_t> ids;
      for (auto& [name, a] : impl->by_name) {
        if (a.id == 0) a.id = impl->next_id++;
        if (!ids.insert(a.id).second) return Err{file.string() + ": two accounts with the identity " + std::to_string(a.id)};
      }
      impl->reindex_tokens();
      if (!numbered) {
        if (auto r = atomic_write(file, impl->serialize()); !r) return Err{r.error()};
      }
    } catch (const json::exception& e) {
      return Err{file.string() + ": malformed account table: " + e.what()};
    } catch (const std::runtime_error& e) {
      return Err{file.string() + ": " + e.what()};
    }
  }
  return std::unique_ptr<Accounts>(new Accounts(std::move(impl)));
}

std::string token_digest(std::string_view token) { return sha256_hex(token); }

std::optional<std::string> guessable_account(std::span<const uint8_t> auth) {
  std::string_view bytes(reinterpret_cast<const char*>(auth.data()), auth.size());
  std::string email, secret;
  if (!split_form(bytes, "login", email, secret) && !split_form(bytes, "photo", email, secret)) return std::nullopt;
  return ascii_lower(email);
}

std::optional<Granted> Accounts::authenticate(std::span<const uint8_t> auth) {
  auto r = authenticate(auth, [](const Principal&) { return true; });
  if (!r) return std::nullopt;
  return std::move(r).value();
}

Result<Granted, Accounts::Refused> Accounts::authenticate(std::span<const uint8_t> auth,
                                                          const std::function<bool(const Principal&)>& admit) {
  const Err invalid{Refused::Invalid};
  std::string_view bytes(reinterpret_cast<const char*>(auth.data()), auth.size());
  std::string email, secret;
  bool is_login = split_form(bytes, "login", email, secret);
  bool is_photo = !is_login && split_form(bytes, "photo", email, secret);

  if (!is_login && !is_photo) {
    if (bytes.empty()) return invalid;
    std::string digest = token_digest(bytes);
    std::lock_guard lock(impl_->mu);
    Account* a = impl_->find_token_digest(digest);
    if (!a) return invalid;
    Principal who = principal_of(*a);
    if (!admit(who)) return Err{Refused::NotAdmitted};
    return Granted{std::move(who), std::string(bytes)};
  }

  if (is_photo) secret = ascii_lower(secret);
  // Copy what the derivation needs, then derive without holding the lock.
  std::optional<Derived> stored;
  std::string name;
  {
    std::lock_guard lock(impl_->mu);
    Account* a = impl_->find_email(email);
    if (a) {
      name = a->name;
      stored = is_login ? std::optional<Derived>(a->password) : a->photo;
    }
  }
  if (!stored || secret.empty()) {
    Derived decoy = impl_->decoy;
    decoy.iterations = impl_->options.kdf_iterations;
    (void)decoy.matches(secret);  // same cost as a real check, so timing does not tell which part was wrong
    return invalid;
  }
  if (!stored->matches(secret)) return invalid;

  std::lock_guard lock(impl_->mu);
  auto it = impl_->by_name.find(name);
  if (it == impl_->by_name.end()) return invalid;  // removed meanwhile
  if (!admit(principal_of(it->second))) return Err{Refused::NotAdmitted};
  std::string token;
  auto saved = impl_->mutate([&]() -> Result<void, Refusal> {
    token = impl_->mint_token(impl_->by_name.at(name));
    return {};
  });
  if (!saved) return invalid;
  return Granted{principal_of(impl_->by_name.at(name)), token};
}

Result<void, std::string> Accounts::create_user(const std::string& name, const std::string& email,
                                                const std::string& password, bool admin) {
  auto r = create(name, email, password, admin);
  if (!r) return Err{r.error().message};
  return {};
}

std::optional<Principal> Accounts::lookup(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->by_name.find(name);
  if (it == impl_->by_name.end()) return std::nullopt;
  return principal_of(it->second);
}

std::optional<Held> Accounts::hold(const std::string& name, uint64_t id) const {
  std::shared_ptr<AccountGate> gate;
  Principal who;
  {
    std::lock_guard lock(impl_->mu);
    const Account* a = impl_->find_id(name, id);
    if (!a || a->gate->gone.load()) return std::nullopt;
    gate = a->gate;
    who = principal_of(*a);
  }
  std::shared_lock held(gate->mu);
  // A deletion that began meanwhile has waited for nothing but requests already under way.
  if (gate->gone.load()) return std::nullopt;
  return Held{std::move(who), gate, std::move(held)};
}

bool Accounts::try_hold(const std::string& name, uint64_t id, std::optional<Held>& out) const {
  std::unique_lock lock(impl_->mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const Account* a = impl_->find_id(name, id);
  if (!a || a->gate->gone.load()) {
    out = std::nullopt;
    return true;
  }
  std::shared_lock held(a->gate->mu, std::try_to_lock);
  if (!held.owns_lock()) return false;
  out = Held{principal_of(*a), a->gate, std::move(held)};
  return true;
}

bool Accounts::accepts(uint64_t id, const std::string& digest) const {
  std::lock_guard lock(impl_->mu);
  if (digest.empty()) {
    return std::any_of(impl_->by_name.begin(), impl_->by_name.end(), [&](const auto& kv) { return kv.second.id == id; });
  }
  Account* a = impl_->find_token_digest(digest);
  return a && a->id == id;
}

Result<void, Refusal> Accounts::set_password(const std::string& name, const std::string& password,
                                             const std::string& keep) {
  if (password.empty()) return Err{Refusal{400, "empty password"}};
  Derived d = Derived::make(password, impl_->options.kdf_iterations);
  std::lock_guard lock(impl_->mu);
  return impl_->mutate([&]() -> Result<void, Refusal> {
    auto it = impl_->by_name.find(name);
    if (it == impl_->by_name.end()) return Err{Refusal{404, "no such user"}};
    it->second.password = d;
    revoke_tokens(it->second, keep);
    return {};
  });
}

Result<void, Refusal> Accounts::set_photo(const std::string& name, const std::string& photo_hash_hex) {
  if (photo_hash_hex.empty()) return Err{Refusal{400, "empty photo hash"}};
  Derived d = Derived::make(ascii_lower(photo_hash_hex), impl_->options.kdf_iterations);
  std::lock_guard lock(impl_->mu);
  return impl_->mutate([&]() -> Result<void, Refusal> {
    auto it = impl_->by_name.find(name);
    if (it == impl_->by_name.end()) return Err{Refusal{404, "no such user"}};
    it->second.photo = d;
    return {};
  });
}

std::vector<UserInfo> Accounts::list_users() const {
  std::lock_guard lock(impl_->mu);
  std::vector<UserInfo> out;
  for (const auto& [_, a] : impl_->by_name) out.push_back(info_of(a));
  return out;
}

Result<S3Keys, Refusal> Accounts::create(const std::string& name, const std::string& email,
                                         const std::string& password, bool admin) {
  if (!valid_name(name)) return Err{Refusal{400, "invalid user name"}};
  if (!valid_email(email)) return Err{Refusal{400, "invalid email"}};
  if (password.empty()) return Err{Refusal{400, "empty password"}};
  Derived d = Derived::make(password, impl_->options.kdf_iterations);
  std::lock_guard lock(impl_->mu);
  return impl_->mutate([&]() -> Result<S3Keys, Refusal> {
    if (impl_->by_name.count(name)) return Err{Refusal{409, "user already exists"}};
    if (impl_->find_email(email)) return Err{Refusal{409, "email already in use"}};
    Account a;
    a.id = impl_->next_id++;
    a.name = name;
    a.email = email;
    a.admin = admin;
    a.password = d;
    S3Keys keys = impl_->new_s3_keys(a);
    impl_->by_name.emplace(name, std::move(a));
    return keys;
  });
}

Result<uint64_t, Refusal> Accounts::delete_user(const std::string& name, const std::string& acting,
                                                const std::function<Result<void, Refusal>()>& empty_home) {
  // One deletion at a time, and no change of the administrator role meanwhile: what is checked
  // first still holds when the account goes, after its home was emptied.
  std::lock_guard changes(impl_->admin_changes);
  std::shared_ptr<AccountGate> gate;
  uint64_t id = 0;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->by_name.find(name);
    if (it == impl_->by_name.end()) return Err{Refusal{404, "no such user"}};
    if (name == acting) return Err{Refusal{409, "cannot delete your own account"}};
    if (it->second.admin && impl_->admin_count() == 1) return Err{Refusal{409, "cannot remove the last administrator"}};
    gate = it->second.gate;
    id = it->second.id;
    gate->gone.store(true);
  }
  // Requests under way end first; new ones are refused from here on.
  std::unique_lock closed(gate->mu);
  if (empty_home) {
    if (auto r = empty_home(); !r) {
      gate->gone.store(false);
      return Err{r.error()};
    }
  }
  std::lock_guard lock(impl_->mu);
  auto removed = impl_->mutate([&]() -> Result<void, Refusal> {
    impl_->by_name.erase(name);
    return {};
  });
  if (!removed) {
    gate->gone.store(false);
    return Err{removed.error()};
  }
  return id;
}

Result<UserInfo, Refusal> Accounts::set_admin(const std::string& name, bool admin) {
  std::lock_guard changes(impl_->admin_changes);
  std::lock_guard lock(impl_->mu);
  return impl_->mutate([&]() -> Result<UserInfo, Refusal> {
    auto it = impl_->by_name.find(name);
    if (it == impl_->by_name.end()) return Err{Refusal{404, "no such user"}};
    if (!admin && it->second.admin && impl_->admin_count() == 1) {
      return Err{Refusal{409, "cannot remove the last administrator"}};
    }
    it->second.admin = admin;
    return info_of(it->second);
  });
}

Result<S3Keys, Refusal> Accounts::regenerate_s3(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  return impl_->mutate([&]() -> Result<S3Keys, Refusal> {
    auto it = impl_->by_name.find(name);
    if (it == impl_->by_name.end()) return Err{Refusal{404, "no such user"}};
    return impl_->new_s3_keys(it->second);
  });
}

Result<UserInfo, Refusal> Accounts::set_credentials(const std::string& name, const std::string& email,
                                                    const std::string& password, const std::string& keep) {
  if (!email.empty() && !valid_email(email)) return Err{Refusal{400, "invalid email"}};
  std::optional<Derived> d;
  if (!password.empty()) d = Derived::make(password, impl_->options.kdf_iterations);
  std::lock_guard lock(impl_->mu);
  return impl_->mutate([&]() -> Result<UserInfo, Refusal> {
    auto it = impl_->by_name.find(name);
    if (it == impl_->by_name.end()) return Err{Refusal{404, "no such user"}};
    if (!email.empty()) {
      Account* other = impl_->find_email(email);
      if (other && other->name != name) return Err{Refusal{409, "email already in use"}};
      it->second.email = email;
    }
    if (d) {
      it->second.password = *d;
      revoke_tokens(it->second, keep);
    }
    return info_of(it->second);
  });
}

}  // namespace zembo_devserver
