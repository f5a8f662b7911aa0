// The extension end to end: the host harness plays the system, the extension talks to a devserver
// over QUIC through the kit. A connection that wraps the real one steps in only where the server
// cannot produce the case (a closed connection, a stat that fails in the middle of a folder).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "fileprovider/file_provider_extension.h"
#include "fileprovider/provider_enumerator.h"
#include "fileprovider/provider_error.h"
#include "kit/drive_config.h"
#include "kit/testing/devserver_process.h"
#include "platform/fileprovider/testing/host_harness.h"

namespace zembo_fileprovider {
namespace {

using zembo_fp::ItemIdentifier;
using zembo_fp::ItemTemplate;
using zembo_kit::ItemMap;
using zembo_kit::syncWait;
using zembo_kit::Task;
using zembo_kit::ZemboConnection;
using zembo_kit::ZemboConnectionProtocol;
namespace ItemField = zembo_fp::ItemField;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct NoProgress final : zembo_kit::TransferProgress {
  void onProgress(uint64_t, uint64_t) override {}
};

// The real connection, with knobs for what the server cannot be made to do on cue.
class SteeredConnection final : public ZemboConnectionProtocol, public zembo_kit::ZemboConnectionAdditions {
 public:
  explicit SteeredConnection(std::shared_ptr<ZemboConnection> real) : real_(std::move(real)) {}
  std::atomic<bool> closed{false};
  std::set<std::string> failingStats;     // stat of these keys fails with a server error
  std::set<std::string> deleteAfterList;  // deleted (by this connection) right after the next listing
  std::map<std::string, zembo_kit::ObjectStat> extraKeys;  // listed and stat-able, but not on the server
  bool failAhead = false;                 // sending ahead fails with a server error
  std::function<void(const std::string& path)> afterPut;  // runs as each upload ends, before its answer
  std::atomic<int> stats{0};                               // stat calls made
  std::mutex putsMu;
  std::vector<zembo_kit::PutSummary> puts;  // every upload's summary, guarded by putsMu

  Task<std::string> adminCreateUser(std::string a, std::string b, std::string c, bool d) override { return real_->adminCreateUser(a, b, c, d); }
  Task<void> adminDeleteUser(std::string a) override { return real_->adminDeleteUser(a); }
  Task<std::string> adminListUsers() override { return real_->adminListUsers(); }
  Task<std::string> adminRegenerate(std::string a) override { return real_->adminRegenerate(a); }
  Task<std::string> adminSetAdmin(std::string a, bool b) override { return real_->adminSetAdmin(a, b); }
  Task<std::string> adminSetCredentials(std::string a, std::string b, std::string c) override { return real_->adminSetCredentials(a, b, c); }
  Task<std::string> bindBucket(std::string a, std::string b) override { return real_->bindBucket(a, b); }
  Task<void> createFolder(std::string a) override { return real_->createFolder(a); }
  Task<void> deleteKey(std::string a) override { return real_->deleteKey(a); }
  Task<uint64_t> getFile(std::string a, std::string b, std::shared_ptr<zembo_kit::TransferProgress> p) override { return real_->getFile(a, b, p); }
  Task<uint64_t> getFileInPlace(std::string a, std::string b, std::shared_ptr<zembo_kit::TransferProgress> p) override { return zembo_kit::getFileInPlace(real_, a, b, p); }
  std::optional<std::string> grantedToken() override { return real_->grantedToken(); }
  std::optional<std::string> homeBucket() override { return real_->homeBucket(); }
  std::optional<std::string> identity() override { return real_->identity(); }
  bool isAdmin() override { return real_->isAdmin(); }
  bool isClosed() override { return closed || real_->isClosed(); }
  Task<std::vector<std::string>> list(std::string prefix) override { return steeredList(this, prefix); }
  Task<std::string> listBindings() override { return real_->listBindings(); }
  Task<zembo_kit::ShareLink> makeLink(std::string a, uint64_t b) override { return real_->makeLink(a, b); }
  Task<zembo_kit::PutSummary> putFile(std::string a, std::string b, std::shared_ptr<zembo_kit::TransferProgress> p) override { return recordedPut(this, a, b, p); }
  Task<void> rename(std::string a, std::string b) override { return real_->rename(a, b); }
  Task<std::string> selfRpc(std::string a, std::string b) override { return real_->selfRpc(a, b); }
  Task<void> setPassword(std::string a) override { return real_->setPassword(a); }
  Task<void> setRecoveryPhoto(std::string a) override { return real_->setRecoveryPhoto(a); }
  Task<zembo_kit::ObjectStat> stat(std::string key) override { return steeredStat(this, key); }
  Task<void> unbindBucket(std::string a) override { return real_->unbindBucket(a); }
  Task<uint64_t> uploadAhead(std::string a, std::string b, uint64_t c) override { return steeredAhead(this, a, b, c); }

