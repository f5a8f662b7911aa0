#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/keyring_test_support.h"

namespace zembo_platform {
namespace {

// Every test uses accounts of its own, so tests running in parallel in one keyring never meet.
std::string uniqueAccount(const char* what) {
  static std::atomic<int> counter{0};
  return std::string(what) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".invalid";
}

constexpr const char* kService = "ch.zembo.drive.test";

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ZEMBO_REQUIRE_PRIVATE_KEYRING(); }
};

TEST_F(SecretStoreTest, AddFindRemoveRoundTrip) {
  const std::string account = uniqueAccount("round-trip");
  auto none = SecretStore::find(kService, account);
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  auto added = SecretStore::add(kService, account, "label", "tok-é-1");
  ASSERT_TRUE(added.ok()) << added.error().message;
  auto found = SecretStore::find(kService, account);
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, "tok-é-1");

  ASSERT_TRUE(SecretStore::remove(kService, account).ok());
  auto gone = SecretStore::find(kService, account);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(SecretStore::remove(kService, account).ok()) << "removing what is not there is no error";
}

TEST_F(SecretStoreTest, AddReplacesTheItemWithEqualAttributes) {
  const std::string account = uniqueAccount("replace");
  ASSERT_TRUE(SecretStore::add(kService, account, "label", "first").ok());
  ASSERT_TRUE(SecretStore::add(kService, account, "label", "second").ok());
  auto found = SecretStore::find(kService, account);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ(**found, "second");
  // One remove takes everything away; had the second add made a twin, a stale secret would survive.
  ASSERT_TRUE(SecretStore::remove(kService, account).ok());
  auto gone = SecretStore::find(kService, account);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

TEST_F(SecretStoreTest, ServiceAndAccountBothNameTheItem) {
  const std::string a = uniqueAccount("a"), b = uniqueAccount("b");
  const std::string other = std::string(kService) + ".other";
  ASSERT_TRUE(SecretStore::add(kService, a, "l", "s-a").ok());
  ASSERT_TRUE(SecretStore::add(other, a, "l", "s-other").ok());
  ASSERT_TRUE(SecretStore::add(kService, b, "l", "s-b").ok());
  struct Case {
    std::string service, account, want;
  } cases[] = {{kService, a, "s-a"}, {other, a, "s-other"}, {kService, b, "s-b"}};
  for (const auto& c : cases) {
    auto found = SecretStore::find(c.service, c.account);
    ASSERT_TRUE(found.ok() && found->has_value()) << c.service << " " << c.account;
    EXPECT_EQ(**found, c.want);
  }
  ASSERT_TRUE(SecretStore::remove(kService, a).ok());
  auto kept = SecretStore::find(other, a);
  ASSERT_TRUE(kept.ok() && kept->has_value()) << "removing one service's item kept the other";
  EXPECT_EQ(**kept, "s-other");
  EXPECT_TRUE(SecretStore::remove(other, a).ok());
  EXPECT_TRUE(SecretStore::remove(kService, b).ok());
}

TEST_F(SecretStoreTest, TextThatDBusCannotCarryIsAnErrorNotACrash) {
  const std::string account = uniqueAccount("bad");
  const std::string bad[] = {std::string("a\0b", 3), "\xff\xfe"};
  for (const auto& x : bad) {
    EXPECT_FALSE(SecretStore::find(kService, x).ok());
    EXPECT_FALSE(SecretStore::find(x, account).ok());
    auto added = SecretStore::add(kService, account, "l", x);
    ASSERT_FALSE(added.ok());
    EXPECT_NE(added.error().message.find("secret"), std::string::npos);
    EXPECT_FALSE(SecretStore::remove(kService, x).ok());
  }
  auto none = SecretStore::find(kService, account);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// Runs in a child process whose session bus cannot be reached (see the test below).
TEST(SecretStoreWithoutService, EveryCallFailsWithTheStoresMessage) {
  if (!std::getenv("ZEMBO_TEST_NO_BUS")) GTEST_SKIP() << "run by NoSecretServiceGivesErrorsNotCrashes";
  auto found = SecretStore::find(kService, "x.invalid");
  ASSERT_FALSE(found.ok());
  EXPECT_FALSE(found.error().message.empty());
  std::cout << "find error: " << found.error().message << "\n";
  auto added = SecretStore::add(kService, "x.invalid", "l", "never-stored");
  ASSERT_FALSE(added.ok());
  EXPECT_FALSE(added.error().message.empty());
  EXPECT_EQ(added.error().message.find("never-stored"), std::string::npos);
  EXPECT_FALSE(SecretStore::remove(kService, "x.invalid").ok());
}

TEST(SecretStoreWithoutServiceParent, NoSecretServiceGivesErrorsNotCrashes) {
  auto child = testing::runChild(
      {"/proc/self/exe", "--gtest_filter=SecretStoreWithoutService.*"},
      {std::string("DBUS_SESSION_BUS_ADDRESS=") + testing::unreachableBus(), "ZEMBO_TEST_NO_BUS=1"});
  EXPECT_EQ(child.exitCode, 0) << child.output;
  EXPECT_NE(child.output.find("find error: "), std::string::npos) << child.output;
  EXPECT_EQ(child.output.find("SKIPPED ]"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace zembo_platform
