/*
 * Checks the published connection settings against a private keyring and a scratch home. Saving
 * puts the server in the file and the token in a secret item per server, and loading reads both
 * afresh. Failures must leave one trace line without file content, and save must stop at its first
 * failed step. Tests share one keyring and run in parallel, so each makes servers of its own
 * through server(), and TearDown removes their items. Child processes of a helper tool check that
 * the settings reach another process, also when no Secret Service can be reached.
 */
#include "kit/drive_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "kit/config.h"
#include "kit/home_root.h"
#include "kit/item_map.h"
#include "kit/scratch_home_for_tests.h"
#include "kit/trace_log.h"
#include "platform/keyring_test_support.h"
#include "platform/secret_store.h"

namespace zembo_kit {
namespace {

using testing::modeOf;
using testing::readText;
using testing::ScratchHome;
using testing::writeText;
using zembo_platform::SecretStore;

// Tests run in parallel against one keyring: each uses servers of its own.
std::string uniqueServer(const char* what) {
  static std::atomic<int> counter{0};
  // The pid and a counter make each name unique across processes and within one, for example
  // "save-1234-0.invalid:7443"; ".invalid" is a reserved domain name.
  return std::string(what) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".invalid:7443";
}

std::vector<std::string> traceLines(const std::filesystem::path& log) {
  std::vector<std::string> lines;
  std::string text = readText(log);
  // Only newline-terminated lines count: for "a\nb" the loop yields "a" and drops the unterminated
  // "b".
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The message part of a trace line: what follows "<date> [<process>] ".
std::string messageOf(const std::string& line) { return line.substr(line.find("] ") + 2); }

// Every byte under `root`, file by file, so a test can say that a secret is in none of them.
std::vector<std::pair<std::filesystem::path, std::string>> everyFile(const std::filesystem::path& root) {
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  // Only regular files are read; the walk does not descend into symlinked directories by default.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.emplace_back(e.path(), readText(e.path()));
  return files;
}

class DriveConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ZEMBO_REQUIRE_PRIVATE_KEYRING(); }
  void TearDown() override {
    // Results are ignored, since a test may never have stored an item for a server it named.
    for (const auto& s : servers) (void)SecretStore::remove(config::kSharedTokenService, s);
  }
  // Records the name so TearDown removes its item; the caller gets a copy of the stored string.
  std::string server(const char* what) { return servers.emplace_back(uniqueServer(what)); }
  std::filesystem::path connectionFile() const { return scratch.state() / "connection.json"; }
  std::filesystem::path log() const { return scratch.state() / "finder.log"; }
  std::optional<std::string> sharedItem(const std::string& s) {
    auto found = SecretStore::find(config::kSharedTokenService, s);
    // A lookup error fails the test and then reads as no item.
    EXPECT_TRUE(found.ok()) << found.error().message;
    return found.ok() ? *found : std::nullopt;
  }