 private:
  static Task<zembo_kit::PutSummary> recordedPut(SteeredConnection* self, std::string a, std::string b,
                                                 std::shared_ptr<zembo_kit::TransferProgress> p) {
    zembo_kit::PutSummary s = co_await self->real_->putFile(a, b, p);
    if (self->afterPut) self->afterPut(a);
    std::lock_guard<std::mutex> l(self->putsMu);
    self->puts.push_back(s);
    co_return s;
  }
  static Task<uint64_t> steeredAhead(SteeredConnection* self, std::string a, std::string b, uint64_t c) {
    if (self->failAhead) throw zembo_kit::ZemboError::Server("server error 503: not now");
    co_return co_await zembo_kit::uploadAhead(self->real_, a, b, c);
  }
  static Task<std::vector<std::string>> steeredList(SteeredConnection* self, std::string prefix) {
    std::vector<std::string> keys = co_await self->real_->list(prefix);
    for (const auto& [k, st] : self->extraKeys)
      if (k.starts_with(prefix)) keys.push_back(k);
    std::set<std::string> victims;
    victims.swap(self->deleteAfterList);
    for (const auto& v : victims) co_await self->real_->deleteKey(v);
    co_return keys;
  }
  static Task<zembo_kit::ObjectStat> steeredStat(SteeredConnection* self, std::string key) {
    ++self->stats;
    if (self->failingStats.count(key)) throw zembo_kit::ZemboError::Server("server error 500: disk on fire");
    if (auto it = self->extraKeys.find(key); it != self->extraKeys.end()) co_return it->second;
    co_return co_await self->real_->stat(key);
  }
  std::shared_ptr<ZemboConnection> real_;
};

class ExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server of its own for every test: enumerations see the whole account.
    server_ = new zembo_kit::testing::DevServerProcess(ZEMBO_DEVSERVER_EXE, ZEMBO_MAKE_TEST_CA,
                                                       {{"alice", "alice@example.ch", "correct horse", false}});
    if (const char* t = std::getenv("TMPDIR")) oldTmp_ = t;
    std::string tmpl = (std::filesystem::temp_directory_path() / "zembo-fp-e2e.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "tmp");
    ::mkdir(state().c_str(), 0700);
    ::setenv("ZEMBO_HOME", (root_ / "home").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    alice = syncWait(ZemboConnection::login(server_->server(), "alice@example.ch", "correct horse"));
    publish(*alice->grantedToken());
    host = std::make_unique<zembo_fp::testing::HostHarness>(
        zembo_fp::Domain{"ch.zembo.drive", "Zembo Drive"},
        [this](const zembo_fp::Domain& d) {
          ctx = ProviderContext::over(state());  // a restart reads the files afresh
          auto made = FileProviderExtension::create(
              d, {ctx, [this](std::string s, std::string t) { return connect(s, t); }, ownConnectionBytes,
                  connectFailureMemory});
          extension = made;
          return made;
        },
        [this](const ItemIdentifier& id) -> std::optional<std::string> {
          if (id == ItemIdentifier::rootContainer() || id == ItemIdentifier::workingSetContainer()) return std::nullopt;
          if (ItemMap(state()).resolve(id.rawValue)) return std::nullopt;  // what a restart would read
          return "not in fp-ids.json";
        });
  }
  void TearDown() override {
    host.reset();
    EXPECT_TRUE(violations.empty());
    if (oldTmp_) ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::filesystem::remove_all(root_);
    alice.reset();
    delete server_;
    server_ = nullptr;
  }

  Task<Connection> connect(std::string server, std::string token) {
    return [](ExtensionTest* self, std::string s, std::string t) -> Task<Connection> {
      self->connects++;
      if (self->refuseConnects) t = "not-a-valid-token";
      // Holds a pool thread; only tests that need a connect to last a while set it.
      std::this_thread::sleep_for(self->connectDelay);
      if (self->unreachable) throw zembo_kit::ZemboError::Connect("timed out");
      auto real = co_await ZemboConnection::connect(s, t);
      auto steered = std::make_shared<SteeredConnection>(real);
      self->steered = steered;
      self->made.push_back(steered);
      self->setUpConnection(*steered);
      co_return steered;
    }(this, std::move(server), std::move(token));
  }

  void publish(const std::string& token) {
    auto saved = zembo_kit::DriveConfig{server_->server(), token}.save();
    ASSERT_TRUE(saved.ok()) << saved.error().message;
  }
  std::filesystem::path state() const { return root_ / "home" / ".zembo"; }
  std::string trace() const { return readFile(state() / "finder.log"); }
  bool traced(const std::string& message) const { return trace().find("] " + message + "\n") != std::string::npos; }

  void put(const std::string& key, const std::string& bytes) {
    const auto local = root_ / "upload";
    std::ofstream(local, std::ios::binary) << bytes;
    syncWait(alice->putFile(local.string(), key, std::make_shared<NoProgress>()));
  }
  std::set<std::string> serverKeys(const std::string& prefix = "alice/") {
    auto keys = syncWait(alice->list(prefix));
    return {keys.begin(), keys.end()};
  }
  std::filesystem::path localFile(const std::string& bytes) {
    const auto p = root_ / ("local-" + std::to_string(localCount++));
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string idOf(const std::string& path, bool folder) { return ctx->itemMap->identifier(path, folder); }
  static const ProviderItem& asItem(const std::shared_ptr<const zembo_fp::Item>& item) {
    return dynamic_cast<const ProviderItem&>(*item);
  }
  static std::vector<ItemID> idsOf(const zembo_fp::ItemList& items) {
    std::vector<ItemID> out;
    for (const auto& i : items) out.push_back(asItem(i).id());
    return out;
  }
  void checkHarness() {
    for (const auto& v : host->violations()) violations.push_back(v);
    EXPECT_EQ(host->violations(), std::vector<std::string>{});
  }

  static zembo_kit::testing::DevServerProcess* server_;
  std::filesystem::path root_;
  std::optional<std::string> oldTmp_;
  std::shared_ptr<ZemboConnection> alice;
  std::unique_ptr<zembo_fp::testing::HostHarness> host;
  std::shared_ptr<const ProviderContext> ctx;
  std::shared_ptr<SteeredConnection> steered;
  std::function<void(SteeredConnection&)> setUpConnection = [](SteeredConnection&) {};
  std::atomic<int> connects{0};
  std::vector<std::weak_ptr<SteeredConnection>> made;  // every connection, in the order made
  std::uint64_t ownConnectionBytes = 64ull << 20;
  std::atomic<bool> refuseConnects{false};
  std::atomic<bool> unreachable{false};  // connects fail as with a server that does not answer
  std::chrono::milliseconds connectFailureMemory{5000};
  std::chrono::milliseconds connectDelay{0};
  std::weak_ptr<FileProviderExtension> extension;  // the one the harness made last
  int localCount = 0;
  std::vector<std::string> violations;
};
zembo_kit::testing::DevServerProcess* ExtensionTest::server_ = nullptr;

TEST_F(ExtensionTest, RootAndFolderListingsWithTheHomeFolderAsRoot) {
  put("alice/notes.txt", "12345");
  put("alice/docs/a.txt", "abc");
  auto root = host->enumerateItems(ItemIdentifier::rootContainer());
  ASSERT_FALSE(root.error) << root.error->printedDescription();
  EXPECT_EQ(root.nextPage, std::nullopt);
  ASSERT_EQ(idsOf(root.items), (std::vector<ItemID>{ItemID::folder("alice/docs"), ItemID::file("alice/notes.txt")}));
  EXPECT_EQ(ctx->home->path(), "alice");
  EXPECT_EQ(readFile(state() / "home"), "alice");
  for (const auto& item : root.items) EXPECT_EQ(item->parentItemIdentifier(), ItemIdentifier::rootContainer());
  const auto st = syncWait(alice->stat("alice/notes.txt"));
  EXPECT_EQ(zembo_fp::textFromData(root.items[1]->itemVersion().contentVersion),
            std::to_string(st.size) + "-" + std::to_string(st.mtime));
  EXPECT_EQ(root.items[1]->documentSize(), 5u);
  EXPECT_EQ(root.items[1]->contentType()->identifier(), "text/plain");
  EXPECT_TRUE(traced("connecting to " + server_->server()));
  EXPECT_TRUE(traced("enumerated 2 items in root"));

  const ItemIdentifier docs = root.items[0]->itemIdentifier();
  auto inDocs = host->enumerateItems(docs);
  ASSERT_FALSE(inDocs.error);
  ASSERT_EQ(idsOf(inDocs.items), (std::vector<ItemID>{ItemID::file("alice/docs/a.txt")}));
  EXPECT_EQ(inDocs.items[0]->parentItemIdentifier(), docs);
  EXPECT_TRUE(traced("enumerated 1 items in " + docs.rawValue));
  EXPECT_EQ(connects.load(), 1) << "one cached connection serves both";

  // A file container enumerates to the file itself.
  auto single = host->enumerateItems(inDocs.items[0]->itemIdentifier());
  ASSERT_EQ(idsOf(single.items), (std::vector<ItemID>{ItemID::file("alice/docs/a.txt")}));

  // Identifiers stay the same across a restart of the extension.
  host->restartExtension();
  auto again = host->enumerateItems(ItemIdentifier::rootContainer());
  ASSERT_EQ(again.items.size(), 2u);
  EXPECT_EQ(again.items[0]->itemIdentifier(), docs);
  EXPECT_EQ(again.items[1]->itemIdentifier(), root.items[1]->itemIdentifier());
  checkHarness();
}

TEST_F(ExtensionTest, LegacyIdentifiersAreAdoptedAndLookupsAnswerWithoutTheServerForFolders) {
  put("alice/a.txt", "xyz");
  auto file = host->item({"f/alice/a.txt"});
  ASSERT_FALSE(file.error);
  EXPECT_EQ(file.item->itemIdentifier().rawValue, "f/alice/a.txt");
  EXPECT_EQ(file.item->documentSize(), 3u);
  EXPECT_TRUE(host->waitForCompleted(file.progress, 1));
  EXPECT_EQ(file.progress->totalUnitCount(), 1);

  auto folder = host->item({"d/alice/Photos"});
  ASSERT_FALSE(folder.error);
  EXPECT_EQ(asItem(folder.item).id(), ItemID::folder("alice/Photos"));
  EXPECT_EQ(ItemMap(state()).resolve("d/alice/Photos"), (ItemMap::Entry{"alice/Photos", true}));
  auto listed = host->enumerateItems({"d/alice/Photos"});
  EXPECT_TRUE(listed.items.empty());
  EXPECT_TRUE(traced("enumerated 0 items in d/alice/Photos"));

  auto missing = host->item({ctx->itemMap->identifier("alice/gone.txt", false)});
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(zembo_fp::isFileProviderError(*missing.error, zembo_fp::NSFileProviderErrorNoSuchItem));
  EXPECT_TRUE(host->waitForCompleted(missing.progress, 1));

  auto unknown = host->item({"not-an-identifier"});
  ASSERT_FALSE(unknown.error);
  EXPECT_EQ(unknown.item->itemIdentifier(), ItemIdentifier::rootContainer());
  EXPECT_EQ(unknown.item->filename(), "Zembo Drive");
  checkHarness();
}

TEST_F(ExtensionTest, FolderListingUsesMarkerTimesAndIgnoresItsOwnMarker) {
  syncWait(alice->createFolder("alice/p"));
  syncWait(alice->createFolder("alice/p/sub"));
  put("alice/p/x.txt", "x");
  put("alice/p/sub/y.txt", "y");
  ASSERT_EQ(serverKeys("alice/p/"), (std::set<std::string>{"alice/p/", "alice/p/sub/", "alice/p/sub/y.txt", "alice/p/x.txt"}));
  const auto marker = syncWait(alice->stat("alice/p/sub/"));
  auto listed = host->enumerateItems({idOf("alice/p", true)});
  ASSERT_FALSE(listed.error);
  ASSERT_EQ(idsOf(listed.items), (std::vector<ItemID>{ItemID::folder("alice/p/sub"), ItemID::file("alice/p/x.txt")}));
  EXPECT_EQ(asItem(listed.items[0]).mtime(), marker.mtime);
  EXPECT_GT(marker.mtime, 0);
  checkHarness();
}

TEST_F(ExtensionTest, AStatFailingInTheMiddleFailsTheFolderAndAMarkerOnlyLosesItsTime) {
  syncWait(alice->createFolder("alice/p/sub"));
  put("alice/p/a.txt", "a");
  put("alice/p/b.txt", "b");
  setUpConnection = [](SteeredConnection& c) { c.failingStats = {"alice/p/sub/"}; };
  auto listed = host->enumerateItems({idOf("alice/p", true)});
  ASSERT_FALSE(listed.error);
  ASSERT_EQ(listed.items.size(), 3u);
  EXPECT_EQ(asItem(listed.items[0]).mtime(), 0);

  steered->failingStats = {"alice/p/b.txt"};
  auto failed = host->enumerateItems({idOf("alice/p", true)});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->domain(), "ZemboKit.ZemboError");
  EXPECT_EQ(failed.error->code(), 2);
  EXPECT_EQ(failed.error->localizedDescription(),
            "ZemboKit.ZemboError.Server(message: \"server error 500: disk on fire\")");
  EXPECT_TRUE(failed.items.empty());
  EXPECT_TRUE(traced("enumeration FAILED: ZemboKit.ZemboError.Server(message: \"server error 500: disk on fire\")"));
  checkHarness();
}

TEST_F(ExtensionTest, WorkingSetSnapshotAnchorCycleAndChanges) {
  put("alice/grow.txt", "1");
  put("alice/d/f.txt", "f");
  put("alice/keep/k.txt", "k");
  syncWait(alice->createFolder("alice/marked"));
  setUpConnection = [](SteeredConnection& c) { c.deleteAfterList = {"alice/keep/k.txt"}; };  // vanishes before its stat

  auto set = host->enumerateItems(ItemIdentifier::workingSetContainer());
  ASSERT_FALSE(set.error) << set.error->printedDescription();
  EXPECT_EQ(idsOf(set.items), (std::vector<ItemID>{ItemID::folder("alice/d"), ItemID::folder("alice/marked"),
                                                   ItemID::file("alice/d/f.txt"), ItemID::file("alice/grow.txt")}));
  EXPECT_TRUE(traced("enumerated 4 items in workingSet"));

  // The snapshot holds the listing the items came from, byte for byte as encoded, under its anchor.
  SyncSnapshot::Listing listing;
  for (const auto& key : serverKeys()) {
    auto st = syncWait(alice->stat(key));
    listing[key] = {st.size, st.mtime};
  }
  const SyncSnapshot expected{contentAnchor(listing), listing};
  EXPECT_EQ(readFile(state() / "fp-state.json"), encodeSnapshot(expected));
  EXPECT_NE(readFile(state() / "fp-state.json").find("alice\\/grow.txt"), std::string::npos);
  auto anchor = host->currentSyncAnchor();
  ASSERT_TRUE(anchor);
  EXPECT_EQ(zembo_fp::textFromData(anchor->rawValue), expected.anchor);

  // Nothing changed: the same anchor back, the snapshot left alone.
  struct stat before {};
  ::stat((state() / "fp-state.json").c_str(), &before);
  auto none = host->enumerateChanges(ItemIdentifier::workingSetContainer(), *anchor);
  ASSERT_FALSE(none.error);
  EXPECT_EQ(none.anchor, anchor);
  EXPECT_TRUE(none.updated.empty() && none.deleted.empty());
  struct stat after {};
  ::stat((state() / "fp-state.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A file grows; the only key under d vanishes.
  const std::string grown = idOf("alice/grow.txt", false), fileId = idOf("alice/d/f.txt", false),
                    folderId = idOf("alice/d", true);
  put("alice/grow.txt", "1234567");
  syncWait(alice->deleteKey("alice/d/f.txt"));
  auto changes = host->enumerateChanges(ItemIdentifier::workingSetContainer(), *anchor);
  ASSERT_FALSE(changes.error) << changes.error->printedDescription();
  ASSERT_EQ(idsOf(changes.updated), (std::vector<ItemID>{ItemID::file("alice/grow.txt")}));
  EXPECT_EQ(changes.updated[0]->documentSize(), 7u);
  EXPECT_EQ(changes.updated[0]->itemIdentifier().rawValue, grown);
  EXPECT_EQ(std::set<ItemIdentifier>(changes.deleted.begin(), changes.deleted.end()),
            (std::set<ItemIdentifier>{{fileId}, {folderId}}));
  EXPECT_FALSE(ItemMap(state()).resolve(fileId)) << "forgotten in the file, not only in memory";
  EXPECT_FALSE(ItemMap(state()).resolve(folderId));
  EXPECT_TRUE(traced("changes: 1 updated, 2 deleted"));
  ASSERT_TRUE(changes.anchor);
  EXPECT_NE(changes.anchor, anchor);
  EXPECT_EQ(host->currentSyncAnchor(), changes.anchor);

  // The old anchor is stale now; a folder container has no changes; a deleted snapshot expires all.
  auto stale = host->enumerateChanges(ItemIdentifier::workingSetContainer(), *anchor);
  ASSERT_TRUE(stale.error);
  EXPECT_TRUE(zembo_fp::isFileProviderError(*stale.error, zembo_fp::NSFileProviderErrorSyncAnchorExpired));
  auto folder = host->enumerateChanges({idOf("alice/marked", true)}, *anchor);
  EXPECT_EQ(folder.anchor, anchor);
  std::filesystem::remove(state() / "fp-state.json");
  EXPECT_EQ(host->currentSyncAnchor(), std::nullopt);
  auto gone = host->enumerateChanges(ItemIdentifier::workingSetContainer(), *changes.anchor);
  ASSERT_TRUE(gone.error);
  EXPECT_TRUE(zembo_fp::isFileProviderError(*gone.error, zembo_fp::NSFileProviderErrorSyncAnchorExpired));
  EXPECT_EQ(gone.error->code(), -1002);
  checkHarness();
}

TEST_F(ExtensionTest, UntrustedKeysDoNotBreakEnumeration) {
  put("alice/ok.txt", "ok");
  const std::string longName(300, 'n');
  setUpConnection = [&](SteeredConnection& c) {
    for (const std::string& k : {std::string("alice/"), std::string("alice/."), std::string("alice/.."),
                                 std::string("alice/nul\0name", 14), "alice/" + longName, std::string("alice//x")})
      c.extraKeys[k] = {1, 1, "durable"};
  };
  auto root = host->enumerateItems(ItemIdentifier::rootContainer());
  ASSERT_FALSE(root.error);
  std::set<std::string> names;
  for (const auto& i : root.items) names.insert(i->filename());
  EXPECT_EQ(names, (std::set<std::string>{"", ".", "..", std::string("nul\0name", 8), longName, "ok.txt"}));
  auto set = host->enumerateItems(ItemIdentifier::workingSetContainer());
  ASSERT_FALSE(set.error);
  // Six files; "alice/" is the home folder's marker and "alice//x" implies only the home folder.
  EXPECT_EQ(set.items.size(), 6u);
  checkHarness();
}

TEST_F(ExtensionTest, CreateRenameMoveModifyAndDeleteReachTheServer) {
  // A folder in the root lands in the home folder.
  ItemTemplate folder;
  folder.name = "docs";
  folder.type = zembo_fp::ContentType::folder();
  auto made = host->createItem(folder, std::nullopt);
  ASSERT_FALSE(made.error) << made.error->printedDescription();
  const ItemIdentifier folderId = made.item->itemIdentifier();
  EXPECT_EQ(asItem(made.item).id(), ItemID::folder("alice/docs"));
  EXPECT_EQ(made.remainingFields, 0u);
  EXPECT_FALSE(made.shouldFetchContent);
  EXPECT_TRUE(host->waitForCompleted(made.progress, 100));
  EXPECT_EQ(serverKeys(), (std::set<std::string>{"alice/docs/"}));

  // A file inside it.
  ItemTemplate file;
  file.parent = folderId;
  file.name = "a.txt";
  auto uploaded = host->createItem(file, localFile("hello"));
  ASSERT_FALSE(uploaded.error) << uploaded.error->printedDescription();
  EXPECT_EQ(asItem(uploaded.item).id(), ItemID::file("alice/docs/a.txt"));
  EXPECT_EQ(uploaded.item->documentSize(), 5u);
  EXPECT_EQ(asItem(uploaded.item).mtime(), syncWait(alice->stat("alice/docs/a.txt")).mtime);
  EXPECT_TRUE(host->waitForCompleted(uploaded.progress, 100));
  const ItemIdentifier fileId = uploaded.item->itemIdentifier();

  // A file without contents is refused at once.
  auto empty = host->createItem(file, std::nullopt);
  ASSERT_TRUE(empty.error);
  EXPECT_TRUE(zembo_fp::isFileProviderError(*empty.error, zembo_fp::NSFileProviderErrorNoSuchItem));

  // Rename (filename only), then move to the root (parent only): same identifier throughout.
  ItemTemplate renamed;
  renamed.identifier = fileId;
  renamed.parent = folderId;
  renamed.name = "b.txt";
  auto r = host->modifyItem(renamed, ItemField::filename);
  ASSERT_FALSE(r.error) << r.error->printedDescription();
  EXPECT_EQ(asItem(r.item).id(), ItemID::file("alice/docs/b.txt"));
  EXPECT_EQ(r.item->itemIdentifier(), fileId);
  EXPECT_TRUE(traced("renamed alice/docs/a.txt -> alice/docs/b.txt"));
  EXPECT_TRUE(host->waitForCompleted(r.progress, 100));
  ItemTemplate moved = renamed;
  moved.parent = ItemIdentifier::rootContainer();
  moved.name = "ignored-without-bit-2";
  auto m = host->modifyItem(moved, ItemField::parentItemIdentifier);
  ASSERT_FALSE(m.error);
  EXPECT_EQ(asItem(m.item).id(), ItemID::file("alice/b.txt"));
  EXPECT_EQ(m.item->itemIdentifier(), fileId);
  EXPECT_EQ(serverKeys(), (std::set<std::string>{"alice/docs/", "alice/b.txt"}));

  // Contents only: uploaded to the same key, no rename.
  auto c = host->modifyItem(moved, ItemField::contents, localFile("a longer text"));
  ASSERT_FALSE(c.error);
  EXPECT_EQ(c.item->documentSize(), 13u);
  EXPECT_EQ(serverKeys(), (std::set<std::string>{"alice/docs/", "alice/b.txt"}));
  EXPECT_EQ(trace().find("renamed alice/b.txt"), std::string::npos);

  // A folder rename moves every key beneath it and keeps the identifiers beneath it.
  put("alice/docs/x", "x");
  put("alice/docs/sub/y", "y");
  const std::string subId = idOf("alice/docs/sub", true), xId = idOf("alice/docs/x", false);
  ItemTemplate folderRename;
  folderRename.identifier = folderId;
  folderRename.name = "papers";
  auto fr = host->modifyItem(folderRename, ItemField::filename);
  ASSERT_FALSE(fr.error) << fr.error->printedDescription();
  EXPECT_EQ(asItem(fr.item).id(), ItemID::folder("alice/papers"));
  EXPECT_TRUE(traced("renamed folder alice/docs -> alice/papers (3 keys)"));
  EXPECT_EQ(serverKeys(), (std::set<std::string>{"alice/papers/", "alice/papers/x", "alice/papers/sub/y", "alice/b.txt"}));
  ItemMap onDisk(state());
  EXPECT_EQ(onDisk.resolve(subId), (ItemMap::Entry{"alice/papers/sub", true}));
  EXPECT_EQ(onDisk.resolve(xId), (ItemMap::Entry{"alice/papers/x", false}));
  EXPECT_EQ(onDisk.resolve(folderId.rawValue), (ItemMap::Entry{"alice/papers", true}));

  // Deletions: a file, a file already gone (success, forgotten), a folder, the root (nothing).
  auto d1 = host->deleteItem(fileId);
  EXPECT_FALSE(d1.error);
  EXPECT_TRUE(host->waitForCompleted(d1.progress, 1));
  const std::string ghost = idOf("alice/ghost.txt", false);
  auto d2 = host->deleteItem({ghost});
  EXPECT_FALSE(d2.error) << d2.error->printedDescription();
  EXPECT_FALSE(ItemMap(state()).resolve(ghost));
  auto d3 = host->deleteItem(folderId);
  EXPECT_FALSE(d3.error);
  EXPECT_EQ(serverKeys(), (std::set<std::string>{}));
  EXPECT_FALSE(ItemMap(state()).resolve(subId)) << "everything beneath a deleted folder is forgotten";
  put("alice/stays.txt", "s");
  auto d4 = host->deleteItem(ItemIdentifier::rootContainer());
  EXPECT_FALSE(d4.error);
  EXPECT_TRUE(host->waitForCompleted(d4.progress, 1));
  EXPECT_EQ(serverKeys(), (std::set<std::string>{"alice/stays.txt"}));
  checkHarness();
}

// An upload answers with what it stored, the file's size and whole seconds, without asking the
// server; a file that changed while it was uploaded is answered as the server holds it.
TEST_F(ExtensionTest, AnUploadAnswersWhatItStoredAndAsksTheServerOnlyAfterAChangeMeanwhile) {
  ItemTemplate folder;  // connects
  folder.name = "docs";
  folder.type = zembo_fp::ContentType::folder();
  ASSERT_FALSE(host->createItem(folder, std::nullopt).error);
  ASSERT_TRUE(steered);
  ItemTemplate file;
  file.name = "kept.txt";
  const auto contents = localFile("twelve bytes");
  const timespec times[2] = {{1500000000, 999}, {1500000000, 999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, contents.c_str(), times, 0), 0);
  const int statsBefore = steered->stats;
  auto made = host->createItem(file, contents);
  ASSERT_FALSE(made.error) << made.error->printedDescription();
  EXPECT_EQ(steered->stats, statsBefore) << "no stat after the upload";
  EXPECT_EQ(made.item->documentSize(), 12u);
  EXPECT_EQ(asItem(made.item).mtime(), 1500000000);
  const zembo_kit::ObjectStat onServer = syncWait(alice->stat("alice/kept.txt"));
  EXPECT_EQ(onServer.size, 12u);
  EXPECT_EQ(onServer.mtime, 1500000000);

  // The file's time moves on once its upload read it: the server's answer counts.
  ItemTemplate saved;
  saved.identifier = made.item->itemIdentifier();
  saved.name = "kept.txt";
  const auto again = localFile("thirteen byte");
  ASSERT_EQ(::utimensat(AT_FDCWD, again.c_str(), times, 0), 0);
  steered->afterPut = [](const std::string& path) {
    const timespec later[2] = {{1600000000, 0}, {1600000000, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), later, 0);
  };
  auto m = host->modifyItem(saved, ItemField::contents, again);
  steered->afterPut = nullptr;
  ASSERT_FALSE(m.error) << m.error->printedDescription();
  EXPECT_EQ(asItem(m.item).mtime(), 1500000000) << "as the server holds it";
  EXPECT_EQ(steered->stats, statsBefore + 1);
  checkHarness();
}

TEST_F(ExtensionTest, FetchHandsOverAFileThatTheHostOwns) {
  put("alice/data.bin", std::string(100000, 'z'));
  auto fetched = host->fetchContents({idOf("alice/data.bin", false)});
  ASSERT_FALSE(fetched.error) << fetched.error->printedDescription();
  ASSERT_TRUE(fetched.contents);
  EXPECT_EQ(readFile(*fetched.contents), std::string(100000, 'z'));
  EXPECT_EQ(fetched.contents->parent_path(), host->temporaryDirectory());
  EXPECT_EQ(fetched.item->documentSize(), 100000u);
  EXPECT_TRUE(host->waitForCompleted(fetched.progress, 100));
  EXPECT_EQ(fetched.progress->completedUnitCount(), 100);

  for (const ItemIdentifier& notAFile : {ItemIdentifier::rootContainer(), ItemIdentifier{idOf("alice", true)}}) {
    auto refused = host->fetchContents(notAFile);
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(zembo_fp::isFileProviderError(*refused.error, zembo_fp::NSFileProviderErrorNoSuchItem));
  }
  auto missing = host->fetchContents({idOf("alice/none.bin", false)});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->domain(), "ZemboKit.ZemboError");
  EXPECT_NE(missing.error->localizedDescription().find("no such key"), std::string::npos);
  checkHarness();
}

TEST_F(ExtensionTest, AFetchIntoAFileAnnouncesEachFinalPartBeforeItHandsTheFileOver) {
  std::string bytes;
  for (std::size_t i = 0; i < (9u << 20); ++i) bytes.push_back(static_cast<char>((i * 13 + i / 999) & 0xff));
  put("alice/nine.bin", bytes);
  auto incremental = std::dynamic_pointer_cast<zembo_fp::IncrementalFetching>(host->extension());
  ASSERT_TRUE(incremental);
  const std::filesystem::path dest = root_ / "tmp" / "into";
  { std::ofstream(dest.string()); }
  struct Outcome {
    std::mutex mu;
    std::vector<std::uint64_t> lengths;
    std::vector<std::string> wrong;  // announced bytes that were not the object's
    bool ended = false, announcedAfterTheEnd = false;
    std::optional<std::filesystem::path> contents;
    std::shared_ptr<const zembo_fp::Item> item;
    std::optional<zembo_fp::Error> error;
  };
  auto o = std::make_shared<Outcome>();
  std::promise<void> done;
  auto progress = incremental->fetchContentsInto(
      {idOf("alice/nine.bin", false)}, std::nullopt, dest, {},
      [o, &dest, &bytes](std::uint64_t length) {
        std::lock_guard<std::mutex> l(o->mu);
        if (o->ended) o->announcedAfterTheEnd = true;
        o->lengths.push_back(length);
        if (readFile(dest).substr(0, length) != bytes.substr(0, length)) o->wrong.push_back(std::to_string(length));
      },
      [o, &done](std::optional<std::filesystem::path> c, std::shared_ptr<const zembo_fp::Item> i,
                 std::optional<zembo_fp::Error> e) {
        {
          std::lock_guard<std::mutex> l(o->mu);
          o->ended = true;
          o->contents = std::move(c);
          o->item = std::move(i);
          o->error = std::move(e);
        }
        done.set_value();
      });
  done.get_future().wait();
  ASSERT_FALSE(o->error) << o->error->printedDescription();
  EXPECT_EQ(o->contents, dest);
  EXPECT_EQ(readFile(dest), bytes);
  EXPECT_EQ(o->item->documentSize(), bytes.size());
  EXPECT_EQ(o->lengths.front(), 4u << 20);
  EXPECT_EQ(o->lengths.back(), bytes.size());
  EXPECT_TRUE(std::is_sorted(o->lengths.begin(), o->lengths.end()));
  EXPECT_EQ(o->wrong, std::vector<std::string>{});
  EXPECT_FALSE(o->announcedAfterTheEnd);
  EXPECT_EQ(progress->completedUnitCount(), 100);

  std::promise<std::optional<zembo_fp::Error>> missing;
  incremental->fetchContentsInto({idOf("alice/none.bin", false)}, std::nullopt, dest, {}, [](std::uint64_t) {},
                                 [&missing](auto, auto, std::optional<zembo_fp::Error> e) { missing.set_value(e); });
  auto error = missing.get_future().get();
  ASSERT_TRUE(error);
  EXPECT_NE(error->localizedDescription().find("no such key"), std::string::npos);
  checkHarness();
}

TEST_F(ExtensionTest, AClosedCachedConnectionIsReplaced) {
  put("alice/a.txt", "a");
  ASSERT_FALSE(host->enumerateItems(ItemIdentifier::rootContainer()).error);
  EXPECT_EQ(connects.load(), 1);
  ctx->home->setPath("somewhere-else");
  steered->closed = true;
  auto again = host->enumerateItems(ItemIdentifier::rootContainer());
  ASSERT_FALSE(again.error);
  EXPECT_EQ(connects.load(), 2);
  EXPECT_EQ(ctx->home->path(), "alice") << "the home folder is learnt again";
  const std::string log = trace();
  const auto closedAt = log.find("] cached connection closed, reconnecting\n");
  ASSERT_NE(closedAt, std::string::npos);
  EXPECT_NE(log.find("] connecting to " + server_->server() + "\n", closedAt), std::string::npos);
  checkHarness();
}

TEST_F(ExtensionTest, LargeUploadsGoOverAConnectionOfTheirOwn) {
  ownConnectionBytes = 16;
  host->restartExtension();
  ASSERT_FALSE(host->enumerateItems(ItemIdentifier::rootContainer()).error);
  ASSERT_EQ(connects.load(), 1);

  // Below the size: the cached connection.
  ItemTemplate small;
  small.name = "small.txt";
  auto s = host->createItem(small, localFile("fifteen bytes!!"));
  ASSERT_FALSE(s.error) << s.error->printedDescription();
  EXPECT_EQ(connects.load(), 1);

  // At the size, created and modified: a new connection each time, let go of once done with.
  const std::string big(16, 'b'), bigger(40, 'B');
  ItemTemplate large;
  large.name = "large.bin";
  auto l = host->createItem(large, localFile(big));
  ASSERT_FALSE(l.error) << l.error->printedDescription();
  EXPECT_EQ(connects.load(), 2);
  EXPECT_TRUE(traced("connecting to " + server_->server() + " for an upload of 16 bytes"));
  EXPECT_EQ(syncWait(alice->stat("alice/large.bin")).size, 16u);
  ItemTemplate changed;
  changed.identifier = l.item->itemIdentifier();
  changed.parent = ItemIdentifier::rootContainer();
  changed.name = "large.bin";
  auto m = host->modifyItem(changed, ItemField::contents, localFile(bigger));
  ASSERT_FALSE(m.error) << m.error->printedDescription();
  EXPECT_EQ(m.item->documentSize(), 40u);
  EXPECT_EQ(connects.load(), 3);
  ASSERT_EQ(made.size(), 3u);
  EXPECT_FALSE(made[0].expired()) << "the cached connection stays";
  // The kit lets go of a connection's last operation on its own thread, just after the answer; the
  // fixture itself holds the newest connection (steered).
  auto released = [&] { return made[1].expired() && made[2].use_count() == 1; };
  for (int i = 0; i < 500 && !released(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(released()) << "an upload's own connection goes with it";

  // Listing still goes over the cached connection.
  ASSERT_FALSE(host->enumerateItems(ItemIdentifier::rootContainer()).error);
  EXPECT_EQ(connects.load(), 3);

  // Settings published meanwhile (another account) are not used for a key of this account's.
  publish("not-a-valid-token");
  auto same = host->modifyItem(changed, ItemField::contents, localFile(big));
  ASSERT_FALSE(same.error) << same.error->printedDescription();
  EXPECT_EQ(connects.load(), 4);
  EXPECT_EQ(trace().find("upload connection failed"), std::string::npos);
  EXPECT_EQ(syncWait(alice->stat("alice/large.bin")).size, 16u);

  // A connection of its own that cannot be made leaves the upload to the cached one.
  refuseConnects = true;
  auto again = host->modifyItem(changed, ItemField::contents, localFile(bigger));
  ASSERT_FALSE(again.error) << again.error->printedDescription();
  EXPECT_EQ(connects.load(), 5);
  EXPECT_NE(trace().find("] upload connection failed, using the cached one: "), std::string::npos);
  EXPECT_EQ(syncWait(alice->stat("alice/large.bin")).size, 40u);
  checkHarness();
}

// The start of a file sent ahead in steps over a connection made for it, which then carries the
// upload: only the rest is left to send. Failures to send ahead are told and change nothing else.
TEST_F(ExtensionTest, AFileSentAheadIsUploadedOverTheSameConnectionWithOnlyTheRestLeft) {
  constexpr std::uint64_t MiB = 1 << 20;
  ownConnectionBytes = 4 * MiB;
  host->restartExtension();
  ASSERT_FALSE(host->enumerateItems(ItemIdentifier::rootContainer()).error);
  ASSERT_EQ(connects.load(), 1);
  auto ext = extension.lock();
  ASSERT_TRUE(ext);
  zembo_fp::UploadingAhead& ahead = *ext;
  auto grew = [&](const ItemTemplate& t, const std::filesystem::path& p, std::uint64_t length) {
    std::promise<std::optional<zembo_fp::Error>> done;
    ahead.contentsGrew(std::make_shared<ItemTemplate>(t), p, length,
                       [&done](std::optional<zembo_fp::Error> e) { done.set_value(std::move(e)); });
    return done.get_future().get();
  };
  std::string bytes(14 * MiB, '\0');
  std::mt19937 rng(7);
  for (auto& b : bytes) b = static_cast<char>(rng());
  const auto file = localFile(bytes);
  ItemTemplate t;
  t.name = "ahead.bin";

  // Under the size of a connection of its own: nothing is sent, nothing connects.
  EXPECT_FALSE(grew(t, file, 4 * MiB - 1));
  EXPECT_EQ(connects.load(), 1);
  EXPECT_FALSE(grew(t, file, 5 * MiB));
  EXPECT_EQ(connects.load(), 2);
  EXPECT_TRUE(traced("sent ahead alice/ahead.bin: 4194304 bytes, 4194304 of them now"));
  EXPECT_FALSE(grew(t, file, 13 * MiB));
  EXPECT_EQ(connects.load(), 2);
  EXPECT_TRUE(traced("sent ahead alice/ahead.bin: 12582912 bytes, 8388608 of them now"));
  EXPECT_FALSE(serverKeys().count("alice/ahead.bin"));

  auto created = host->createItem(t, file);
  ASSERT_FALSE(created.error) << created.error->printedDescription();
  EXPECT_EQ(connects.load(), 2);
  {
    auto conn = made.at(1).lock();
    ASSERT_TRUE(conn);
    std::lock_guard<std::mutex> l(conn->putsMu);
    ASSERT_EQ(conn->puts.size(), 1u);
    EXPECT_EQ(conn->puts[0], (zembo_kit::PutSummary{14 * MiB, 2 * MiB, 4, 1, "cached"}));
  }
  const auto back = root_ / "back";
  syncWait(alice->getFile("alice/ahead.bin", back.string(), std::make_shared<NoProgress>()));
  EXPECT_TRUE(readFile(back) == bytes);
  ext->contentsEnded(file);  // after the hand-over: nothing left to let go of
  auto released = [&] { return made[1].use_count() == 1; };  // the fixture holds the newest one
  for (int i = 0; i < 500 && !released(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(released()) << "the connection goes with the upload";

  // Sending ahead fails: told and traced; the upload sends everything, over the same connection.
  setUpConnection = [](SteeredConnection& c) { c.failAhead = true; };
  ItemTemplate f;
  f.name = "fails.bin";
  auto failed = grew(f, file, 8 * MiB);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->printedDescription().find("not now"), std::string::npos) << failed->printedDescription();
  EXPECT_NE(trace().find("] sending ahead alice/fails.bin failed: "), std::string::npos);
  EXPECT_EQ(connects.load(), 3);
  auto uploaded = host->createItem(f, file);
  ASSERT_FALSE(uploaded.error) << uploaded.error->printedDescription();
  EXPECT_EQ(connects.load(), 3);
  EXPECT_EQ(steered->puts.at(0).bytesSent, 0u) << "the same chunks were stored before";
  EXPECT_EQ(syncWait(alice->stat("alice/fails.bin")).size, bytes.size());

  // Contents that are never handed over: their connection goes when they end.
  setUpConnection = [](SteeredConnection&) {};
  ItemTemplate g;
  g.name = "abandoned.bin";
  const auto other = localFile(std::string(8 * MiB, 'x'));
  EXPECT_FALSE(grew(g, other, 8 * MiB));
  EXPECT_EQ(connects.load(), 4);
  ext->contentsEnded(other);
  auto gone = [&] { return made[3].use_count() == 1; };  // the fixture holds the newest one
  for (int i = 0; i < 500 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone());
  EXPECT_FALSE(serverKeys().count("alice/abandoned.bin"));
  checkHarness();
}

TEST_F(ExtensionTest, WithoutSettingsRequestsAreNotAuthenticated) {
  std::filesystem::remove(state() / "connection.json");
  auto listed = host->enumerateItems(ItemIdentifier::rootContainer());
  ASSERT_TRUE(listed.error);
  EXPECT_TRUE(zembo_fp::isFileProviderError(*listed.error, zembo_fp::NSFileProviderErrorNotAuthenticated));
  EXPECT_TRUE(traced("NO shared config"));
  EXPECT_TRUE(traced("enumeration FAILED: " + listed.error->printedDescription()));
  auto lookup = host->item({idOf("alice/a.txt", false)});
  ASSERT_TRUE(lookup.error);
  EXPECT_TRUE(zembo_fp::isFileProviderError(*lookup.error, zembo_fp::NSFileProviderErrorNoSuchItem));
  auto folderLookup = host->item({idOf("alice/docs", true)});
  EXPECT_FALSE(folderLookup.error) << "folders need no connection";
  auto del = host->deleteItem({idOf("alice/a.txt", false)});
  ASSERT_TRUE(del.error);
  EXPECT_EQ(del.error->code(), -1000);
  EXPECT_EQ(connects.load(), 0);
  checkHarness();
}

TEST_F(ExtensionTest, ARefusedConnectPassesItsErrorAndTheNextRequestTriesAgain) {
  publish("not-a-valid-token");
  auto first = host->enumerateItems(ItemIdentifier::rootContainer());
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->domain(), "ZemboKit.ZemboError");
  EXPECT_TRUE(first.error->localizedDescription().starts_with("ZemboKit.ZemboError."));
  EXPECT_NE(first.error->printedDescription().find("Error Domain=ZemboKit.ZemboError Code="), std::string::npos);
  auto second = host->enumerateItems(ItemIdentifier::rootContainer());
  ASSERT_TRUE(second.error);
  std::string log = trace();
  size_t n = 0;
  for (size_t at = 0; (at = log.find("] connecting to ", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 2u) << log;
  checkHarness();
}

TEST_F(ExtensionTest, CallersThatComeDuringAConnectShareItsOutcome) {
  auto ext = extension.lock();
  ASSERT_TRUE(ext);
  // A connect that lasts long enough for every caller to come while it is under way.
  connectDelay = std::chrono::milliseconds(300);
  constexpr int kCallers = 6;
  struct Outcome {
    Connection conn;
    std::string error;
  };
  auto together = [&] {
    std::vector<std::future<Outcome>> calls;
    for (int i = 0; i < kCallers; ++i)
      calls.push_back(std::async(std::launch::async, [&]() -> Outcome {
        try {
          return {syncWait(ext->connection()), ""};
        } catch (...) {
          return {nullptr, describe(std::current_exception())};
        }
      }));
    std::vector<Outcome> out;
    for (auto& c : calls) out.push_back(c.get());
    return out;
  };

  // A refused connect: one attempt, its error for everyone; nothing cached.
  refuseConnects = true;
  auto refused = together();
  EXPECT_EQ(connects.load(), 1);
  for (const auto& o : refused) {
    EXPECT_FALSE(o.conn);
    EXPECT_FALSE(o.error.empty());
    EXPECT_EQ(o.error, refused[0].error);
  }

  // The next callers try again, and again share one connect, which is then cached.
  refuseConnects = false;
  auto accepted = together();
  EXPECT_EQ(connects.load(), 2);
  for (const auto& o : accepted) {
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.conn, accepted[0].conn);
  }
  ASSERT_TRUE(accepted[0].conn);
  EXPECT_EQ(ctx->home->path(), "alice");
  EXPECT_EQ(syncWait(ext->connection()), accepted[0].conn);
  EXPECT_EQ(connects.load(), 2);

  // A closed connection is replaced once, however many callers find it closed.
  steered->closed = true;
  auto replaced = together();
  EXPECT_EQ(connects.load(), 3);
  for (const auto& o : replaced) EXPECT_EQ(o.conn, replaced[0].conn);
  EXPECT_NE(replaced[0].conn, accepted[0].conn);
  std::string log = trace();
  size_t n = 0;
  for (size_t at = 0; (at = log.find("] connecting to ", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 3u) << log;
  checkHarness();
}

// An identifier that names nothing is refused where, taken for the root, it would answer a change
// that stored nothing or put a new item in the home folder.
TEST_F(ExtensionTest, ChangesNamingAnIdentifierThatNamesNothingAreRefused) {
  put("alice/a.txt", "alpha");
  const ItemIdentifier nothing{"0B5E55ED-0000-4000-8000-000000000000"};
  ItemTemplate gone;
  gone.identifier = nothing;
  gone.name = "a.txt";
  ItemTemplate child;
  child.parent = nothing;
  child.name = "child.txt";
  ItemTemplate moving;
  moving.identifier = {idOf("alice/a.txt", false)};
  moving.parent = nothing;
  moving.name = "a.txt";
  struct Case {
    std::string what;
    std::function<zembo_fp::testing::ChangeAnswer()> call;
  } cases[] = {
      {"new contents", [&] { return host->modifyItem(gone, ItemField::contents, localFile("lost?")); }},
      {"a creation", [&] { return host->createItem(child, localFile("where?")); }},
      {"a move", [&] { return host->modifyItem(moving, ItemField::parentItemIdentifier); }},
  };
  for (const auto& c : cases) {
    auto answer = c.call();
    ASSERT_TRUE(answer.error) << c.what;
    EXPECT_TRUE(zembo_fp::isFileProviderError(*answer.error, zembo_fp::NSFileProviderErrorNoSuchItem)) << c.what;
  }
  EXPECT_EQ(serverKeys(), std::set<std::string>{"alice/a.txt"});
  checkHarness();
}

// A connect that does not reach the server is remembered for a while: requests meanwhile get its
// error at once instead of a connect each; other settings, or the while passing, connect again.
TEST_F(ExtensionTest, AnUnreachableServerIsRememberedForAWhile) {
  connectFailureMemory = std::chrono::milliseconds(1500);
  host->restartExtension();
  auto ext = extension.lock();
  ASSERT_TRUE(ext);
  auto attempt = [&]() -> std::string {
    try {
      syncWait(ext->connection());
      return "";
    } catch (...) {
      return describe(std::current_exception());
    }
  };
  unreachable = true;
  connectDelay = std::chrono::milliseconds(300);
  const std::string first = attempt();
  EXPECT_NE(first.find("timed out"), std::string::npos) << first;
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(attempt(), first);
  auto listed = host->enumerateItems(ItemIdentifier::rootContainer());
  ASSERT_TRUE(listed.error);
  EXPECT_EQ(listed.error->localizedDescription(), first);
  EXPECT_EQ(connects.load(), 1) << "answered without connecting";
  // Other settings are tried at once.
  zembo_kit::DriveConfig other{"127.0.0.1:1", *alice->grantedToken()};
  ASSERT_TRUE(other.save().ok());
  EXPECT_FALSE(attempt().empty());
  EXPECT_EQ(connects.load(), 2);
  publish(*alice->grantedToken());
  // A server that answers and refuses is not remembered: the next request connects again.
  unreachable = false;
  connectDelay = std::chrono::milliseconds(0);
  std::this_thread::sleep_for(connectFailureMemory);
  refuseConnects = true;
  EXPECT_FALSE(attempt().empty());
  EXPECT_FALSE(attempt().empty());
  EXPECT_EQ(connects.load(), 4);
  refuseConnects = false;
  EXPECT_EQ(attempt(), "");
  EXPECT_EQ(connects.load(), 5);
  checkHarness();
}

TEST_F(ExtensionTest, EnumeratorsOutlivingTheirExtensionReportProviderNotFound) {
  auto enumerator = host->enumerator(ItemIdentifier::rootContainer());
  auto workingSet = host->enumerator(ItemIdentifier::workingSetContainer());
  host->dropExtension();
  auto listed = host->enumerateItems(enumerator);
  ASSERT_TRUE(listed.error);
  EXPECT_TRUE(zembo_fp::isFileProviderError(*listed.error, zembo_fp::NSFileProviderErrorProviderNotFound));
  EXPECT_EQ(listed.error->code(), -2001);
  std::ofstream(state() / "fp-state.json") << encodeSnapshot(SyncSnapshot{"x", {}});
  auto changes = host->enumerateChanges(workingSet, {zembo_fp::dataFromText("x")});
  ASSERT_TRUE(changes.error);
  EXPECT_EQ(changes.error->code(), -2001);
  EXPECT_TRUE(traced("change enumeration FAILED: " + changes.error->printedDescription()));
  checkHarness();
}

}  // namespace
}  // namespace zembo_fileprovider
