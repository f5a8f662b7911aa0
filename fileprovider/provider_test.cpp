// Items, identifiers, listings and the snapshot, without a server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fileprovider/file_provider_extension.h"
#include "fileprovider/provider_enumerator.h"
#include "fileprovider/provider_item.h"
#include "fileprovider/text_order.h"

namespace zembo_fileprovider {
namespace {

using zembo_fp::ItemIdentifier;

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zembo-fp-unit.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    ctx = ProviderContext::over(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  const ProviderItem& item(const zembo_fp::ItemList& items, size_t i) {
    return dynamic_cast<const ProviderItem&>(*items.at(i));
  }
  std::filesystem::path dir_;
  std::shared_ptr<const ProviderContext> ctx;
};

TEST(TextOrder, ComposedScalarValues) {
  std::vector<std::string> texts = {"b", "e\xCC\x81z", "\xC3\xA9" "a", "B", "a", "f", std::string("a\0b", 3)};
  sortTexts(texts);
  // "é" written decomposed (e + U+0301) sorts where its composed form U+00E9 does, after "f".
  EXPECT_EQ(texts, (std::vector<std::string>{"B", "a", std::string("a\0b", 3), "b", "f", "\xC3\xA9" "a", "e\xCC\x81z"}));
  EXPECT_TRUE(textLess("f", "e\xCC\x81"));
  EXPECT_EQ(composed("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(composed("\xFF\xFE"), "\xFF\xFE") << "invalid UTF-8 stays as it is";
}

TEST(Listing, ContentAnchorOfSortedLines) {
  SyncSnapshot::Listing listing;
  listing["b"] = {0, -1};
  listing["a/x"] = {3, 5};
  EXPECT_EQ(contentAnchor(listing), "ae5921022a4f81668f628342f3e68b2dd337a271fcb4c75f7df372b10e58e4c6");
  EXPECT_EQ(contentAnchor({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The anchor follows text order, not the bytes of a decomposed key.
  SyncSnapshot::Listing a, b;
  a["f"] = b["f"] = {1, 1};
  a["e\xCC\x81"] = b["e\xCC\x81"] = {2, 2};
  EXPECT_EQ(contentAnchor(a), contentAnchor(b));
}

TEST(Listing, ImpliedFolders) {
  struct Case {
    std::vector<std::string> keys;
    std::set<std::string> folders;
  } cases[] = {
      {{"a/b/c.txt"}, {"a", "a/b"}},
      {{"a/b/"}, {"a", "a/b"}},
      {{""}, {}},
      {{"top.txt"}, {}},
      {{"//x//y/"}, {"x", "x/y"}},
      {{"x//y.txt", "/z"}, {"x"}},
      {{"p/q/", "p/r.txt", "s/"}, {"p", "p/q", "s"}},
  };
  for (const auto& c : cases) EXPECT_EQ(impliedFolders(c.keys), c.folders) << c.keys.front();
}

TEST(Listing, SnapshotFileBytesAndDecoding) {
  SyncSnapshot s{"ab", {{"a/x", {3, 5}}, {"q\"/\n", {0, -1}}}};
  const std::string bytes = encodeSnapshot(s);
  EXPECT_EQ(bytes,
            "{\"anchor\":\"ab\",\"entries\":{\"a\\/x\":{\"size\":3,\"mtime\":5},"
            "\"q\\\"\\/\\n\":{\"size\":0,\"mtime\":-1}}}");
  EXPECT_EQ(decodeSnapshot(bytes), s);
  EXPECT_EQ(decodeSnapshot("{\"anchor\":\"x\",\"entries\":{\"k\":{\"size\":18446744073709551615,\"mtime\":1}}}")
                ->entries.at("k").size,
            18446744073709551615ull);
  for (const char* bad : {"", "[]", "{\"entries\":{}}", "{\"anchor\":1,\"entries\":{}}", "{\"anchor\":\"a\"}",
                          "{\"anchor\":\"a\",\"entries\":{\"k\":{\"size\":1}}}",
                          "{\"anchor\":\"a\",\"entries\":{\"k\":{\"size\":-1,\"mtime\":0}}}",
                          "{\"anchor\":\"a\",\"entries\":{\"k\":{\"size\":1.5,\"mtime\":0}}}",
                          "{\"anchor\":\"a\",\"entries\":{\"k\":{\"size\":1,\"mtime\":\"0\"}}}"}) {
    EXPECT_FALSE(decodeSnapshot(bad).has_value()) << bad;
  }
}

TEST_F(ProviderTest, SnapshotWrittenAtomicallyAndPrivately) {
  const auto file = dir_ / "sub" / "fp-state.json";
  SyncSnapshot s{"a", {{"k", {1, 2}}}};
  ASSERT_TRUE(writeSnapshot(file, s));
  EXPECT_EQ(readSnapshot(file), s);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1) << "no temporary left";
  EXPECT_FALSE(writeSnapshot(dir_ / "no" / "such" / "fp-state.json", s));
}

TEST_F(ProviderTest, IdentifiersResolveAdoptOrNameTheRoot) {
  const std::string held = ctx->itemMap->identifier("alice/docs", true);
  struct Case {
    std::string raw;
    ItemID want;
  } cases[] = {
      {"root", ItemID::root()},
      {"workingSet", ItemID::workingSet()},
      {held, ItemID::folder("alice/docs")},
      {"d/Photos", ItemID::folder("Photos")},
      {"f/a.txt", ItemID::file("a.txt")},
      {"XYZ", ItemID::root()},
      {"", ItemID::root()},
  };
  for (const auto& c : cases) EXPECT_EQ(ItemID::from({c.raw}, *ctx), c.want) << c.raw;
  // d/Photos is now the map's identifier of the folder Photos, also after a restart.
  EXPECT_EQ(ItemID::folder("Photos").identifier(*ctx).rawValue, "d/Photos");
  auto restarted = ProviderContext::over(dir_);
  EXPECT_EQ(ItemID::from({"d/Photos"}, *restarted), ItemID::folder("Photos"));
  EXPECT_EQ(restarted->itemMap->identifier("Photos", true), "d/Photos");
  EXPECT_EQ(restarted->itemMap->identifier("a.txt", false), "f/a.txt");
}

TEST_F(ProviderTest, ParentsWithAndWithoutAHomeFolder) {
  const ItemIdentifier root = ItemIdentifier::rootContainer();
  ctx->home->setPath("alice");
  EXPECT_EQ(ItemID::parent("alice/notes.txt", *ctx), root);
  EXPECT_EQ(ItemID::parent("alice/docs/a.txt", *ctx).rawValue, ctx->itemMap->identifier("alice/docs", true));
  // Outside the home folder: under the folder bob, whose own parent is the root.
  EXPECT_EQ(ItemID::parent("bob/x.txt", *ctx).rawValue, ctx->itemMap->identifier("bob", true));
  EXPECT_EQ(ItemID::parent("bob", *ctx), root);
  EXPECT_EQ(ItemID::parent("alice", *ctx), root);
  ctx->home->setPath("");
  EXPECT_EQ(ItemID::parent("notes.txt", *ctx), root);
  EXPECT_EQ(ItemID::parent("docs/a.txt", *ctx).rawValue, ctx->itemMap->identifier("docs", true));
}

TEST_F(ProviderTest, ItemProperties) {
  ProviderItem file(ctx, ItemID::file("alice/docs/report.final.PDF"), 512, 100);
  EXPECT_EQ(zembo_fp::textFromData(file.itemVersion().contentVersion), "512-100");
  EXPECT_EQ(zembo_fp::textFromData(file.itemVersion().metadataVersion), "512-100");
  EXPECT_EQ(file.filename(), "report.final.PDF");
  EXPECT_EQ(file.documentSize(), 512u);
  EXPECT_EQ(file.contentModificationDate(), zembo_fp::Date(std::chrono::seconds(100)));
  EXPECT_EQ(file.capabilities(), 47u);
  EXPECT_EQ(file.contentType()->identifier(), "application/pdf");
  EXPECT_EQ(file.itemIdentifier().rawValue, ctx->itemMap->identifier("alice/docs/report.final.PDF", false));

  ProviderItem old(ctx, ItemID::file("x"), 0, -5);
  EXPECT_EQ(zembo_fp::textFromData(old.itemVersion().contentVersion), "0--5");
  EXPECT_EQ(old.contentModificationDate(), std::nullopt);
  EXPECT_EQ(old.contentType(), zembo_fp::ContentType::data());
  EXPECT_EQ(ProviderItem(ctx, ItemID::file("a.zzqqxyz"), 0, 0).contentType(), zembo_fp::ContentType::data());
  EXPECT_EQ(ProviderItem(ctx, ItemID::file(".profile"), 0, 0).contentType(), zembo_fp::ContentType::data());

  ProviderItem folder(ctx, ItemID::folder("alice/docs"), 0, 7);
  EXPECT_EQ(folder.contentType(), zembo_fp::ContentType::folder());
  EXPECT_EQ(folder.documentSize(), std::nullopt);
  EXPECT_EQ(folder.capabilities(), 47u);
  EXPECT_EQ(folder.filename(), "docs");
  for (const ItemID& c : {ItemID::root(), ItemID::workingSet()}) {
    ProviderItem container(ctx, c, 0, 0);
    EXPECT_EQ(container.filename(), "Zembo Drive");
    EXPECT_EQ(container.capabilities(), 3u);
    EXPECT_EQ(container.contentType(), zembo_fp::ContentType::folder());
    EXPECT_EQ(container.parentItemIdentifier(), ItemIdentifier::rootContainer());
  }
  EXPECT_EQ(ProviderItem(ctx, ItemID::workingSet(), 0, 0).itemIdentifier(), ItemIdentifier::workingSetContainer());
}

TEST_F(ProviderTest, WorkingSetItemsLeaveOutTheHomeFolder) {
  SyncSnapshot::Listing listing{{"alice/a.txt", {3, 4}}, {"alice/docs/", {0, 9}}, {"", {0, 0}}};
  ctx->home->setPath("alice");
  auto items = allItems(ctx, listing);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(item(items, 0).id(), ItemID::folder("alice/docs"));
  EXPECT_EQ(item(items, 0).mtime(), 9);
  EXPECT_EQ(item(items, 1).id(), ItemID::file(""));  // an empty key is a file of its own, and adds no folder
  EXPECT_EQ(item(items, 2).id(), ItemID::file("alice/a.txt"));
  ctx->home->setPath("users/alice");
  listing = {{"users/alice/a.txt", {1, 1}}};
  items = allItems(ctx, listing);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(item(items, 0).id(), ItemID::folder("users"));
  EXPECT_EQ(item(items, 1).id(), ItemID::file("users/alice/a.txt"));
}

TEST_F(ProviderTest, HandingOnWritesEveryIdentifierOnce) {
  zembo_fp::ItemList items;
  for (int i = 0; i < 300; ++i)
    items.push_back(std::make_shared<ProviderItem>(ctx, ItemID::file("d" + std::to_string(i % 7) + "/f" + std::to_string(i)), 1, 1));
  handOn(*ctx, items);
  zembo_kit::ItemMap onDisk(dir_);  // what a restart reads
  for (const auto& it : items) {
    EXPECT_TRUE(onDisk.resolve(it->itemIdentifier().rawValue).has_value());
    EXPECT_TRUE(onDisk.resolve(it->parentItemIdentifier().rawValue).has_value());
  }
  EXPECT_EQ(onDisk.size(), 307u);
}

TEST(ProgressObserverTest, HundredthsWithoutOverflow) {
  struct Case {
    std::uint64_t done, total;
    std::int64_t want;
  } cases[] = {{0, 10, 0}, {5, 10, 50}, {10, 10, 100}, {1, 3, 33}, {1ull << 63, 1ull << 63, 100},
               {UINT64_MAX, UINT64_MAX, 100}, {UINT64_MAX / 2, UINT64_MAX, 49}};
  for (const auto& c : cases) {
    auto p = std::make_shared<zembo_fp::Progress>(100);
    ProgressObserver(p).onProgress(c.done, c.total);
    EXPECT_EQ(p->completedUnitCount(), c.want) << c.done << "/" << c.total;
  }
  auto p = std::make_shared<zembo_fp::Progress>(100);
  p->setCompletedUnitCount(7);
  ProgressObserver(p).onProgress(0, 0);
  EXPECT_EQ(p->completedUnitCount(), 7) << "a total of 0 leaves the count alone";
}

}  // namespace
}  // namespace zembo_fileprovider