  ScratchHome scratch;
  std::vector<std::string> servers;
};

TEST_F(DriveConfigTest, PathsAreBuiltOnTheRealHome) {
  // While the scratch home is in effect both paths are built on it; once the variable is removed,
  // realHome must still give an answer.
  EXPECT_EQ(DriveConfig::realHome(), scratch.home());
  EXPECT_EQ(DriveConfig::configURL(), scratch.home() / ".zembo" / "connection.json");
  ::unsetenv("ZEMBO_HOME");
  EXPECT_FALSE(DriveConfig::realHome().empty()) << "the user database answers without the override";
}

TEST_F(DriveConfigTest, SavePublishesServerInTheFileAndTokenInTheSharedItem) {
  const std::string s = server("save");
  // The token contains "/", "+" and "=", which must come back unchanged from the store.
  const DriveConfig published{s, "tok/3n+Q=="};
  auto saved = published.save();
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  // The file holds exactly the server, with no token key.
  EXPECT_EQ(readText(connectionFile()), "{\"server\":\"" + s + "\"}");
  EXPECT_EQ(sharedItem(s), "tok/3n+Q==");
  EXPECT_EQ(DriveConfig::load(), published);
  EXPECT_FALSE(std::filesystem::exists(log())) << "a successful load writes no trace line";
}

TEST_F(DriveConfigTest, SaveAgainReplacesTheTokenAndLoadNeverCaches) {
  const std::string s = server("again");
  // Each save replaces the item of its server, and each load reads the store again, so the second
  // load sees "second" without any reset.
  ASSERT_TRUE((DriveConfig{s, "first"}).save().ok());
  EXPECT_EQ(DriveConfig::load()->token, "first");
  ASSERT_TRUE((DriveConfig{s, "second"}).save().ok());
  EXPECT_EQ(DriveConfig::load()->token, "second");
  const std::string other = server("other");
  // Saving for another server points the file at it; the earlier server's item stays.
  ASSERT_TRUE((DriveConfig{other, "third"}).save().ok());
  EXPECT_EQ(DriveConfig::load(), (DriveConfig{other, "third"}));
  EXPECT_EQ(sharedItem(s), "second") << "one item per server; the earlier server's stays";
}

TEST_F(DriveConfigTest, LoadFailuresLeaveOneTraceLineAndNoResult) {
  const std::string s = server("load");
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no connection.json
    std::string errorPart;            // must appear in the trace line
  } cases[] = {
      {"no file", std::nullopt, "failed: No such file or directory"},
      {"not JSON", "{\"server\":", "not valid JSON"},
      {"not an object", "[\"" + s + "\"]", "not a JSON object"},
      {"no server", "{\"host\":\"" + s + "\",\"token\":\"secret-in-file\"}", "\"server\" is missing"},
      {"server not a string", "{\"server\":7443,\"token\":\"secret-in-file\"}", "\"server\" is not a string"},
      {"no token anywhere", "{\"server\":\"" + s + "\"}", "no shared token item"},
      {"token of the wrong type", "{\"server\":\"" + s + "\",\"token\":5}", "no shared token item"},
      {"broken with a token inside", "{\"token\":\"secret-in-file\",\"server\":", "not valid JSON"},
  };
  for (const auto& c : cases) {
    // Recreating the state folder empties the trace log, so each case must leave exactly one line.
    std::filesystem::remove_all(scratch.state());
    ScratchHome::makeDir(scratch.state());
    if (c.file) writeText(connectionFile(), *c.file);
    // A token of the wrong type is ignored, and s has no item, so that case fails on the missing
    // item; the cases whose file holds a token also check that it never reaches the trace.
    EXPECT_EQ(DriveConfig::load(), std::nullopt) << c.name;
    const auto lines = traceLines(log());
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const std::string message = messageOf(lines[0]);
    // rfind at position 0 tests that the message begins with this prefix.
    EXPECT_EQ(message.rfind("read " + connectionFile().string() + " failed: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.errorPart), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.find("secret-in-file"), std::string::npos) << "file content reached the trace: " << message;
  }
}

TEST_F(DriveConfigTest, TokenComesFromTheSharedItemElseFromAnOlderFile) {
  const std::string withItem = server("item"), withoutItem = server("older");
  // Only the first server has an item, so only the last case can fall back to the file's token.
  ASSERT_TRUE(SecretStore::add(config::kSharedTokenService, withItem, "l", "from-item").ok());
  struct Case {
    std::string server, file, token;
  } cases[] = {
      {withItem, "{\"server\":\"" + withItem + "\"}", "from-item"},
      {withItem, "{\"server\":\"" + withItem + "\",\"token\":\"from-file\"}", "from-item"},
      {withoutItem, "{\"server\":\"" + withoutItem + "\",\"token\":\"from-file\",\"extra\":[1]}", "from-file"},
  };
  // Made once; each case overwrites the file.
  ScratchHome::makeDir(scratch.state());
  for (const auto& c : cases) {
    writeText(connectionFile(), c.file);
    // An unknown key with an array value is ignored.
    EXPECT_EQ(DriveConfig::load(), (DriveConfig{c.server, c.token})) << c.file;
  }
  EXPECT_FALSE(std::filesystem::exists(log()));
}

TEST_F(DriveConfigTest, SaveStopsAtTheFirstFailedStep) {
  // The directory cannot be made: nothing is stored at all.
  const std::string s1 = server("no-dir");
  // A regular file where the state directory belongs makes the directory step fail.
  writeText(scratch.state(), "a file where the directory belongs");
  auto noDir = DriveConfig{s1, "t1"}.save();
  ASSERT_FALSE(noDir.ok());
  EXPECT_NE(noDir.error().message.find(scratch.state().string()), std::string::npos) << noDir.error().message;
  // Nothing was stored, because save stopped before the token step.
  EXPECT_EQ(sharedItem(s1), std::nullopt);
  // Removed so the second part can create the directory.
  std::filesystem::remove(scratch.state());

  // The file cannot be replaced: the token step before it stays done, the old file stays.
  const std::string s2 = server("no-file");
  // A directory at the file's path, so no file can replace it.
  std::filesystem::create_directories(connectionFile() / "in-the-way");
  auto noFile = DriveConfig{s2, "t2"}.save();
  ASSERT_FALSE(noFile.ok());
  EXPECT_NE(noFile.error().message.find("connection.json"), std::string::npos) << noFile.error().message;
  // The error names the file but not the token.
  EXPECT_EQ(noFile.error().message.find("t2"), std::string::npos);
  EXPECT_EQ(sharedItem(s2), "t2");
  // The single entry is the directory named connection.json.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.state()), {}), 1)
      << "no temporary file left behind";
}

TEST_F(DriveConfigTest, SharedFilesArePrivateAndNeverHoldTheToken) {
  const std::string s = server("modes");
  const std::string token = "SeCrEt-" + std::to_string(getpid()) + "/tok";
  // With the umask at 0, the modes checked below are those the code sets explicitly.
  const mode_t old = ::umask(0);  // modes must not depend on the umask
  ASSERT_TRUE((DriveConfig{s, token}).save().ok());
  ASSERT_TRUE(DriveConfig::load().has_value());
  // These writes, the trace line and the failing load create the other files whose modes are
  // checked below.
  ItemMap(scratch.state()).identifier("Photos/Trips", true);
  HomeRoot(scratch.state()).setPath("alice");
  DriveConfig::debugTrace("connected to " + s);
  writeText(connectionFile(), "{\"server\":7}");  // a failing load traces too
  EXPECT_FALSE(DriveConfig::load().has_value());
  ::umask(old);

  // The state directory is 0700 and every file in it is 0600.
  EXPECT_EQ(modeOf(scratch.state()), 0700u);
  for (const char* name : {"connection.json", "fp-ids.json", "home", "finder.log"})
    EXPECT_EQ(modeOf(scratch.state() / name), 0600u) << name;
  // Every file under the home and the temporary folder is searched for the token.
  for (const auto& root : {scratch.home(), scratch.tmp()})
    for (const auto& [path, bytes] : everyFile(root))
      EXPECT_EQ(bytes.find(token), std::string::npos) << "token written in the clear to " << path;
}

TEST_F(DriveConfigTest, SaveThenLoadInAnotherProcess) {
  const std::string s = server("process");
  ASSERT_TRUE((DriveConfig{s, "cross"}).save().ok());
  // The child reads the settings from disk and the keyring, not from this process's memory, and
  // prints them on one line.
  auto child = zembo_platform::testing::runChild({KIT_STATE_TOOL, "load"}, {});
  EXPECT_EQ(child.output, "server=" + s + " token=cross\n");
}

// Without a Secret Service the token cannot be published, and it is never put into a file instead.
// The child process gets a session bus address that cannot be reached.
TEST(DriveConfigWithoutSecretService, SaveFailsCleanlyAndLoadFallsBackToAnOlderFile) {
  ScratchHome scratch;
  // A session bus address that cannot be reached leaves the child with no Secret Service.
  const std::vector<std::string> noBus = {std::string("DBUS_SESSION_BUS_ADDRESS=") +
                                          zembo_platform::testing::unreachableBus()};
  auto saved = zembo_platform::testing::runChild({KIT_STATE_TOOL, "save", "nobus.invalid:7443", "clear-tok"}, noBus);
  // The tool reports the failure in its output and still exits 0.
  EXPECT_EQ(saved.exitCode, 0);
  EXPECT_EQ(saved.output.rfind("error: store the shared token item failed: ", 0), 0u) << saved.output;
  // The token step failed, so the file step never ran, while the directory step before it did.
  EXPECT_FALSE(std::filesystem::exists(scratch.state() / "connection.json"));
  EXPECT_EQ(modeOf(scratch.state()), 0700u) << "the directory step before it stays done";

  writeText(scratch.state() / "connection.json", "{\"server\":\"nobus.invalid:7443\"}");
  auto nothing = zembo_platform::testing::runChild({KIT_STATE_TOOL, "load"}, noBus);
  // With the store unreachable and no token in the file, load prints "nil" and traces the store's
  // error.
  EXPECT_EQ(nothing.output, "nil\n");
  const auto lines = traceLines(scratch.state() / "finder.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(messageOf(lines[0]).find("failed: secret store: "), std::string::npos) << lines[0];
  // The trace line names the process that wrote it.
  EXPECT_NE(lines[0].find("[kit_state_tool] "), std::string::npos) << lines[0];

  writeText(scratch.state() / "connection.json", "{\"server\":\"nobus.invalid:7443\",\"token\":\"old-tok\"}");
  auto older = zembo_platform::testing::runChild({KIT_STATE_TOOL, "load"}, noBus);
  // With a token in the file, load falls back to it even though the store cannot be reached.
  EXPECT_EQ(older.output, "server=nobus.invalid:7443 token=old-tok\n");

  // The token given to the failed save appears in no file.
  for (const auto& root : {scratch.home(), scratch.tmp()})
    for (const auto& [path, bytes] : everyFile(root))
      EXPECT_EQ(bytes.find("clear-tok"), std::string::npos) << "token written in the clear to " << path;
}

}  // namespace
}  // namespace zembo_kit
