/*
 * Tests the account table through its public members only: the sign-in forms, what survives a
 * reopen, the refusal codes of administration, identities of accounts made again under a name,
 * tables written without identities, and which tokens a new password revokes. Each test has its
 * own ScratchDir and an Accounts opened on it with 1000 key-derivation rounds. reopen() drops the
 * table and loads it again from accounts.json, so anything checked after it comes from the file
 * alone. Small helpers build Hello's auth bytes and turn any result into its Refusal.
 */
#include "devserver/accounts.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "devserver/test_support.h"
#include "devserver/util.h"

namespace zembo_devserver {
namespace {

// The string_view carries its length, so the NUL separators that form puts in are copied too.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Builds tag, NUL, a, NUL, b: the password and photo layout of Hello's auth. For example,
// form("login", "x", "y") is the 9 bytes "login\0x\0y".
std::vector<uint8_t> form(std::string_view tag, std::string_view a, std::string_view b) {
  std::string s(tag);
  s.push_back('\0');
  s.append(a);
  s.push_back('\0');
  s.append(b);
  return bytes(s);
}

// Gives nullopt on success and the Refusal otherwise. Calls returning S3Keys, an identity,
// UserInfo or nothing can then share one table of expected codes.
template <class R>
std::optional<Refusal> refusal_of(const R& r) {
  if (r.ok()) return std::nullopt;
  return r.error();
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // The old table is dropped before the new open because a second open on the same directory fails
  // (checked in the reopen test). The low round count keeps each sign-in and each new password
  // quick.
  void reopen() {
    accounts.reset();
    auto opened = Accounts::open(dir.path(), AccountsOptions{.kdf_iterations = 1000});
    // A failed ASSERT here ends only this helper, leaving accounts null, and the test goes on.
    ASSERT_TRUE(opened.ok()) << opened.error();
    accounts = std::move(opened).value();
  }
  // Declared before accounts, so it is destroyed after it: the table is closed before its
  // directory goes.
  ScratchDir dir;
  std::unique_ptr<Accounts> accounts;
};

TEST_F(AccountsTest, SignInFormsAcceptOnlyTheRightSecret) {
  ASSERT_TRUE(accounts->create_user("alice", "Alice@Example.org", "correct horse", true).ok());
  ASSERT_TRUE(accounts->create_user("bob", "bob@example.org", "bob password", false).ok());
  ASSERT_TRUE(accounts->set_photo("alice", "ABCDEF0123").ok());
  auto granted = accounts->authenticate(form("login", "alice@example.org", "correct horse"));
  ASSERT_TRUE(granted);
  const std::string token = granted->token;
  // 64 characters, the length 32 random bytes take in hexadecimal.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(granted->who.name, "alice");
  EXPECT_EQ(granted->who.home, "alice");
  EXPECT_TRUE(granted->who.admin);

  // The cases run in order against one table, and each accepted password or photo case mints
  // another token for alice or bob. The last case builds its string with an explicit length
  // because the plain char* constructor would stop at the first NUL.
  struct Case {
    const char* what;
    std::vector<uint8_t> auth;
    const char* who;  // nullptr: refused
  } cases[] = {
      {"password", form("login", "alice@example.org", "correct horse"), "alice"},
      {"e-mail in other case", form("login", "ALICE@example.ORG", "correct horse"), "alice"},
      {"token", bytes(token), "alice"},
      {"photo hash, any case of hex", form("photo", "alice@example.org", "abcdef0123"), "alice"},
      {"non-admin password", form("login", "bob@example.org", "bob password"), "bob"},
      {"wrong password", form("login", "alice@example.org", "correct horsE"), nullptr},
      {"another user's password", form("login", "alice@example.org", "bob password"), nullptr},
      {"unknown e-mail", form("login", "carol@example.org", "correct horse"), nullptr},
      {"empty password", form("login", "alice@example.org", ""), nullptr},
      {"wrong photo", form("photo", "alice@example.org", "abcdef0124"), nullptr},
      {"no photo set", form("photo", "bob@example.org", ""), nullptr},
      {"password as photo", form("photo", "alice@example.org", "correct horse"), nullptr},
      {"unknown token", bytes(std::string(64, 'a')), nullptr},
      {"token with one more byte", bytes(token + "0"), nullptr},
      {"empty", {}, nullptr},
      {"login without second separator", bytes(std::string("login\0alice@example.org", 23)), nullptr},
  };
  // Every accepted case also signs in with the token it was granted, so each form is shown to lead
  // into the token path.
  for (const Case& c : cases) {
    auto g = accounts->authenticate(c.auth);
    if (c.who) {
      ASSERT_TRUE(g) << c.what;
      EXPECT_EQ(g->who.name, c.who) << c.what;
      EXPECT_FALSE(g->token.empty()) << c.what;
      // Whatever form signed in, the granted token signs in again.
      auto again = accounts->authenticate(bytes(g->token));
      ASSERT_TRUE(again) << c.what;
      EXPECT_EQ(again->who.name, c.who) << c.what;
    } else {
      EXPECT_FALSE(g) << c.what;
    }
  }
  // Signing in with a token announces the same token; a password sign-in mints a fresh one.
  EXPECT_EQ(accounts->authenticate(bytes(token))->token, token);
  // A fresh login mints a new token, while the token sign-in above announces the one it was given.
  EXPECT_NE(accounts->authenticate(form("login", "alice@example.org", "correct horse"))->token, token);
}

// Changes every kind of field, snapshots list_users, reopens and compares. It then checks that
// none of the secrets used appears in the file's raw text.
TEST_F(AccountsTest, EverythingSurvivesReopenWithoutSecretsInTheClear) {
  ASSERT_TRUE(accounts->create_user("alice", "alice@example.org", "first password", true).ok());
  auto keys = accounts->create("bob", "bob@example.org", "bob password", false);
  ASSERT_TRUE(keys.ok());
  ASSERT_TRUE(accounts->set_password("alice", "second password").ok());
  ASSERT_TRUE(accounts->set_photo("alice", "00ff").ok());
  auto token = accounts->authenticate(form("login", "alice@example.org", "second password"))->token;
  auto regenerated = accounts->regenerate_s3("bob");
  ASSERT_TRUE(regenerated.ok());
  ASSERT_TRUE(accounts->set_credentials("bob", "robert@example.org", "").ok());
  auto before = accounts->list_users();
  // Made while the first table is still open, so this shows the directory is locked against a
  // second table.
  EXPECT_FALSE(Accounts::open(dir.path()).ok()) << "a second table on one directory would lose updates";

  reopen();
  auto after = accounts->list_users();
  ASSERT_EQ(after.size(), 2u);
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_EQ(after[i].email, before[i].email);
    EXPECT_EQ(after[i].admin, before[i].admin);
    EXPECT_EQ(after[i].s3_access_key, before[i].s3_access_key);
  }
  // Index 1 is bob because list_users sorts by name and "alice" < "bob".
  EXPECT_EQ(after[1].email, "robert@example.org");
  EXPECT_EQ(after[1].s3_access_key, regenerated->access_key);
  EXPECT_TRUE(accounts->authenticate(bytes(token)));
  EXPECT_TRUE(accounts->authenticate(form("login", "alice@example.org", "second password")));
  EXPECT_FALSE(accounts->authenticate(form("login", "alice@example.org", "first password")));
  // Set as "00ff", checked as "00FF": photo hashes compare without regard to case, across a reopen
  // too.
  EXPECT_TRUE(accounts->authenticate(form("photo", "alice@example.org", "00FF")));
  EXPECT_TRUE(accounts->authenticate(form("login", "robert@example.org", "bob password")));

  auto text = read_file(dir.path() / "accounts.json");
  ASSERT_TRUE(text.ok());
  for (std::string secret : {std::string("second password"), std::string("bob password"), token,
                             keys->secret_key, regenerated->secret_key}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << "a secret is stored in the clear";
  }
  // Masking with perms::all keeps only the permission bits, which must be exactly owner read and
  // write (0600).
  EXPECT_EQ(std::filesystem::status(dir.path() / "accounts.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Later cases depend on earlier ones. Demoting root is refused while root is the only
// administrator, then allowed once bob is promoted, and then bob may delete root.
TEST_F(AccountsTest, AdministrationRulesRefuseWithCodes) {
  ASSERT_TRUE(accounts->create_user("root", "root@example.org", "pw", true).ok());
  ASSERT_TRUE(accounts->create_user("bob", "bob@example.org", "pw", false).ok());
  struct Case {
    const char* what;
    std::function<std::optional<Refusal>()> run;
    // nullopt means the call is expected to succeed.
    std::optional<uint16_t> code;
  } cases[] = {
      {"duplicate name", [&] { return refusal_of(accounts->create("bob", "x@example.org", "pw", false)); }, 409},
      {"duplicate e-mail in other case", [&] { return refusal_of(accounts->create("carl", "BOB@example.org", "pw", false)); }, 409},
      {"name with a slash", [&] { return refusal_of(accounts->create("a/b", "ab@example.org", "pw", false)); }, 400},
      {"upper-case name", [&] { return refusal_of(accounts->create("Carl", "c@example.org", "pw", false)); }, 400},
      {"dot-dot name", [&] { return refusal_of(accounts->create("..", "c@example.org", "pw", false)); }, 400},
      {"e-mail without @", [&] { return refusal_of(accounts->create("carl", "carl.example.org", "pw", false)); }, 400},
      {"empty password", [&] { return refusal_of(accounts->create("carl", "carl@example.org", "", false)); }, 400},
      {"demote the last admin", [&] { return refusal_of(accounts->set_admin("root", false)); }, 409},
      {"delete oneself", [&] { return refusal_of(accounts->delete_user("root", "root")); }, 409},
      {"delete unknown", [&] { return refusal_of(accounts->delete_user("zed", "root")); }, 404},
      {"e-mail taken by another", [&] { return refusal_of(accounts->set_credentials("bob", "root@example.org", "")); }, 409},
      {"promote bob", [&] { return refusal_of(accounts->set_admin("bob", true)); }, std::nullopt},
      {"now root may be demoted", [&] { return refusal_of(accounts->set_admin("root", false)); }, std::nullopt},
      {"and deleted by bob", [&] { return refusal_of(accounts->delete_user("root", "bob")); }, std::nullopt},
  };
  for (Case& c : cases) {
    std::optional<Refusal> refusal = c.run();
    // The refusal's message is added to the failure output to show why an unexpected refusal
    // happened.
    ASSERT_EQ(refusal.has_value(), c.code.has_value()) << c.what << (refusal ? ": " + refusal->message : "");
    if (refusal) {
      EXPECT_EQ(refusal->code, *c.code) << c.what;
    }
  }
  // Root was deleted by the last case, so its name is gone and its password no longer signs in.
  EXPECT_FALSE(accounts->lookup("root"));
  EXPECT_TRUE(accounts->lookup("bob")->admin);
  EXPECT_FALSE(accounts->authenticate(form("login", "root@example.org", "pw")));
}

// An account made again under a deleted account's name is another account: another identity, which
// nothing held for the first one reaches, and identities are never given twice, across reopens too.
TEST_F(AccountsTest, AnAccountMadeAgainUnderItsNameIsAnotherAccount) {
  ASSERT_TRUE(accounts->create_user("root", "root@example.org", "pw", true).ok());
  ASSERT_TRUE(accounts->create_user("erin", "erin@example.org", "pw", false).ok());
  const uint64_t first = accounts->lookup("erin")->id;
  EXPECT_NE(first, accounts->lookup("root")->id);
  // The Held returned here is a temporary released at the end of this statement. The deletion on
  // the next line therefore has no request under way to wait for.
  EXPECT_TRUE(accounts->hold("erin", first));
  auto deleted = accounts->delete_user("erin", "root");
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, first);
  ASSERT_TRUE(accounts->create_user("erin", "erin@example.org", "pw", false).ok());
  const uint64_t second = accounts->lookup("erin")->id;
  EXPECT_NE(second, first);
  // The name exists again, but under a new identity, so holding with the old one finds nothing.
  EXPECT_FALSE(accounts->hold("erin", first));
  EXPECT_TRUE(accounts->hold("erin", second));
  EXPECT_EQ(accounts->hold("erin", second)->who.id, second);

  // The newest account deleted, the table reopened: the next one still gets a fresh identity.
  ASSERT_TRUE(accounts->delete_user("erin", "root").ok());
  // No account now carries second, yet the reopened table still hands out a larger identity, so
  // next_id is read from the file.
  reopen();
  ASSERT_TRUE(accounts->create_user("erin", "erin@example.org", "pw", false).ok());
  EXPECT_GT(accounts->lookup("erin")->id, second);

  // A deletion whose emptying of the home fails keeps the account as it was.
  const uint64_t third = accounts->lookup("erin")->id;
  // empty_home fails with 500. delete_user passes that refusal on and keeps the account and its
  // identity.
  auto failed = accounts->delete_user("erin", "root", [] { return zembo_core::Result<void, Refusal>(zembo_core::Err{Refusal{500, "storage failure"}}); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, 500);
  EXPECT_TRUE(accounts->hold("erin", third));
}

// A table written before accounts had identities opens with one for each account, in the order of
// their names, written back at once so that they stay the same.
TEST_F(AccountsTest, ATableWithoutIdentitiesGetsThemOnOpen) {
  // Created in the order zoe then adam, so creation order differs from name order. The identities
  // given on open show which order is used: adam 1, zoe 2.
  ASSERT_TRUE(accounts->create_user("zoe", "zoe@example.org", "zoe password", true).ok());
  ASSERT_TRUE(accounts->create_user("adam", "adam@example.org", "adam password", false).ok());
  const std::string token = accounts->authenticate(form("login", "zoe@example.org", "zoe password"))->token;
  // Closed before the file is edited by hand, so nothing the table does can overwrite the edit.
  accounts.reset();
  auto path = dir.path() / "accounts.json";
  auto doc = nlohmann::json::parse(*read_file(path));
  doc.erase("next_id");
  for (auto& u : doc["users"]) u.erase("id");
  // Rewrites the table with next_id and every account's id removed, as a table written before
  // identities existed.
  ASSERT_TRUE(atomic_write(path, doc.dump(1)).ok());

  reopen();
  EXPECT_EQ(accounts->lookup("adam")->id, 1u);
  EXPECT_EQ(accounts->lookup("zoe")->id, 2u);
  auto saved = nlohmann::json::parse(*read_file(path));
  // next_id is already 3 in the file right after open, before any change, so the new identities
  // were written back at once.
  EXPECT_EQ(saved["next_id"], 3);
  // Tokens and password digests made before the rewrite still sign in.
  EXPECT_TRUE(accounts->authenticate(bytes(token)));
  EXPECT_TRUE(accounts->authenticate(form("login", "adam@example.org", "adam password")));
  ASSERT_TRUE(accounts->create_user("bea", "bea@example.org", "pw", false).ok());
  EXPECT_EQ(accounts->lookup("bea")->id, 3u);
  // A second reopen keeps zoe at 2, so the identities written back are the ones read from then on.
  reopen();
  EXPECT_EQ(accounts->lookup("zoe")->id, 2u);
}

// A new password revokes the account's tokens but the one it is told to keep; a new e-mail address
// alone revokes none.
TEST_F(AccountsTest, ANewPasswordRevokesTheOtherTokens) {
  // Alice gets two tokens, one of them to keep, and bob gets one. This shows that revocation
  // reaches only the account whose password changes.
  ASSERT_TRUE(accounts->create_user("alice", "alice@example.org", "one", true).ok());
  ASSERT_TRUE(accounts->create_user("bob", "bob@example.org", "bob's", false).ok());
  auto sign_in = [&](const char* email, const char* pw) { return accounts->authenticate(form("login", email, pw))->token; };
  const std::string kept = sign_in("alice@example.org", "one"), other = sign_in("alice@example.org", "one"),
                    bobs = sign_in("bob@example.org", "bob's");
  const uint64_t alice = accounts->lookup("alice")->id;
  EXPECT_TRUE(accounts->accepts(alice, token_digest(other)));
  // accepts checks the digest against that account only: bob's token is not one of alice's.
  EXPECT_FALSE(accounts->accepts(alice, token_digest(bobs)));

  // Keeps the token whose digest is given and revokes alice's other token. Bob's token still signs
  // in.
  ASSERT_TRUE(accounts->set_password("alice", "two", token_digest(kept)).ok());
  EXPECT_TRUE(accounts->authenticate(bytes(kept)));
  EXPECT_FALSE(accounts->authenticate(bytes(other)));
  EXPECT_FALSE(accounts->accepts(alice, token_digest(other)));
  EXPECT_TRUE(accounts->authenticate(bytes(bobs)));

  // A new e-mail address with an empty password leaves every token in place.
  ASSERT_TRUE(accounts->set_credentials("alice", "alice@example.ch", "").ok());
  EXPECT_TRUE(accounts->authenticate(bytes(kept)));
  // No digest to keep is given this time, so the new password revokes kept as well.
  ASSERT_TRUE(accounts->set_credentials("alice", "", "three").ok());
  EXPECT_FALSE(accounts->authenticate(bytes(kept)));
  const std::string fresh = sign_in("alice@example.ch", "three");
  // After the reopen, fresh still signs in and kept still does not: revocations are written to the
  // file.
  reopen();
  EXPECT_TRUE(accounts->authenticate(bytes(fresh)));
  EXPECT_FALSE(accounts->authenticate(bytes(kept)));
  EXPECT_TRUE(accounts->authenticate(bytes(bobs)));
}

}  // namespace
}  // namespace zembo_devserver
